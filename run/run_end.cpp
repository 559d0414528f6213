// The end of every run: the kind of end, as the run's program reads its record, its result
// line, the run log's line, the exit code.
#include "run/run_end.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "run/restore_command.h"
#include "run/run_context.h"
#include "run/run_log.h"
#include "run/run_record.h"

namespace {

// The end of a run whose program gave no description of its ends: a test of one floor.
constexpr end_kind_row ONE_STEP_KINDS[] = {{"ended", CALLERS_CODE}};
void describe_one_step(int, char (&text)[CONSOLE_LINE_SIZE]) {
  end_text_printf(text, "the step ended");
}
int one_step_kind(int) { return 0; }
constexpr program_ends ONE_STEP_ENDS = {
    "",    ONE_STEP_KINDS, 1, one_step_kind, describe_one_step,
    false,  // logs_command
    false,  // logs_flashing (no log is written at all)
    0,      // cut_short_code
};

const program_ends& ends_of_run() {
  return this_run.record.ends != nullptr ? *this_run.record.ends : ONE_STEP_ENDS;
}

const char* word_of(const program_ends& ends, int kind) {
  return kind >= 0 && kind < ends.kind_count ? ends.kinds[kind].word : "ended";
}

void write_run_log(const program_ends& ends, int kind, int code) {
  if (this_run.run_log_path[0] == '\0' || this_run.record.ends == nullptr) return;
  static char line[RUN_LOG_LINE_SIZE];
  run_log_append(line, run_log_line(ends, word_of(ends, kind), code, line));
}

// The account an exit at once writes (exit_at_once_account): the restore command of a copy
// when the personality is not seen restored, and the result line up to its cause, which the
// exit completes with the two signals. Two buffers, so that the one the platform holds never
// changes under it; prepared again only when the record or the copy changed.
constexpr std::size_t ACCOUNT_SIZE = RESTORE_LINES_SIZE + 2 * CONSOLE_LINE_SIZE;
char accounts[2][ACCOUNT_SIZE];
int account_given = -1;
run_record account_record;
char account_copy[PERSONALITY_PATH_CAPACITY];

void prepare_exit_at_once() {
  if (this_run.record.ends == nullptr) return;
  if (account_given >= 0 &&
      std::memcmp(&account_record, &this_run.record, sizeof account_record) == 0 &&
      std::strcmp(account_copy, this_run.personality_copy_path) == 0) {
    return;
  }
  std::memcpy(&account_record, &this_run.record, sizeof account_record);
  std::memcpy(account_copy, this_run.personality_copy_path, sizeof account_copy);
  const int next = account_given == 0 ? 1 : 0;
  char* account = accounts[next];
  std::size_t length = 0;
  const check_outcome check = this_run.record.eeprom_check;
  if (check != EEPROM_INTACT && check != EEPROM_RESTORED) {
    length = restore_command_lines(account, ACCOUNT_SIZE - CONSOLE_LINE_SIZE);
  }
  const program_ends& ends = ends_of_run();
  const int kind = ends.kind_of_end(ends.cut_short_code);
  char text[CONSOLE_LINE_SIZE];
  ends.describe(kind, text);
  int written = std::snprintf(account + length, ACCOUNT_SIZE - length, "%s: result: %s: %s (",
                              program_name, word_of(ends, kind), text);
  if (written < 0 || static_cast<std::size_t>(written) >= ACCOUNT_SIZE - length) return;
  exit_at_once_account(account, length + static_cast<std::size_t>(written));
  account_given = next;
}

}  // namespace

void exit_at_once_ready() {
  account_given = -1;
  before_each_wait(prepare_exit_at_once);
}

void end_text_printf(char (&text)[CONSOLE_LINE_SIZE], const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (console_format_line(text, format, arguments) < 0) text[0] = '\0';
  va_end(arguments);
}

void end_run(int code) {
  give_up_rest();
  const program_ends& ends = ends_of_run();
  int kind = ends.kind_of_end(code);
  if (this_run.detailed_exit_codes && kind >= 0 && kind < ends.kind_count &&
      ends.kinds[kind].detailed_code != CALLERS_CODE) {
    code = ends.kinds[kind].detailed_code;
  }
  char text[CONSOLE_LINE_SIZE];
  ends.describe(kind, text);
  // The console's output first, then the log, so that a note on what either could not
  // deliver stands before the result line, which is always the last.
  console_settle();
  // From here on this end writes the account itself.
  before_each_wait(nullptr);
  exit_at_once_account(nullptr, 0);
  write_run_log(ends, kind, code);
  const char* cause = key_abort_cause();
  if (cause[0] != '\0') {
    note_printf("result: %s: %s (%s)", word_of(ends, kind), text, cause);
  } else {
    note_printf("result: %s: %s", word_of(ends, kind), text);
  }
  // The record is spent: an end that follows in the same process (a test that runs one step
  // of the program after a whole run) starts from nothing and reads no name left behind.
  run_context_spend();
  program_exit(code);
}
