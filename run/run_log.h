// The run log: one line of JSON a run, appended to the file this_run.run_log_path names.
// Every line is one JSON object that a strict parser takes, whatever the names and texts in
// it hold, and every line has every field of its program, "result" and "exit_code" always:
// - text is UTF-8: a control character (and DEL) is written as \u00XX, '"' and '\' are
//   escaped, and a valid UTF-8 character goes in as it is;
// - a value that is not valid UTF-8 (a file name in another encoding) has U+FFFD in place of
//   each byte that starts no valid character, and a field NAME_hex beside it, written only
//   then, gives the value's exact bytes as lower-case hexadecimal, so that nothing is lost
//   and any parser takes the line;
// - a line holds at most RUN_LOG_LINE_SIZE bytes, its line end included: when the values do
//   not fit, the longest are shortened to one length, each on a character boundary (a
//   NAME_hex value on a byte's two digits), and "cut" lists the names of those shortened.
#ifndef RADPROG_RUN_RUN_LOG_H
#define RADPROG_RUN_RUN_LOG_H

#include <cstddef>

#include "run/run_end.h"

constexpr std::size_t RUN_LOG_LINE_SIZE = 4096;

// This run's line for an end whose word is `result` and whose exit code is `code`, from the
// run's record and context: the fields `ends` says its program logs. Returns its length,
// the line end included (no zero byte follows). Asks the platform for the time, the host's
// name, the port's device and the abort's cause, and waits for nothing.
std::size_t run_log_line(const program_ends& ends, const char* result, int code,
                         char (&line)[RUN_LOG_LINE_SIZE]);

// This run's line for an exit at once whose end's word is `result`: as run_log_line gives
// it, with the places the exit fills in (platform/exit.h) in *marks: the exit code prepared
// as EXIT_AT_ONCE_CODE_MARK, the abort's cause as EXIT_AT_ONCE_CAUSE_ROOM bytes of room.
// false, with no line, when a place is not found in it.
bool run_log_line_at_once(const program_ends& ends, const char* result,
                          char (&line)[RUN_LOG_LINE_SIZE], exit_at_once_line* marks);
static_assert(RUN_LOG_LINE_SIZE <= EXIT_AT_ONCE_LINE_CAPACITY, "an exit at once writes a line");

// Appends `line` to the run log, making the default log's folder when it is missing; says
// on standard error why when the line could not be written.
void run_log_append(const char* line, std::size_t length);

#endif
