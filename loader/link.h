// The byte-level link to the radio's loader: commands, timed and untimed one-byte replies
// and the verdict on a zero or erase command.
#ifndef RADPROG_LOADER_LINK_H
#define RADPROG_LOADER_LINK_H

#include <cstdint>

#include "run/run_record.h"

// Loader commands (a record follows LOADER_PROGRAM) and its one-byte replies.
constexpr std::uint8_t LOADER_PROGRAM = 0x00;
constexpr std::uint8_t LOADER_ERASE = 0x01;
constexpr std::uint8_t LOADER_ZERO = 0x02;
constexpr std::uint8_t LOADER_FAIL = 0x00;
constexpr std::uint8_t LOADER_OK = 0x01;
constexpr std::uint8_t LOADER_RESEND = 0x02;

// Ticks link_exchange waits for each reply byte.
constexpr std::int16_t LINK_REPLY_TICKS = 4;

// Takes up to `count` received bytes into `bytes` without waiting. 0 when all were taken;
// 1 when the receive buffer ran empty first. bytes[0] is 0 when nothing was taken.
std::int16_t link_poll(std::uint8_t* bytes, std::int16_t count);
// Queues `count` bytes for the loader, in order, without waiting.
void link_send(const std::uint8_t* bytes, std::int16_t count);
// Empties both buffers, sends `text` without its terminator, then takes `count` replies,
// each awaited up to LINK_REPLY_TICKS; a missing reply reads 0xF8.
void link_exchange(const char* text, std::uint8_t* replies, std::int16_t count);
// The loader's next reply byte, waiting without time limit. A keystroke cancels the run.
std::uint8_t await_reply();
// Takes the keystrokes waiting when it begins, prints "Programming cancelled." and ends the run.
[[noreturn]] void cancel_programming();
// Returns when the loader answers LOADER_OK; any other answer ends the run with a message
// that names `step` on LOADER_FAIL. `outcome` gets the phase's verdict either way.
void expect_ok_reply(const char* step, phase_outcome* outcome);

#endif
