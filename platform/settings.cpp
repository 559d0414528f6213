// The settings' three places and the configuration files' format, the same for every
// platform: the platform gives a file's text, this layer reads it line by line into fixed
// storage and answers each setting from the environment, the user's file or the system's.
#include "platform/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace {

// A setting as one file gives it.
struct file_setting {
  // While this is false, `line` and `value` mean nothing; load_file clears it for a whole file
  // when one line is bad.
  bool set;
  int line;
  char value[SETTING_VALUE_CAPACITY];
};

// `settings` runs parallel to SETTING_NAMES, so an index from setting_index fits both.
struct loaded_file {
  char path[SETTING_VALUE_CAPACITY];
  file_setting settings[SETTING_COUNT];
};

// Indexed by file number; a higher number wins, because the lookups walk down from the last.
loaded_file files[SETTINGS_FILE_COUNT];
// Shared by both files in turn, so nothing may point into it after load_file returns.
char file_text[SETTINGS_FILE_CAPACITY];
char origin_text[SETTING_VALUE_CAPACITY + 32];

// `name` need not end in a zero, so the length is compared first; that also keeps "RADPROG_COM"
// from matching RADPROG_COM1. The match is case-sensitive.
int setting_index(const char* name, std::size_t length) {
  for (int i = 0; i < SETTING_COUNT; ++i) {
    if (std::strlen(SETTING_NAMES[i]) == length &&
        std::strncmp(SETTING_NAMES[i], name, length) == 0) {
      return i;
    }
  }
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_control(char c) {
  // Without the cast, bytes above 0x7F would be negative where char is signed and be taken for
  // control characters.
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// One line of file `which` (number `number`, its line end gone): a comment, a blank line or
// a setting. false after saying what is wrong with it.
bool read_line(loaded_file& file, int number, const char* line, std::size_t length) {
  std::size_t at = 0;
  while (at < length && is_blank(line[at])) ++at;
  // This comes before the control character check, so a comment may hold such bytes.
  if (at == length || line[at] == '#') return true;
  for (std::size_t i = at; i < length; ++i) {
    if (is_control(line[i]) && !is_blank(line[i])) {
      note_printf("%s line %d: holds a control character", file.path, number);
      return false;
    }
  }
  // The first '=' splits the line, so a value may itself contain '='.
  const char* equals = static_cast<const char*>(std::memchr(line + at, '=', length - at));
  if (equals == nullptr) {
    note_printf("%s line %d: not a setting: NAME=value expected", file.path, number);
    return false;
  }
  std::size_t name_end = static_cast<std::size_t>(equals - line);
  while (name_end > at && is_blank(line[name_end - 1])) --name_end;
  const std::size_t name_length = name_end - at;
  const int index = setting_index(line + at, name_length);
  if (index < 0) {
    char name[64];
    // Cut to 40 bytes, the name still fits `prefixed` with RADPROG_ before it: 8 + 40 + 1 = 49 of
    // 80.
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(name_length < 40 ? name_length : 40),
                  line + at);
    char prefixed[80];
    std::snprintf(prefixed, sizeof prefixed, "RADPROG_%s", name);
    // Catches a name without its prefix: COM1 gets a message naming RADPROG_COM1.
    if (setting_index(prefixed, std::strlen(prefixed)) >= 0) {
      note_printf("%s line %d: %s is not a setting: its name is %s", file.path, number, name,
                  prefixed);
    } else {
      note_printf("%s line %d: \"%s\" is not a setting radprog reads", file.path, number, name);
    }
    return false;
  }
  file_setting& setting = file.settings[index];
  // Looks at this file only; the same name in the other file is an override.
  if (setting.set) {
    note_printf("%s line %d: %s is set already, on line %d", file.path, number,
                SETTING_NAMES[index], setting.line);
    return false;
  }
  std::size_t value_start = static_cast<std::size_t>(equals - line) + 1;
  std::size_t value_end = length;
  while (value_start < value_end && is_blank(line[value_start])) ++value_start;
  while (value_end > value_start && is_blank(line[value_end - 1])) --value_end;
  // The length test keeps a lone quote from counting as both ends. A value of "" becomes empty but
  // still counts as set.
  if (value_end - value_start >= 2 && line[value_start] == '"' && line[value_end - 1] == '"') {
    ++value_start;
    --value_end;
  }
  // One byte is kept for the ending zero, so 1023 bytes is the longest value.
  if (value_end - value_start >= sizeof setting.value) {
    note_printf("%s line %d: the value of %s is longer than %zu bytes", file.path, number,
                SETTING_NAMES[index], sizeof setting.value - 1);
    return false;
  }
  std::memcpy(setting.value, line + value_start, value_end - value_start);
  setting.value[value_end - value_start] = '\0';
  setting.set = true;
  setting.line = number;
  return true;
}

// Reads file `which`; false after saying what is wrong (every bad line is named).
bool load_file(std::int16_t which) {
  loaded_file& file = files[which];
  // The copy serves messages and setting_origin; the reading itself goes by `which`.
  std::snprintf(file.path, sizeof file.path, "%s", settings_file_path(which));
  if (file.path[0] == '\0') return true;
  std::size_t length = 0;
  const char* reason = "";
  const std::int16_t read =
      settings_file_read(which, file_text, sizeof file_text, &length, &reason);
  if (read == SETTINGS_FILE_MISSING) return true;
  if (read != SETTINGS_FILE_READ) {
    note_printf("%s: cannot be read: %s", file.path, reason);
    return false;
  }
  bool sound = true;
  int number = 0;
  // A last line without a line end still counts: for "A\nB" the starts are 0 and 2, and the second
  // line ends at `length`.
  for (std::size_t start = 0; start < length;) {
    const char* end =
        static_cast<const char*>(std::memchr(file_text + start, '\n', length - start));
    std::size_t line_end = end != nullptr ? static_cast<std::size_t>(end - file_text) : length;
    std::size_t next = end != nullptr ? line_end + 1 : length;
    // A file written on DOS ends its lines with CR LF.
    if (line_end > start && file_text[line_end - 1] == '\r') --line_end;
    ++number;
    // read_line stands left of && so that it still runs after a bad line and later ones get
    // reported too.
    sound = read_line(file, number, file_text + start, line_end - start) && sound;
    start = next;
  }
  if (!sound) {
    // One bad line drops the whole file, so no setting comes from a half-accepted one.
    for (file_setting& setting : file.settings) setting.set = false;
  }
  return sound;
}

int known_index(const char* name) { return setting_index(name, std::strlen(name)); }

}  // namespace

bool settings_load() {
  // Clearing first lets a second load run without reporting every name as set already; it also
  // ends the life of texts setting_value gave out.
  for (loaded_file& file : files) file = loaded_file{};
  bool sound = true;
  for (std::int16_t which = 0; which < SETTINGS_FILE_COUNT; ++which) {
    sound = load_file(which) && sound;
  }
  return sound;
}

const char* setting_value(const char* name) {
  const int index = known_index(name);
  if (index < 0) return nullptr;
  const char* environment = std::getenv(SETTING_NAMES[index]);
  // An environment variable that is set but empty still wins over the files.
  if (environment != nullptr) return environment;
  for (int which = SETTINGS_FILE_COUNT - 1; which >= 0; --which) {
    if (files[which].settings[index].set) return files[which].settings[index].value;
  }
  return nullptr;
}

const char* setting_origin(const char* name) {
  const int index = known_index(name);
  origin_text[0] = '\0';
  if (index < 0) return origin_text;
  if (std::getenv(SETTING_NAMES[index]) != nullptr) return "the environment";
  for (int which = SETTINGS_FILE_COUNT - 1; which >= 0; --which) {
    const file_setting& setting = files[which].settings[index];
    if (!setting.set) continue;
    // The path is cut so that the line number always fits: 1000 + 6 + 10 digits + 1 is below 1056.
    std::snprintf(origin_text, sizeof origin_text, "%.1000s line %d", files[which].path,
                  setting.line);
    break;
  }
  return origin_text;
}

const char* setting_where(const char* name) {
  // A buffer of its own, since `origin` points into origin_text; the wrapping adds 6 characters.
  static char where[sizeof origin_text + 8];
  const int index = known_index(name);
  where[0] = '\0';
  // The environment is ruled out here because setting_origin would answer with a text that is not
  // a file's.
  if (index < 0 || std::getenv(SETTING_NAMES[index]) != nullptr) return where;
  const char* origin = setting_origin(name);
  if (origin[0] != '\0') std::snprintf(where, sizeof where, " (in %s)", origin);
  return where;
}
