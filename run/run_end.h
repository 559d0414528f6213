// The end of every run, before the port opened or after: the result line on standard
// error, the exit code a script can trust, and the run log's line.
#ifndef RADPROG_RUN_RUN_END_H
#define RADPROG_RUN_RUN_END_H

#include "run/restore_command.h"

// Set by RADPROG_EXIT_CODES=detailed: every end after the port opened gets the code of its
// kind (run/exit_codes.h) instead of the code its caller gives.
extern bool detailed_exit_codes;

// The run log's file ("" when none is kept), and the folder to make before the first line
// ("" when the file's folder is the user's to make).
extern char run_log_path[PERSONALITY_PATH_CAPACITY];
extern char run_log_folder[PERSONALITY_PATH_CAPACITY];

// The kinds of end and their words in the result line and the run log.
enum end_kind {
  END_REFUSED,     // before the port opened: usage, a setting, the file, the port
  END_PROGRAMMED,  // the radio programmed, its personality intact or restored
  END_UNRESTORED,  // the radio programmed, its personality not seen to match
  END_FAILED,      // the programming failed once Vpp was on
  END_UNTOUCHED,   // cancelled (or refused) before Vpp went on: the radio was not touched
  END_CANCELLED,   // cancelled after Vpp went on
  END_DONE,        // radprog-personality: done
  END_DIFFERENT,   // radprog-personality compare: the radio holds something else
  END_NOT_DONE,    // radprog-personality: not done
  END_PASSED,      // radprog-check: the check passed
  END_NOT_PASSED,  // radprog-check: the check failed
  END_NOT_RUN,     // radprog-check: the check could not run
};

// The kind of end this run's record gives, for an end whose caller gives `code`.
end_kind kind_of_end(int code);
// The kind's word: "programmed", "unrestored", ...
const char* end_word(end_kind kind);

// Ends the program: the result line, the run log's line (when one is kept), then the exit
// with `code`, or with the kind's code under RADPROG_EXIT_CODES=detailed.
[[noreturn]] void end_run(int code);

#endif
