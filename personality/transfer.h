// The personality image in memory, its download and its comparison with the radio, and
// the progress mark the transfers show.
#ifndef RADPROG_PERSONALITY_TRANSFER_H
#define RADPROG_PERSONALITY_TRANSFER_H

#include <cstdint>

constexpr std::int16_t PERSONALITY_CAPACITY = 8192;
constexpr std::int16_t PERSONALITY_SIZE_6K = 6144;
constexpr std::int16_t PERSONALITY_SIZE_8K = 7968;

// Byte i is offset i of the radio's personality; positions 1-5 double as the store of the
// identification reply.
extern std::uint8_t personality_buffer[PERSONALITY_CAPACITY];
// 0, 6144 or 7968: set only by identify_radio.
extern std::int16_t personality_size;
// The progress mark's count within the current transfer, 0-511.
extern std::int16_t spinner_count;

// Downloads the personality (waking the radio first when radio_awake is 0). 1 when all
// bytes were read; 0 when the user gave up the wake-up; -1 when a keystroke interrupted
// the identification or the download, or the size code was not recognised.
std::int16_t save_personality(std::int16_t radio_awake);
// Reads the radio's personality and compares it with the image. 1 when every byte
// matched; 0 when one differed or a keystroke interrupted it.
std::int16_t compare_personality(std::int16_t radio_awake);
// One step of the blinking "*" after each personality byte.
void spinner_step();
// Wipes a transfer's progress line: a carriage return, `spaces` spaces, a carriage return.
void clear_progress_line(int spaces);

#endif
