// The end of every run: the kind of end, as the run's program reads its record, its result
// line, the run log's line, the exit code.
#include "run/run_end.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "build_config.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_record.h"

namespace {

// One log line: every field, paths of a few hundred bytes and the abort's cause included.
constexpr std::size_t LOG_LINE_SIZE = 4096;

// A JSON line built in fixed storage; a line that would not fit is cut and marked.
struct json_line {
  char text[LOG_LINE_SIZE];
  std::size_t length = 0;
  bool full = false;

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
    raw(length > 1 ? ",\"" : "\"");
    raw(name);
    raw("\":");
  }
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
};

void utc_text(std::int64_t seconds, char (&text)[32]) {
  std::time_t time = static_cast<std::time_t>(seconds);
  const std::tm* utc = std::gmtime(&time);
  if (utc == nullptr) {
    std::snprintf(text, sizeof text, "unknown");
    return;
  }
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
}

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

const char* eeprom_check_name(check_outcome outcome) {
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
};

const program_ends& ends_of_run() {
  return this_run.record.ends != nullptr ? *this_run.record.ends : ONE_STEP_ENDS;
}

const char* word_of(const program_ends& ends, int kind) {
  return kind >= 0 && kind < ends.kind_count ? ends.kinds[kind].word : "ended";
}

void write_run_log(const program_ends& ends, int kind, int code) {
  if (this_run.run_log_path[0] == '\0' || this_run.record.ends == nullptr) return;
  json_line line;
  char start[32];
  char end[32];
  utc_text(this_run.record.started_utc, start);
  utc_text(clock_utc_seconds(), end);
  char host[256];
  if (host_name(host, sizeof host) != 0) host[0] = '\0';
  const char* cause = key_abort_cause();

  line.raw("{");
  line.string("start", start);
  line.string("end", end);
  line.string("host", host[0] != '\0' ? host : nullptr);
  line.string("program", ends.program);
  line.string("version", RADPROG_VERSION);
  if (ends.logs_command) {
    line.string("command", this_run.record.command);
    line.string("personality_file", this_run.record.personality_file);
  }
  char port[16];
  int number = this_run.record.port_numbered ? this_run.port_index + 1 : this_run.port_index;
  std::snprintf(port, sizeof port, "COM%d", number);
  line.string("port", port);
  line.string("device", com_device(static_cast<std::int16_t>(number - 1)));
  line.number("rate", static_cast<long>(this_run.baud_rate));
  if (ends.logs_flashing) {
    line.string("hex_file", this_run.hex_file_name[0] != '\0' ? this_run.hex_file_name : nullptr);
    line.string("hex_sha256", this_run.record.hex_checked ? this_run.record.hex_sha256 : nullptr);
    line.number("hex_records", this_run.record.hex_records);
    if (this_run.record.hex_address_high >= 0) {
      line.number("hex_address_low", this_run.record.hex_address_low);
      line.number("hex_address_high", this_run.record.hex_address_high);
    }
  }
  char revision[16];
  std::snprintf(revision, sizeof revision, "%04X", this_run.record.revision);
  line.string("revision", this_run.record.radio_identified ? revision : nullptr);
  line.number("personality_size",
              this_run.record.radio_identified ? this_run.record.personality_size : 0);
  if (ends.logs_flashing) {
    line.string("personality_copy", this_run.personality_copy_path[0] != '\0'
                                        ? this_run.personality_copy_path
                                        : nullptr);
    line.string("personality_sha256",
                this_run.personality_copy_path[0] != '\0' ? this_run.record.copy_sha256 : nullptr);
    line.string("personality_copy_error",
                this_run.record.copy_error[0] != '\0' ? this_run.record.copy_error : nullptr);
    line.string("backup", phase_name(this_run.record.backup));
    line.string("flash", flash_name(this_run.record.flash));
    line.string("zero", phase_name(this_run.record.zero));
    line.string("erase", phase_name(this_run.record.erase));
    line.number("records_programmed", this_run.record.records_programmed);
    line.number("resends", this_run.record.resends);
    line.string("check", eeprom_check_name(this_run.record.eeprom_check));
  }
  line.number("restores", this_run.record.restores);
  line.string("result", word_of(ends, kind));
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
  std::int16_t appended = store_append(this_run.run_log_path, line.text, line.length, &reason);
  if (appended != STORE_OK && this_run.run_log_folder[0] != '\0' &&
      store_make_folder(this_run.run_log_folder, &reason) == STORE_OK) {
    appended = store_append(this_run.run_log_path, line.text, line.length, &reason);
  }
  if (appended != STORE_OK) note_printf("the run log was not written: %s", reason);
}

}  // namespace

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
  // The log first, so that a note on its failure stands before the result line, which is
  // always the last.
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
