// radprog's ends: six kinds, each with its word, its detailed exit code and its text.
#include "control/radprog_ends.h"

#include <cstdio>

#include "run/exit_codes.h"
#include "run/run_context.h"
#include "run/run_record.h"

namespace {

enum radprog_end {
  END_REFUSED,     // before the port opened: usage, a setting, the file, the port
  END_PROGRAMMED,  // the radio programmed, its personality intact or restored
  END_UNRESTORED,  // the radio programmed, its personality not seen to match
  END_FAILED,      // the programming failed once Vpp was on
  END_UNTOUCHED,   // cancelled (or refused) before Vpp went on: the radio was not touched
  END_CANCELLED,   // cancelled after Vpp went on
  END_KINDS
};

constexpr end_kind_row KINDS[END_KINDS] = {
    {"refused", CALLERS_CODE},       {"programmed", EXIT_PROGRAMMED},
    {"unrestored", EXIT_UNRESTORED}, {"failed", EXIT_PROGRAM_FAILED},
    {"untouched", EXIT_UNTOUCHED},   {"cancelled", EXIT_CANCELLED},
};

int kind_of_end(int) {
  const run_record& record = this_run.record;
  if (!record.port_opened) return END_REFUSED;
  switch (record.flash) {
    case FLASH_PROGRAMMED:
      return record.eeprom_check == EEPROM_INTACT || record.eeprom_check == EEPROM_RESTORED
                 ? END_PROGRAMMED
                 : END_UNRESTORED;
    case FLASH_UNTOUCHED:
      return END_UNTOUCHED;
    case FLASH_VPP_ON:
    case FLASH_CHANGING:
      break;
  }
  return record.programming_failed ? END_FAILED : END_CANCELLED;
}

const char FLASH_AGAIN[] =
    "the flash is erased or partly programmed: flash it again before restoring the personality";

void describe(int kind, char (&text)[CONSOLE_LINE_SIZE]) {
  const run_record& record = this_run.record;
  switch (kind) {
    case END_REFUSED:
      end_text_printf(text, "the radio was not touched");
      return;
    case END_PROGRAMMED:
      end_text_printf(text, "the radio is programmed and its personality %s",
                      record.eeprom_check == EEPROM_RESTORED ? "was restored" : "is intact");
      return;
    case END_UNRESTORED:
      if (record.backup != PHASE_OK) {
        std::snprintf(text, sizeof text,
                      "the radio is programmed, but its personality had no verified backup and "
                      "was not checked");
      } else if (this_run.personality_copy_path[0] == '\0') {
        std::snprintf(text, sizeof text,
                      "the radio is programmed, but its personality was not restored, and no "
                      "copy of it is on disk");
      } else {
        end_text_printf(text,
                        "the radio is programmed, but its personality was not restored: restore "
                        "it from %s",
                        this_run.personality_copy_path);
      }
      return;
    case END_FAILED:
      end_text_printf(text, "the programming failed: %s",
                      record.flash == FLASH_CHANGING
                          ? FLASH_AGAIN
                          : "the loader never answered and the flash was not changed");
      return;
    case END_UNTOUCHED:
      end_text_printf(text, "cancelled before Vpp went on: the radio was not touched%s",
                      record.refused_without_backup     ? " (no verified backup of its personality)"
                      : record.refused_without_guardian ? " (no guardian for the port)"
                                                        : "");
      return;
    case END_CANCELLED:
      end_text_printf(text, "cancelled after Vpp went on: %s",
                      record.flash == FLASH_CHANGING
                          ? FLASH_AGAIN
                          : "the flash was not changed yet; flash it again to be sure");
      return;
  }
}

// The description radprog_main hands to run_context_start.
constexpr program_ends ENDS = {
    "radprog",      KINDS, END_KINDS, kind_of_end, describe,
    false,           // logs_command
    true,            // logs_flashing
    EXIT_RUN_ENDED,  // cut_short_code: the record alone gives the kind
};

}  // namespace

const program_ends* radprog_ends() { return &ENDS; }
