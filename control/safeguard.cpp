// The personality safeguard: the personality is downloaded and verified before the
// flashing, compared with the radio after it, and written back until a comparison matches.
#include "control/safeguard.h"

#include "control/flashing_sequence.h"
#include "control/personality_copy.h"
#include "control/startup.h"
#include "loader/link.h"
#include "personality/restore.h"
#include "personality/transfer.h"
#include "platform/platform.h"
#include "run/exit_codes.h"
#include "run/restore_command.h"
#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_record.h"
#include "run/shutdown.h"

namespace {

constexpr int DOWNLOADS_WITH_WAKE_UP = 2;
constexpr int VERIFICATIONS = 5;
constexpr std::int16_t PAUSE_AFTER_FLASHING_TICKS = 90;
constexpr int CHECKS = 2;
constexpr int RESTORES = 10;
constexpr std::int16_t PAUSE_AFTER_RESTORE_TICKS = 2;

constexpr std::int16_t WAKE_FIRST = 0;
constexpr std::int16_t ALREADY_AWAKE = 1;

}  // namespace

std::int16_t back_up_personality() {
  this_run.personality_saved = 0;
  std::int16_t downloaded = -1;
  for (int download = 0; download < DOWNLOADS_WITH_WAKE_UP; ++download) {
    downloaded = save_personality(WAKE_FIRST);
    if (downloaded != -1) break;
  }
  if (downloaded == 0) {
    this_run.personality_saved = 0;
    console_print("\nCould not download personality\n");
    this_run.record.backup = PHASE_FAILED;
    return this_run.personality_saved;
  }
  for (int verification = 0; verification < VERIFICATIONS; ++verification) {
    this_run.personality_saved = 0;
    // An image of no bytes (a size code not recognised, or no identification completed)
    // would compare equal to anything: it is no backup.
    if (this_run.personality_size == 0) break;
    if (compare_personality(ALREADY_AWAKE) == 1) {
      this_run.personality_saved = 1;
      break;
    }
    save_personality(ALREADY_AWAKE);
  }
  console_print(this_run.personality_saved ? "Current personality information has been saved\n"
                                           : "Could not download personality\n");
  this_run.record.backup = this_run.personality_saved ? PHASE_OK : PHASE_FAILED;
  return this_run.personality_saved;
}

namespace {

// An abort request (a signal, a lost device) ends the check/restore phase at once: no
// restore is started or continued, and a comparison it cut short proves nothing, so the
// run ends as one whose personality was not seen to match.
void end_if_abort_requested() {
  if (key_abort_requested()) shut_down_unrestored("");
}

}  // namespace

void check_and_restore_personality() {
  if (this_run.personality_saved == 0) shut_down_unrestored("");
  wait_ticks(PAUSE_AFTER_FLASHING_TICKS);
  this_run.record.eeprom_check = EEPROM_CHECK_CUT_SHORT;  // until a verdict
  end_if_abort_requested();                               // it ended the pause at once
  for (int check = 0; check < CHECKS; ++check) {
    if (compare_personality(WAKE_FIRST) == 1) {
      console_print("The eeprom was not corrupted\n");
      this_run.record.eeprom_check = EEPROM_INTACT;
      shut_down();
    }
    end_if_abort_requested();
  }
  console_print("The eeprom was corrupted\n");
  std::int16_t restored = restore_until_verified();
  if (restored == RESTORE_ABANDONED) {
    // The keystroke ends the program at once, without the shutdown (no "G9"); the close
    // lets the block on its way leave whole, and comes before the end's lines so that the
    // result line stays the last. The radio keeps what it got of the image.
    com_close(this_run.port_index);
    note_restore_command();
    end_run(EXIT_FAILED);
  }
  end_if_abort_requested();
  if (restored == PERSONALITY_NOT_RESTORED) {
    this_run.record.eeprom_check = EEPROM_CORRUPTED;
    note_restore_command();
  } else {
    this_run.record.eeprom_check = EEPROM_RESTORED;
  }
  shut_down();
}

std::int16_t restore_until_verified() {
  for (int restore = 0; restore < RESTORES; ++restore) {
    if (key_abort_requested()) return RESTORE_ABORTED;
    ++this_run.record.restores;
    std::int16_t queued = restore_personality();
    if (queued == 0) return RESTORE_ABANDONED;
    if (queued < 0) return RESTORE_ABORTED;
    wait_ticks(PAUSE_AFTER_RESTORE_TICKS);
    if (compare_personality(ALREADY_AWAKE) == 1) {
      console_print("The eeprom has been restored\n");
      return PERSONALITY_RESTORED;
    }
    // A comparison an abort request cut short says nothing about the write.
    if (key_abort_requested()) return RESTORE_ABORTED;
    console_print("The eeprom write has failed.\n");
    console_print("The eeprom is still corrupted\n");
  }
  return PERSONALITY_NOT_RESTORED;
}

void run_safeguarded_flashing() {
  wait_ticks(PAUSE_AFTER_OPEN_TICKS);
  back_up_personality();
  // The verified copy goes to disk before the radio is touched; a copy that cannot be
  // kept ends the run before the Vpp supply goes on, the radio as it was.
  if (this_run.personality_saved && !copy_personality_to_disk()) {
    note_printf(
        "nothing was flashed: make room on the disk, or set RADPROG_PERSONALITY_DIR to "
        "another folder, or to \"%s\" to flash without a copy",
        PERSONALITY_SAVING_OFF);
    console_print("Programming cancelled.\n");
    shut_down_with_code(EXIT_FAILED);
  }
  // A keystroke still waiting once the backup is over (an abort request raised during it)
  // cancels the run before the Vpp supply is switched on and any command reaches the loader.
  if (key_pressed()) cancel_programming();
  if (!this_run.personality_saved) {
    // Nobody watches a run with a give-up time to judge a flashing without a backup.
    if (this_run.give_up_ticks > 0) {
      note_printf(
          "no verified backup of the personality, and RADPROG_GIVE_UP is set: the radio is not "
          "flashed");
      this_run.record.refused_without_backup = true;
      shut_down();
    }
    note_printf(
        "no verified backup of the personality: the flashing goes ahead, and a personality it "
        "corrupts cannot be restored");
  }
  // Nor one with nothing standing by to switch Vpp off should radprog be killed.
  if (!com_guarded(this_run.port_index) && this_run.give_up_ticks > 0) {
    note_printf("no guardian for the port, and RADPROG_GIVE_UP is set: the radio is not flashed");
    this_run.record.refused_without_guardian = true;
    shut_down();
  }
  run_flashing_sequence();
  check_and_restore_personality();
}
