// The personality image in memory, its download and its comparison with the radio, and
// the progress mark the transfers show.
#ifndef RADPROG_PERSONALITY_TRANSFER_H
#define RADPROG_PERSONALITY_TRANSFER_H

#include <cstdint>

#include "personality/image.h"

// The progress mark's count within the current transfer, 0-511.
extern std::int16_t spinner_count;
// 1 when the last download or comparison was ended by a keystroke (or an abort request)
// before its last byte came, else 0.
extern std::int16_t transfer_cut_short;
// What the last comparison found: how many bytes differed, and the offset of the first
// (-1 when none did).
extern std::int16_t compare_difference_count;
extern std::int16_t compare_first_difference;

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
