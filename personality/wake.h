// The first exchanges with the radio's running firmware: the wake-up into programming
// mode, the identification, and the byte wait the transfers share.
#ifndef RADPROG_PERSONALITY_WAKE_H
#define RADPROG_PERSONALITY_WAKE_H

#include <cstdint>

// Service commands of the running firmware.
constexpr std::uint8_t RADIO_WAKE = 0x55;         // "U", answered with RADIO_AWAKE
constexpr std::uint8_t RADIO_AWAKE = 0x3E;        // ">"
constexpr std::uint8_t RADIO_COMMAND = 0x47;      // "G", the first byte of every command
constexpr std::uint8_t RADIO_IDENTIFY = 0x45;     // "GE": 5-byte identification reply
constexpr std::uint8_t RADIO_READ_ALL = 0x41;     // "GA": the whole personality
constexpr std::uint8_t RADIO_WRITE_BLOCK = 0x44;  // "GD" 0x10 addr-high addr-low 16 data bytes

// Identification reply, stored at positions 1-5 of personality_buffer:
//   1, 2 not interpreted | 3 size code | 4 revision high | 5 revision low
constexpr int ID_SIZE_CODE = 3;              // the size code's position in personality_buffer
constexpr std::uint8_t SIZE_CODE_6K = 0x18;  // 6144 bytes
constexpr std::uint8_t SIZE_CODE_8K = 0x20;  // 7968 bytes

enum identify_result { IDENTIFIED, IDENTIFY_ABANDONED, SIZE_NOT_RECOGNISED };

// Result of await_byte when a keystroke ended the wait.
constexpr std::int16_t BYTE_ABANDONED = -1;

// Sends a service command: "G" and its command byte.
void send_service_command(std::uint8_t command);

// Brings the radio into programming mode. true when it is; false when the user gave up
// with a keystroke (taken).
bool wake_radio();
// Reads the identification, prints the revision and size, sets this_run.personality_size
// and this_run.radio_revision.
identify_result identify_radio();
// The next received byte (0-255), or BYTE_ABANDONED when a keystroke waited (taken).
std::int16_t await_byte();
// After a transfer cut short: waits, discarding what comes, until no byte has come for a few
// byte times (whole tick periods, at least one), or until a keystroke waits. Nothing
// otherwise: bytes that follow a wake-up's ">" are still the identification.
void await_quiet_line();

#endif
