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

// Builds the result line in `out`: the program's name, "result: WORD: TEXT (CAUSE)" (the
// cause and its parentheses only when there is one) and a line end; `open_cause` leaves it
// at "(", for the exit at once to complete. The line stays one line whatever the texts hold
// (a file name, a device's path): a control character and DEL are written as \u00XX and a
// backslash as \\, as the run log writes them, so that nothing splits the line and the text
// can be read back. Returns the length, 0 when it does not fit `capacity` (which the
// callers' buffers never let happen).
std::size_t result_line(char* out, std::size_t capacity, const char* word, const char* text,
                        const char* cause, bool open_cause) {
  std::size_t length = 0;
  bool fits = true;
  auto put = [&](const char* piece, bool escaped) {
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(piece); *s != '\0';
         ++s) {
      char escape[8];
      const char* bytes = escape;
      std::size_t size = 1;
      if (escaped && (*s < 0x20 || *s == 0x7F)) {
        std::snprintf(escape, sizeof escape, "\\u%04x", *s);
        size = 6;
      } else if (escaped && *s == '\\') {
        bytes = "\\\\";
        size = 2;
      } else {
        bytes = reinterpret_cast<const char*>(s);
      }
      if (size > capacity - length) {
        fits = false;
        return;
      }
      std::memcpy(out + length, bytes, size);
      length += size;
    }
  };
  put(program_name, true);
  put(": result: ", false);
  put(word, true);
  put(": ", false);
  put(text, true);
  if (open_cause) {
    put(" (", false);
  } else if (cause[0] != '\0') {
    put(" (", false);
    put(cause, true);
    put(")\n", false);
  } else {
    put("\n", false);
  }
  return fits ? length : 0;
}

// Room for a result line: each of its texts may take six bytes a byte.
constexpr std::size_t RESULT_LINE_SIZE = 6 * 3 * CONSOLE_LINE_SIZE;

// The account an exit at once writes (exit_at_once_account): the restore command of a copy
// when the personality is not seen restored, why the run log could not be opened for it,
// and the result line up to its cause, which the exit completes with the two signals; and
// the run log's line, which the exit appends. Given as one piece, and two of each buffer,
// so that what the platform holds never changes under it and always tells of one moment;
// prepared again only when the record, the copy or the kind of end changed.
constexpr std::size_t ACCOUNT_SIZE = RESTORE_LINES_SIZE + CONSOLE_LINE_SIZE + RESULT_LINE_SIZE;
char account_texts[2][ACCOUNT_SIZE];
char log_lines[2][RUN_LOG_LINE_SIZE];
exit_account accounts[2];
int account_given = -1;
run_record account_record;
char account_copy[PERSONALITY_PATH_CAPACITY];
int account_kind = -1;

// The run log, opened for an exit at once as the first wait begins, once.
enum log_state { LOG_NOT_TRIED, LOG_OPEN, LOG_REFUSED };
log_state exit_log = LOG_NOT_TRIED;
char exit_log_refusal[CONSOLE_LINE_SIZE];  // its note line when refused
std::size_t exit_log_refusal_length = 0;

void open_log_for_exit_at_once() {
  if (exit_log != LOG_NOT_TRIED || this_run.run_log_path[0] == '\0') return;
  // As run_log_append: the default log's folder is made when the open finds it missing.
  const char* reason = "";
  std::int16_t opened = exit_at_once_log_open(this_run.run_log_path, &reason);
  if (opened != STORE_OK && this_run.run_log_folder[0] != '\0' &&
      store_make_folder(this_run.run_log_folder, &reason) == STORE_OK) {
    opened = exit_at_once_log_open(this_run.run_log_path, &reason);
  }
  exit_log = opened == STORE_OK ? LOG_OPEN : LOG_REFUSED;
  if (exit_log == LOG_OPEN) return;
  int length = std::snprintf(exit_log_refusal, sizeof exit_log_refusal,
                             "%s: the run log was not written: %s\n", program_name, reason);
  if (length < 0) length = 0;
  if (static_cast<std::size_t>(length) >= sizeof exit_log_refusal) {
    length = sizeof exit_log_refusal - 1;
    exit_log_refusal[length - 1] = '\n';
  }
  exit_log_refusal_length = static_cast<std::size_t>(length);
}

// The account and the log's line for an end of `kind`; `open_log`: the log may be opened now.
void prepare_account(int kind, bool open_log) {
  if (this_run.record.ends == nullptr) return;
  if (open_log) open_log_for_exit_at_once();
  if (account_given >= 0 && kind == account_kind &&
      std::memcmp(&account_record, &this_run.record, sizeof account_record) == 0 &&
      std::strcmp(account_copy, this_run.personality_copy_path) == 0) {
    return;
  }
  std::memcpy(&account_record, &this_run.record, sizeof account_record);
  std::memcpy(account_copy, this_run.personality_copy_path, sizeof account_copy);
  account_kind = kind;
  const int next = account_given == 0 ? 1 : 0;
  char* account = account_texts[next];
  std::size_t length = 0;
  const check_outcome check = this_run.record.eeprom_check;
  if (check != EEPROM_INTACT && check != EEPROM_RESTORED) {
    length = restore_command_lines(account, RESTORE_LINES_SIZE);
  }
  if (exit_log == LOG_REFUSED) {
    std::memcpy(account + length, exit_log_refusal, exit_log_refusal_length);
    length += exit_log_refusal_length;
  }
  const program_ends& ends = ends_of_run();
  char text[CONSOLE_LINE_SIZE];
  ends.describe(kind, text);
  const std::size_t written =
      result_line(account + length, ACCOUNT_SIZE - length, word_of(ends, kind), text, "", true);
  if (written == 0) return;
  exit_account& given = accounts[next];
  given.text = account;
  given.length = length + written;
  given.log = exit_at_once_line{nullptr, 0, 0, 0, 0, 0};
  if (exit_log == LOG_OPEN &&
      !run_log_line_at_once(ends, word_of(ends, kind), log_lines[next], &given.log)) {
    given.log.text = nullptr;
  }
  exit_at_once_account(&given);
  account_given = next;
}

void prepare_exit_at_once() {
  const program_ends& ends = ends_of_run();
  prepare_account(ends.kind_of_end(ends.cut_short_code), true);
}

}  // namespace

void exit_at_once_ready() {
  account_given = -1;
  account_kind = -1;
  exit_at_once_account(nullptr);
  const char* reason = "";
  exit_at_once_log_open(nullptr, &reason);
  exit_log = LOG_NOT_TRIED;
  before_each_wait(prepare_exit_at_once);
}

void exit_at_once_update() { prepare_exit_at_once(); }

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
  // From here on this end writes the account itself; an exit at once before it has still
  // gives the account, of this end's kind. The log's write takes the place of the exit at
  // once's line as it begins (exit_at_once_account), so the log gets one line either way.
  before_each_wait(nullptr);
  prepare_account(kind, false);
  write_run_log(ends, kind, code);
  exit_at_once_account(nullptr);
  const char* reason = "";
  exit_at_once_log_open(nullptr, &reason);
  static char line[RESULT_LINE_SIZE];
  const std::size_t length =
      result_line(line, sizeof line, word_of(ends, kind), text, key_abort_cause(), false);
  note_line_write(line, length);
  // The record is spent: an end that follows in the same process (a test that runs one step
  // of the program after a whole run) starts from nothing and reads no name left behind.
  run_context_spend();
  program_exit(code);
}
