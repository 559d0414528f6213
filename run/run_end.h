// The end of every run, before the port opened or after: the result line on standard
// error, the exit code a script can trust, and the run log's line.
#ifndef RADPROG_RUN_RUN_END_H
#define RADPROG_RUN_RUN_END_H

#include "platform/platform.h"
#include "run/run_context.h"

// One kind of end of a program: its word in the result line and the run log, and its exit
// code under RADPROG_EXIT_CODES=detailed (CALLERS_CODE: the code the end's caller gives).
struct end_kind_row {
  const char* word;
  int detailed_code;
};
constexpr int CALLERS_CODE = -1;

// What a program tells the end about its own ends, handed to run_context_start by its entry:
// the end reads it and never asks which program it is.
struct program_ends {
  const char* program;        // the run log's "program"
  const end_kind_row* kinds;  // the program's kinds of end, by the numbers kind_of_end gives
  int kind_count;
  // The kind of end this run's record gives, for an end whose caller gives `code`.
  int (*kind_of_end)(int code);
  // What a person needs to know after an end of `kind`.
  void (*describe)(int kind, char (&text)[CONSOLE_LINE_SIZE]);
  // Which parts of the record the run log's line gives: the command and its personality
  // file; the HEX file, the copy on disk and the flashing's phases.
  bool logs_command;
  bool logs_flashing;
  // The code an end that is cut short gives kind_of_end: an exit at once, which writes the
  // kind prepared ahead (exit_at_once_ready).
  int cut_short_code;
};

// Formats a describe's text as a console line (names made printable, cut to fit).
void end_text_printf(char (&text)[CONSOLE_LINE_SIZE], const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Keeps the run's account ready for an exit at once (platform/exit.h) from now on,
// prepared again as each wait begins when the record has changed. run_context_start calls it.
void exit_at_once_ready();

// Prepares that account again now, for a change of the record or the copy that no wait
// follows soon: the copy saved, Vpp switched on.
void exit_at_once_update();

// Ends the program: the result line, the run log's line (when one is kept), then the exit
// with `code`, or with the kind's code under RADPROG_EXIT_CODES=detailed. With no program's
// ends given (a test of one floor), the end is "ended" and no log is kept.
[[noreturn]] void end_run(int code);

#endif
