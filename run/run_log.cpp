// The run log's line: the fields gathered first into a table, their lengths in the line
// measured, the longest values shortened to one length until the line fits, then written.
// Gathered first, because a value that does not fit must not push out the fields after it.
#include "run/run_log.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "build_config.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "run/run_context.h"
#include "run/run_record.h"

namespace {

constexpr int MAX_FIELDS = 64;  // every field of a program, and a NAME_hex beside each text
constexpr std::size_t FIELD_NAME_SIZE = 40;
constexpr std::size_t WHOLE = SIZE_MAX;  // a value's room when it is not shortened

enum field_kind { FIELD_TEXT, FIELD_HEX, FIELD_NUMBER, FIELD_NULL };

struct log_field {
  char name[FIELD_NAME_SIZE];
  field_kind kind;
  const char* text;   // FIELD_TEXT, FIELD_HEX: the value's bytes, zero-terminated
  long number;        // FIELD_NUMBER
  std::size_t whole;  // FIELD_TEXT, FIELD_HEX: the value's length in the line, quotes left out
};

struct log_fields {
  log_field field[MAX_FIELDS];
  int count;
};

// The length of the valid UTF-8 character at `s` (1-4), or 0 when no valid character starts
// there: an overlong form, a surrogate, a code point past U+10FFFF, a lone continuation
// byte, or a sequence cut short (the zero byte that ends the text is no continuation byte).
std::size_t utf8_character(const unsigned char* s) {
  auto continuation = [](unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; };
  const unsigned char lead = s[0];
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(s[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
    return s[1] >= low && s[1] <= high && continuation(s[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong form
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return s[1] >= low && s[1] <= high && continuation(s[2]) && continuation(s[3]) ? 4 : 0;
  }
  return 0;
}

bool is_utf8(const char* text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != '\0') {
    std::size_t length = utf8_character(s);
    if (length == 0) return false;
    s += length;
  }
  return true;
}

// One step of a text's JSON form: how many of the text's bytes it takes (`from`) and how
// many it writes (`to`), and, when `out` is given, writes them.
void text_step(const unsigned char* s, std::size_t* from, std::size_t* to, char* out) {
  static const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
  const unsigned char byte = *s;
  if (byte == '"' || byte == '\\') {
    *from = 1;
    *to = 2;
    if (out != nullptr) {
      out[0] = '\\';
      out[1] = static_cast<char>(byte);
    }
    return;
  }
  if (byte < 0x20 || byte == 0x7F) {
    *from = 1;
    *to = 6;
    if (out != nullptr) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      std::memcpy(out, escape, 6);
    }
    return;
  }
  std::size_t length = utf8_character(s);
  *from = length != 0 ? length : 1;
  *to = length != 0 ? length : 3;
  if (out != nullptr)
    std::memcpy(out, length != 0 ? reinterpret_cast<const char*>(s) : REPLACEMENT, *to);
}

// The length of `field`'s value in the line within `room` bytes (quotes left out): whole
// characters (or a byte's two digits) only. With `out`, writes it there.
std::size_t value_within(const log_field& field, std::size_t room, char* out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(field.text);
  std::size_t written = 0;
  if (field.kind == FIELD_HEX) {
    static const char DIGITS[] = "0123456789abcdef";
    for (; *s != '\0' && written + 2 <= room; ++s, written += 2) {
      if (out != nullptr) {
        out[written] = DIGITS[*s >> 4];
        out[written + 1] = DIGITS[*s & 0x0F];
      }
    }
    return written;
  }
  while (*s != '\0') {
    std::size_t from = 0;
    std::size_t to = 0;
    text_step(s, &from, &to, nullptr);
    if (written + to > room) break;
    if (out != nullptr) text_step(s, &from, &to, out + written);
    written += to;
    s += from;
  }
  return written;
}

bool is_shortenable(const log_field& field) {
  return field.kind == FIELD_TEXT || field.kind == FIELD_HEX;
}

log_field& add_field(log_fields& fields, const char* name, field_kind kind) {
  log_field& field = fields.field[fields.count < MAX_FIELDS - 1 ? fields.count++ : fields.count];
  std::snprintf(field.name, sizeof field.name, "%s", name);
  field.kind = kind;
  field.text = "";
  field.number = 0;
  field.whole = 0;
  return field;
}

// A text field, null when `value` is; a value that is not UTF-8 gets its NAME_hex beside it.
void add_text(log_fields& fields, const char* name, const char* value) {
  if (value == nullptr) {
    add_field(fields, name, FIELD_NULL);
    return;
  }
  log_field& field = add_field(fields, name, FIELD_TEXT);
  field.text = value;
  field.whole = value_within(field, WHOLE, nullptr);
  if (is_utf8(value)) return;
  char hex_name[FIELD_NAME_SIZE];
  std::snprintf(hex_name, sizeof hex_name, "%s_hex", name);
  log_field& hex = add_field(fields, hex_name, FIELD_HEX);
  hex.text = value;
  hex.whole = value_within(hex, WHOLE, nullptr);
}

void add_number(log_fields& fields, const char* name, long value) {
  add_field(fields, name, FIELD_NUMBER).number = value;
}

std::size_t digits_of(long value, char (&digits)[24]) {
  int length = std::snprintf(digits, sizeof digits, "%ld", value);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// The line's length when no value is longer than `room` ("{", every ,"name":value, the cut
// list, "}\n").
std::size_t line_length(const log_fields& fields, std::size_t room) {
  std::size_t length = 3;
  std::size_t cut_list = 0;
  for (int i = 0; i < fields.count; ++i) {
    const log_field& field = fields.field[i];
    length += (i > 0 ? 1 : 0) + std::strlen(field.name) + 3;
    char digits[24];
    switch (field.kind) {
      case FIELD_NULL:
        length += 4;
        break;
      case FIELD_NUMBER:
        length += digits_of(field.number, digits);
        break;
      case FIELD_TEXT:
      case FIELD_HEX:
        length += 2 + (field.whole <= room ? field.whole : value_within(field, room, nullptr));
        if (field.whole > room) cut_list += (cut_list > 0 ? 1 : 0) + std::strlen(field.name) + 2;
        break;
    }
  }
  return cut_list > 0 ? length + 9 + cut_list : length;  // ,"cut":[...]
}

// The largest room for a value that lets the line fit: the whole values when they do.
std::size_t room_for_values(const log_fields& fields) {
  std::size_t longest = 0;
  for (int i = 0; i < fields.count; ++i) {
    if (is_shortenable(fields.field[i]) && fields.field[i].whole > longest) {
      longest = fields.field[i].whole;
    }
  }
  if (line_length(fields, longest) <= RUN_LOG_LINE_SIZE) return longest;
  std::size_t fits = 0;  // the names and the numbers alone are far shorter than a line
  std::size_t too_long = longest;
  while (too_long - fits > 1) {
    std::size_t middle = fits + (too_long - fits) / 2;
    if (line_length(fields, middle) <= RUN_LOG_LINE_SIZE) {
      fits = middle;
    } else {
      too_long = middle;
    }
  }
  return fits;
}

struct line_writer {
  char* text;
  std::size_t length;

  void put(const char* piece, std::size_t size) {
    if (length >= RUN_LOG_LINE_SIZE) return;  // never overrun
    if (size > RUN_LOG_LINE_SIZE - length) size = RUN_LOG_LINE_SIZE - length;
    std::memcpy(text + length, piece, size);
    length += size;
  }
  void put(const char* piece) { put(piece, std::strlen(piece)); }
};

std::size_t write_fields(const log_fields& fields, char* text) {
  const std::size_t room = room_for_values(fields);
  line_writer line = {text, 0};
  line.put("{");
  bool any_cut = false;
  for (int i = 0; i < fields.count; ++i) {
    const log_field& field = fields.field[i];
    line.put(i > 0 ? ",\"" : "\"");
    line.put(field.name);
    line.put("\":");
    char digits[24];
    switch (field.kind) {
      case FIELD_NULL:
        line.put("null");
        break;
      case FIELD_NUMBER:
        line.put(digits, digits_of(field.number, digits));
        break;
      case FIELD_TEXT:
      case FIELD_HEX: {
        line.put("\"");
        std::size_t size = field.whole <= room ? field.whole : value_within(field, room, nullptr);
        if (line.length + size + 1 <= RUN_LOG_LINE_SIZE) {
          value_within(field, size, text + line.length);
          line.length += size;
        }
        line.put("\"");
        any_cut |= field.whole > room;
        break;
      }
    }
  }
  if (any_cut) {
    line.put(",\"cut\":[");
    bool first = true;
    for (int i = 0; i < fields.count; ++i) {
      const log_field& field = fields.field[i];
      if (!is_shortenable(field) || field.whole <= room) continue;
      line.put(first ? "\"" : ",\"");
      line.put(field.name);
      line.put("\"");
      first = false;
    }
    line.put("]");
  }
  line.put("}\n");
  return line.length;
}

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

}  // namespace

namespace {

// The line with `cause` (empty: null) as the abort's cause.
std::size_t line_with_cause(const program_ends& ends, const char* result, int code,
                            const char* cause, char (&line)[RUN_LOG_LINE_SIZE]) {
  const run_record& record = this_run.record;
  // The texts the fields point at live here until the line is written.
  char start[32];
  char end[32];
  utc_text(record.started_utc, start);
  utc_text(clock_utc_seconds(), end);
  char host[256];
  if (host_name(host, sizeof host) != 0) host[0] = '\0';
  char port[16];
  int number = record.port_numbered ? this_run.port_index + 1 : this_run.port_index;
  std::snprintf(port, sizeof port, "COM%d", number);
  char revision[16];
  std::snprintf(revision, sizeof revision, "%04X", record.revision);

  static log_fields fields;
  fields.count = 0;
  add_text(fields, "start", start);
  add_text(fields, "end", end);
  add_text(fields, "host", host[0] != '\0' ? host : nullptr);
  add_text(fields, "program", ends.program);
  add_text(fields, "version", RADPROG_VERSION);
  if (ends.logs_command) {
    add_text(fields, "command", record.command);
    add_text(fields, "personality_file", record.personality_file);
  }
  add_text(fields, "port", port);
  add_text(fields, "device", com_device(static_cast<std::int16_t>(number - 1)));
  add_number(fields, "rate", static_cast<long>(this_run.baud_rate));
  if (ends.logs_flashing) {
    add_text(fields, "hex_file",
             this_run.hex_file_name[0] != '\0' ? this_run.hex_file_name : nullptr);
    add_text(fields, "hex_sha256", record.hex_checked ? record.hex_sha256 : nullptr);
    add_number(fields, "hex_records", record.hex_records);
    if (record.hex_address_high >= 0) {
      add_number(fields, "hex_address_low", record.hex_address_low);
      add_number(fields, "hex_address_high", record.hex_address_high);
    }
  }
  add_text(fields, "revision", record.radio_identified ? revision : nullptr);
  add_number(fields, "personality_size", record.radio_identified ? record.personality_size : 0);
  if (ends.logs_flashing) {
    const bool copied = this_run.personality_copy_path[0] != '\0';
    add_text(fields, "personality_copy", copied ? this_run.personality_copy_path : nullptr);
    add_text(fields, "personality_sha256", copied ? record.copy_sha256 : nullptr);
    add_text(fields, "personality_copy_error",
             record.copy_error[0] != '\0' ? record.copy_error : nullptr);
    add_text(fields, "backup", phase_name(record.backup));
    add_text(fields, "flash", flash_name(record.flash));
    add_text(fields, "zero", phase_name(record.zero));
    add_text(fields, "erase", phase_name(record.erase));
    add_number(fields, "records_programmed", record.records_programmed);
    add_number(fields, "resends", record.resends);
    add_text(fields, "check", eeprom_check_name(record.eeprom_check));
  }
  add_number(fields, "restores", record.restores);
  add_text(fields, "result", result);
  add_number(fields, "exit_code", code);
  add_text(fields, "abort_cause", cause[0] != '\0' ? cause : nullptr);
  // Each setting that is set, and where it came from: "RADPROG_COM1 from FILE line 2;
  // RADPROG_GIVE_UP from the environment".
  static char settings[SETTING_COUNT * (SETTING_VALUE_CAPACITY + 64)];
  std::size_t at = 0;
  settings[0] = '\0';
  for (const char* name : SETTING_NAMES) {
    const char* origin = setting_origin(name);
    if (origin[0] == '\0') continue;
    int wrote = std::snprintf(settings + at, sizeof settings - at, "%s%s from %s",
                              at == 0 ? "" : "; ", name, origin);
    if (wrote > 0) at += static_cast<std::size_t>(wrote);
    if (at >= sizeof settings) at = sizeof settings - 1;
  }
  add_text(fields, "settings", at > 0 ? settings : nullptr);
  return write_fields(fields, line);
}

// Where the value of the field `name` starts in `line` (past its quote for a text), or
// `length` when it is not there. A quote inside a value is always escaped, so ,"name": is
// found only where the field is.
std::size_t value_at(const char* line, std::size_t length, const char* name, bool text) {
  char key[FIELD_NAME_SIZE + 8];
  const int key_length = std::snprintf(key, sizeof key, ",\"%s\":%s", name, text ? "\"" : "");
  if (key_length <= 0) return length;
  const std::size_t size = static_cast<std::size_t>(key_length);
  for (std::size_t at = 0; at + size <= length; ++at) {
    if (std::memcmp(line + at, key, size) == 0) return at + size;
  }
  return length;
}

}  // namespace

std::size_t run_log_line(const program_ends& ends, const char* result, int code,
                         char (&line)[RUN_LOG_LINE_SIZE]) {
  return line_with_cause(ends, result, code, key_abort_cause(), line);
}

bool run_log_line_at_once(const program_ends& ends, const char* result,
                          char (&line)[RUN_LOG_LINE_SIZE], exit_at_once_line* marks) {
  char room[EXIT_AT_ONCE_CAUSE_ROOM + 1];
  std::memset(room, '-', EXIT_AT_ONCE_CAUSE_ROOM);
  room[EXIT_AT_ONCE_CAUSE_ROOM] = '\0';
  const std::size_t length = line_with_cause(ends, result, EXIT_AT_ONCE_CODE_MARK, room, line);
  const std::size_t code_at = value_at(line, length, "exit_code", false);
  const std::size_t end_at = value_at(line, length, "end", true);
  const std::size_t cause_at = value_at(line, length, "abort_cause", true);
  if (code_at + 3 > length || cause_at >= length) return false;
  // The room as the line holds it: shortened too when the line's values did not fit.
  std::size_t cause_room = 0;
  while (cause_at + cause_room < length && line[cause_at + cause_room] == '-') ++cause_room;
  *marks = exit_at_once_line{line, length, code_at,
                             end_at + 20 < length && line[end_at + 20] == '"' ? end_at : length,
                             cause_at, cause_room};
  return true;
}

void run_log_append(const char* line, std::size_t length) {
  // The default log's folder is made when a first append finds it missing.
  const char* reason = "";
  std::int16_t appended = store_append(this_run.run_log_path, line, length, &reason);
  if (appended != STORE_OK && this_run.run_log_folder[0] != '\0' &&
      store_make_folder(this_run.run_log_folder, &reason) == STORE_OK) {
    appended = store_append(this_run.run_log_path, line, length, &reason);
  }
  if (appended != STORE_OK) note_printf("the run log was not written: %s", reason);
}
