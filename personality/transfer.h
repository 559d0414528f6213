// The personality image in memory, its download and its comparison with the radio, and
// the progress mark the transfers show.
#ifndef RADPROG_PERSONALITY_TRANSFER_H
#define RADPROG_PERSONALITY_TRANSFER_H

#include <cstdint>

#include "personality/image.h"

// The transfers keep their progress mark's count, whether the last one was cut short and
// what the last comparison found in the run context (this_run.spinner_count,
// transfer_cut_short, compare_difference_count, compare_first_difference).

// Downloads the personality into this_run.personality_buffer (waking the radio first when
// radio_awake is 0): a read into memory, nothing on disk, nothing verified yet (that is
// back_up_personality's this_run.personality_saved). 1 when all bytes were read; 0 when the user
// gave up the wake-up; -1 when a keystroke interrupted the identification or the download, or the
// size code was not recognised.
std::int16_t save_personality(std::int16_t radio_awake);
// Reads the radio's personality and compares it with the image. 1 when every byte
// matched; 0 when one differed or a keystroke interrupted it.
std::int16_t compare_personality(std::int16_t radio_awake);
// One step of the blinking "*" after each personality byte.
void spinner_step();
// Wipes a transfer's progress line: a carriage return, `spaces` spaces, a carriage return.
void clear_progress_line(int spaces);

#endif
