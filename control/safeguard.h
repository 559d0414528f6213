// The personality safeguard around the flashing: back up and verify the personality
// before it, compare after it and restore until a comparison matches.
#ifndef RADPROG_CONTROL_SAFEGUARD_H
#define RADPROG_CONTROL_SAFEGUARD_H

#include <cstdint>

// The whole run once the port is open; never returns.
[[noreturn]] void run_safeguarded_flashing();
// Downloads the personality (save_personality) and verifies it against the radio; sets and
// returns this_run.personality_saved, 1 for a verified image in memory. The file on disk is
// copy_personality_to_disk's.
std::int16_t back_up_personality();
// Compares the radio with the image after flashing and restores it; never returns.
[[noreturn]] void check_and_restore_personality();

// Results of restore_until_verified.
constexpr std::int16_t PERSONALITY_RESTORED = 1;
constexpr std::int16_t PERSONALITY_NOT_RESTORED = 0;  // ten restores, none verified
constexpr std::int16_t RESTORE_ABANDONED = -1;        // a keystroke while a block waited
constexpr std::int16_t RESTORE_ABORTED = -2;  // an abort request: no restore started or continued
// Writes the image into the awake radio and compares, until a comparison matches or ten
// restores have failed, or an abort request is pending, with the messages of each outcome.
std::int16_t restore_until_verified();

#endif
