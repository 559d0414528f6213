// What this run did, kept as it happens for the three things every end gives: the result
// line on standard error, the exit code and the run log's line. Each floor fills in its own
// fields of this_run.record (run/run_context.h); the end (run/run_end.h) reads them.
#ifndef RADPROG_RUN_RUN_RECORD_H
#define RADPROG_RUN_RUN_RECORD_H

#include <cstddef>
#include <cstdint>

#include "run/sha256.h"

struct program_ends;  // run/run_end.h

// How far the flash part got. Only moves forward.
enum flash_state_kind {
  FLASH_UNTOUCHED,   // Vpp never went on
  FLASH_VPP_ON,      // Vpp went on; no command has reached the loader yet
  FLASH_CHANGING,    // the zero command went out: the part may be zeroed, erased, partly programmed
  FLASH_PROGRAMMED,  // every record confirmed
};

// The outcome of one phase, as the run log names it.
enum phase_outcome { PHASE_NOT_RUN, PHASE_OK, PHASE_FAILED, PHASE_CUT_SHORT };

// The personality after the flashing.
enum check_outcome {
  EEPROM_NOT_CHECKED,
  EEPROM_INTACT,           // the first comparisons matched
  EEPROM_RESTORED,         // corrupted, and a restore verified
  EEPROM_CORRUPTED,        // corrupted, and no restore verified
  EEPROM_CHECK_CUT_SHORT,  // a keystroke or an abort request ended it before a verdict
};

struct run_record {
  // The program's description of its ends (its name, its kinds of end); null in a test that
  // runs one step of the program without its entry.
  const program_ends* ends;
  const char* command;  // radprog-personality's command word, radprog-check's part, "" for radprog
  std::int64_t started_utc;
  bool port_numbered;  // this_run.port_index holds the platform's port number 0-3
  bool port_opened;
  // The HEX file's checked records: their digest (the stored bytes of every record, in file
  // order), count and the lowest and highest address their data covers.
  bool hex_checked;
  char hex_sha256[SHA256_TEXT_SIZE];
  std::int32_t hex_records;
  std::int32_t hex_address_low;
  std::int32_t hex_address_high;  // -1 when no record holds data
  bool radio_identified;          // an identification reply came whole
  std::uint16_t revision;
  std::int16_t personality_size;  // 0: size code not recognised
  // The personality copy written this run ("" when none) and its digest, or why none.
  char copy_sha256[SHA256_TEXT_SIZE];
  char copy_error[256];
  const char* personality_file;  // radprog-personality's FILE
  phase_outcome backup;
  flash_state_kind flash;
  phase_outcome zero;
  phase_outcome erase;
  std::int32_t records_programmed;
  std::int32_t resends;
  bool programming_failed;     // the loader refused, failed or never answered while Vpp was on
  check_outcome eeprom_check;  // the run log's "check"
  std::int32_t restores;       // restores written (each ends with a comparison unless cut short)
  bool refused_without_backup;
  bool refused_without_guardian;  // a give-up time set and no guardian for the port
};

// A wait for the radio begins: unless the radio shows progress (give_up_progress) within
// this_run.give_up_ticks, the wait ends as an abort request whose cause names `what` ("waking the
// radio"). Nothing while no give-up time is set or once an abort request is raised.
void give_up_wait(const char* what);
// The radio did what the current wait waited for: its give-up time starts again.
void give_up_progress();
// No wait for the radio now (the program's own pauses, the shutdown): no give-up.
void give_up_rest();

#endif
