// The end of every run: the kind of end from the run's record, its result line, the run
// log's line, the exit code.
#include "run/run_end.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "build_config.h"
#include "platform/platform.h"
#include "run/exit_codes.h"
#include "run/run_record.h"
#include "run/run_state.h"

// Turns the record of a run into its ending. end_run derives the kind of end from this_run and the
// caller's code, maps the code to a detailed one when asked, builds the sentence for the user,
// appends one JSON line to the run log, prints the result line and leaves through program_exit.
// The helpers only read this_run and the run's globals; end_run clears them, after the log and the
// result line have used them. The name in this_run.program selects which rules, log fields and
// exit codes apply.
bool detailed_exit_codes = false;
char run_log_path[PERSONALITY_PATH_CAPACITY];
// Empty when no folder may be made for the log: a failed append is then final.
char run_log_folder[PERSONALITY_PATH_CAPACITY];

namespace {

// One log line: every field, paths of a few hundred bytes and the abort's cause included.
constexpr std::size_t LOG_LINE_SIZE = 4096;

// A run whose record was never started (a test of one floor) counts as radprog's.
bool is_personality_program() {
  return this_run.program != nullptr && std::strcmp(this_run.program, "radprog-personality") == 0;
}

bool is_check_program() {
  return this_run.program != nullptr && std::strcmp(this_run.program, "radprog-check") == 0;
}

// A JSON line built in fixed storage; a line that would not fit is cut and marked.
struct json_line {
  char text[LOG_LINE_SIZE];
  std::size_t length = 0;
  bool full = false;

  // Appends a whole piece or nothing. Once a piece has been refused, full drops the later ones
  // too, so a short field cannot follow a gap. Accepted text never passes 4093 of the 4096 bytes,
  // which is why the closing brace and newline can later be stored without a check.
  void raw(const char* piece) {
    std::size_t size = std::strlen(piece);
    if (full || length + size + 2 >= sizeof text) {  // room for "}\n"
      full = true;
      return;
    }
    std::memcpy(text + length, piece, size);
    length += size;
  }
  void key(const char* name) {
    // The opening brace alone makes length 1, so the first key gets no comma and later ones do.
    // The brace must therefore be written before any key.
    raw(length > 1 ? ",\"" : "\"");
    raw(name);
    raw("\":");
  }
  // Writes a null pointer as JSON null and an empty text as "", so callers pass nullptr for a
  // value that is not known.
  void string(const char* name, const char* value) {
    key(name);
    if (value == nullptr) {
      raw("null");
      return;
    }
    raw("\"");
    for (const char* c = value; *c != '\0'; ++c) {
      char piece[8] = {*c, '\0'};
      unsigned char byte = static_cast<unsigned char>(*c);
      if (*c == '"' || *c == '\\') {
        piece[0] = '\\';
        piece[1] = *c;
        piece[2] = '\0';
      } else if (byte < 0x20 || byte == 0x7F) {
        std::snprintf(piece, sizeof piece, "\\u%04x", byte);
      }
      raw(piece);
    }
    raw("\"");
  }
  void number(const char* name, long value) {
    key(name);
    char digits[24];
    std::snprintf(digits, sizeof digits, "%ld", value);
    raw(digits);
  }
  void boolean(const char* name, bool value) {
    key(name);
    raw(value ? "true" : "false");
  }
};

// Time 0 gives 1970-01-01T00:00:00Z, 20 characters. gmtime returns shared storage, so the text is
// copied out before another call can overwrite it; it returns null for a year it cannot represent.
void utc_text(std::int64_t seconds, char (&text)[32]) {
  std::time_t time = static_cast<std::time_t>(seconds);
  const std::tm* utc = std::gmtime(&time);
  if (utc == nullptr) {
    std::snprintf(text, sizeof text, "unknown");
    return;
  }
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
}

// The switch has no default, so the compiler can warn when an outcome is added without a word; a
// value outside the enumeration reads as not-run.
const char* phase_name(phase_outcome outcome) {
  switch (outcome) {
    case PHASE_OK:
      return "ok";
    case PHASE_FAILED:
      return "failed";
    case PHASE_CUT_SHORT:
      return "cut-short";
    case PHASE_NOT_RUN:
      break;
  }
  return "not-run";
}

const char* check_name(check_outcome outcome) {
  switch (outcome) {
    case EEPROM_INTACT:
      return "intact";
    case EEPROM_RESTORED:
      return "restored";
    case EEPROM_CORRUPTED:
      return "corrupted";
    case EEPROM_CHECK_CUT_SHORT:
      return "cut-short";
    case EEPROM_NOT_CHECKED:
      break;
  }
  return "not-run";
}

const char* flash_name(flash_state_kind state) {
  switch (state) {
    case FLASH_VPP_ON:
      return "vpp-on";
    case FLASH_CHANGING:
      return "erased-or-partly-programmed";
    case FLASH_PROGRAMMED:
      return "programmed";
    case FLASH_UNTOUCHED:
      break;
  }
  return "untouched";
}

// Kinds without a detailed code, such as a refusal before the port was open, keep the code the
// caller gave.
int detailed_code(end_kind kind, int code) {
  switch (kind) {
    case END_PROGRAMMED:
      return EXIT_PROGRAMMED;
    case END_UNRESTORED:
      return EXIT_UNRESTORED;
    case END_FAILED:
      return EXIT_PROGRAM_FAILED;
    case END_UNTOUCHED:
      return EXIT_UNTOUCHED;
    case END_CANCELLED:
      return EXIT_CANCELLED;
    default:
      return code;
  }
}

const char FLASH_AGAIN[] =
    "the flash is erased or partly programmed: flash it again before restoring the personality";

// Taking the array by reference fixes its size at compile time, so a shorter buffer does not
// compile. The attribute has the compiler check the arguments against the format.
void say(char (&text)[CONSOLE_LINE_SIZE], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void say(char (&text)[CONSOLE_LINE_SIZE], const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // A failed format leaves an empty text rather than undefined contents for the result line to
  // print.
  if (console_format_line(text, format, arguments) < 0) text[0] = '\0';
  va_end(arguments);
}

// What a person needs to know after an end of `kind`.
void describe(end_kind kind, char (&text)[CONSOLE_LINE_SIZE]) {
  const char* file = this_run.personality_file;
  switch (kind) {
    case END_REFUSED:
      say(text, "the radio was not touched");
      return;
    case END_PROGRAMMED:
      say(text, "the radio is programmed and its personality %s",
          this_run.check == EEPROM_RESTORED ? "was restored" : "is intact");
      return;
    case END_UNRESTORED:
      // The missing backup is tested first because it also means the check had nothing to compare
      // with; only after that does it matter whether a copy is on disk to restore from.
      if (this_run.backup != PHASE_OK) {
        std::snprintf(text, sizeof text,
                      "the radio is programmed, but its personality had no verified backup and "
                      "was not checked");
      } else if (personality_copy_path[0] == '\0') {
        std::snprintf(text, sizeof text,
                      "the radio is programmed, but its personality was not restored, and no "
                      "copy of it is on disk");
      } else {
        say(text,
            "the radio is programmed, but its personality was not restored: restore "
            "it from %s",
            personality_copy_path);
      }
      return;
    case END_FAILED:
      say(text, "the programming failed: %s",
          this_run.flash == FLASH_CHANGING
              ? FLASH_AGAIN
              : "the loader never answered and the flash was not changed");
      return;
    case END_UNTOUCHED:
      say(text, "cancelled before Vpp went on: the radio was not touched%s",
          this_run.refused_without_backup ? " (no verified backup of its personality)" : "");
      return;
    case END_CANCELLED:
      say(text, "cancelled after Vpp went on: %s",
          this_run.flash == FLASH_CHANGING
              ? FLASH_AGAIN
              : "the flash was not changed yet; flash it again to be sure");
      return;
    case END_DONE:
      // The command must not be null here: strcmp reads it without a test. Any command other than
      // save and compare is described as a restore.
      if (std::strcmp(this_run.command, "save") == 0) {
        say(text, "the radio's personality is saved in %s", file);
      } else if (std::strcmp(this_run.command, "compare") == 0) {
        say(text, "the radio holds the personality in %s", file);
      } else {
        say(text, "the personality in %s is restored into the radio", file);
      }
      return;
    case END_PASSED:
      say(text, "the %s check passed", this_run.command);
      return;
    case END_NOT_PASSED:
      say(text, "the %s check failed: mend what it found before flashing", this_run.command);
      return;
    case END_NOT_RUN:
      say(text, "the check did not run to its end");
      return;
    case END_DIFFERENT:
      say(text, "the radio does not hold the personality in %s", file);
      return;
    case END_NOT_DONE:
      say(text, "%s was not done%s", this_run.command,
          std::strcmp(this_run.command, "restore") == 0 && this_run.restores > 0
              ? ": the personality may be partly written; restore it again"
              : "");
      return;
  }
}

void write_run_log(end_kind kind, int code) {
  if (run_log_path[0] == '\0') return;
  json_line line;
  char start[32];
  char end[32];
  utc_text(this_run.started_utc, start);
  utc_text(clock_utc_seconds(), end);
  char host[256];
  if (host_name(host, sizeof host) != 0) host[0] = '\0';
  const char* cause = key_abort_cause();

  line.raw("{");
  line.string("start", start);
  line.string("end", end);
  line.string("host", host[0] != '\0' ? host : nullptr);
  line.string("program", this_run.program != nullptr ? this_run.program : "radprog");
  line.string("version", RADPROG_VERSION);
  if (is_personality_program()) {
    line.string("command", this_run.command);
    line.string("personality_file", this_run.personality_file);
  }
  char port[16];
  // Until port_numbered is set, port_index still holds the number counted from one. Either way
  // number ends up counted from one: index 0 once numbered and a raw 1 both give COM1 and ask
  // com_device for port 0.
  int number = this_run.port_numbered ? port_index + 1 : port_index;
  std::snprintf(port, sizeof port, "COM%d", number);
  line.string("port", port);
  line.string("device", com_device(static_cast<std::int16_t>(number - 1)));
  line.number("rate", static_cast<long>(baud_rate));
  if (!is_personality_program()) {
    line.string("hex_file", hex_file_name[0] != '\0' ? hex_file_name : nullptr);
    line.string("hex_sha256", this_run.hex_checked ? this_run.hex_sha256 : nullptr);
    line.number("hex_records", this_run.hex_records);
    // A negative high address means that no address was recorded; both bounds are then left out,
    // since 0 would read as a real address.
    if (this_run.hex_address_high >= 0) {
      line.number("hex_address_low", this_run.hex_address_low);
      line.number("hex_address_high", this_run.hex_address_high);
    }
  }
  char revision[16];
  std::snprintf(revision, sizeof revision, "%04X", this_run.revision);
  line.string("revision", this_run.radio_identified ? revision : nullptr);
  // An unidentified radio is logged with size 0, while its revision is null.
  line.number("personality_size", this_run.radio_identified ? this_run.personality_size : 0);
  if (!is_personality_program()) {
    line.string("personality_copy",
                personality_copy_path[0] != '\0' ? personality_copy_path : nullptr);
    line.string("personality_sha256",
                personality_copy_path[0] != '\0' ? this_run.copy_sha256 : nullptr);
    line.string("personality_copy_error",
                this_run.copy_error[0] != '\0' ? this_run.copy_error : nullptr);
    line.string("backup", phase_name(this_run.backup));
    line.string("flash", flash_name(this_run.flash));
    line.string("zero", phase_name(this_run.zero));
    line.string("erase", phase_name(this_run.erase));
    line.number("records_programmed", this_run.records_programmed);
    line.number("resends", this_run.resends);
    line.string("check", check_name(this_run.check));
  }
  line.number("restores", this_run.restores);
  line.string("result", end_word(kind));
  line.number("exit_code", code);
  line.string("abort_cause", cause[0] != '\0' ? cause : nullptr);
  if (line.full) {
    line.full = false;
    line.raw(",\"cut\":true");
  }
  line.text[line.length++] = '}';
  line.text[line.length++] = '\n';

  // The default log's folder is made when a first append finds it missing.
  const char* reason = "";
  std::int16_t appended = store_append(run_log_path, line.text, line.length, &reason);
  // One retry, and only when a folder is named and could be made. A log that still cannot be
  // written costs a note; the run's result and exit code stay as they were.
  if (appended != STORE_OK && run_log_folder[0] != '\0' &&
      store_make_folder(run_log_folder, &reason) == STORE_OK) {
    appended = store_append(run_log_path, line.text, line.length, &reason);
  }
  if (appended != STORE_OK) note_printf("the run log was not written: %s", reason);
}

}  // namespace

// For the flashing program the record decides and the code is ignored, because its ends can share
// code 0. The other two programs are judged mainly by their code: 0, 1 or anything else.
end_kind kind_of_end(int code) {
  if (is_check_program()) return code == 0 ? END_PASSED : code == 1 ? END_NOT_PASSED : END_NOT_RUN;
  if (is_personality_program()) {
    // Code 0 without an opened port still counts as done; only a failure before the open is a
    // refusal.
    if (!this_run.port_opened && code != 0) return END_REFUSED;
    return code == 0 ? END_DONE : code == 1 ? END_DIFFERENT : END_NOT_DONE;
  }
  if (!this_run.port_opened) return END_REFUSED;
  switch (this_run.flash) {
    case FLASH_PROGRAMMED:
      // A programmed flash is not enough: a check that found corruption, was cut short or never
      // ran gives END_UNRESTORED.
      return this_run.check == EEPROM_INTACT || this_run.check == EEPROM_RESTORED ? END_PROGRAMMED
                                                                                  : END_UNRESTORED;
    case FLASH_UNTOUCHED:
      return END_UNTOUCHED;
    case FLASH_VPP_ON:
    case FLASH_CHANGING:
      break;
  }
  return this_run.programming_failed ? END_FAILED : END_CANCELLED;
}

const char* end_word(end_kind kind) {
  // Indexed by end_kind, so the order must follow the enumeration. The assertion catches a missing
  // word but not two swapped ones. "failed" stands twice, for END_FAILED and for END_NOT_PASSED.
  static const char* const WORDS[] = {"refused",   "programmed", "unrestored", "failed",
                                      "untouched", "cancelled",  "done",       "different",
                                      "not-done",  "passed",     "failed",     "not-run"};
  static_assert(sizeof WORDS / sizeof WORDS[0] == END_NOT_RUN + 1, "a word for every kind");
  return WORDS[kind];
}

void end_run(int code) {
  give_up_rest();
  // The kind is taken from the caller's code before that code is remapped. A run that programmed
  // the radio but left the personality unrestored may arrive with 0 and leaves with 3 when
  // detailed codes are on; the log records the 3.
  end_kind kind = kind_of_end(code);
  if (detailed_exit_codes && !is_personality_program() && !is_check_program()) {
    code = detailed_code(kind, code);
  }
  char text[CONSOLE_LINE_SIZE];
  describe(kind, text);
  // The log first, so that a note on its failure stands before the result line, which is
  // always the last.
  write_run_log(kind, code);
  const char* cause = key_abort_cause();
  if (cause[0] != '\0') {
    note_printf("result: %s: %s (%s)", end_word(kind), text, cause);
  } else {
    note_printf("result: %s: %s", end_word(kind), text);
  }
  // The record is spent: an end that follows in the same process (a test that runs one step
  // of the program after a whole run) starts from nothing and reads no name left behind.
  std::memset(&this_run, 0, sizeof this_run);
  // Zero is the wrong empty value for these two: the file name must be a readable string, and a
  // high address of 0 would be logged as real.
  this_run.personality_file = "";
  this_run.hex_address_high = -1;
  run_log_path[0] = '\0';
  run_log_folder[0] = '\0';
  detailed_exit_codes = false;
  give_up_ticks = 0;
  program_exit(code);
}
