// The settings: the named values a user gives radprog (RADPROG_COM1 ... RADPROG_TRACE), in
// the environment or in a configuration file, the system's (/etc/radprog.conf) or the
// user's ($XDG_CONFIG_HOME/radprog/radprog.conf). The environment overrides the user's
// file, which overrides the system's.
//
// What a caller may rely on: a configuration file is outside input, read and never
// executed or expanded. Its lines are `NAME=value` with a setting's own name, blank lines
// and whole-line `#` comments; the value is the rest of the line, blanks around it dropped,
// spaces inside it kept, and one pair of double quotes around it taken off (to keep blanks
// at its ends). settings_load reads both files once, before any port opens; a line that is
// not a setting, a name given twice in one file, a control character or a file that cannot
// be read is reported on standard error with the file and the line, and the load fails.
// The platform gives the files' text (settings_file_read); reading, checking and the order
// of the three places are this layer's, the same on every platform.
#ifndef RADPROG_PLATFORM_SETTINGS_H
#define RADPROG_PLATFORM_SETTINGS_H

#include <cstddef>
#include <cstdint>

// Every setting radprog and its companions read.
constexpr int SETTING_COUNT = 13;
constexpr const char* SETTING_NAMES[SETTING_COUNT] = {
    "RADPROG_COM1",    "RADPROG_COM2",        "RADPROG_COM3",
    "RADPROG_COM4",    "RADPROG_ACCESS_CODE", "RADPROG_PERSONALITY_DIR",
    "RADPROG_RUN_LOG", "RADPROG_GIVE_UP",     "RADPROG_EXIT_CODES",
    "RADPROG_TRACE",   "RADPROG_TLS_CA",      "RADPROG_TLS_CERT",
    "RADPROG_TLS_KEY"};

// The configuration files, in the order they are read.
constexpr std::int16_t SETTINGS_SYSTEM_FILE = 0;
constexpr std::int16_t SETTINGS_USER_FILE = 1;
constexpr int SETTINGS_FILE_COUNT = 2;

// Results of settings_file_read.
constexpr std::int16_t SETTINGS_FILE_READ = 0;
constexpr std::int16_t SETTINGS_FILE_MISSING = 1;  // nothing there: no settings, no error
constexpr std::int16_t SETTINGS_FILE_FAILED = -1;  // there, but not read: *reason says why

// A configuration file holds at most this many bytes, a value this many less one.
constexpr std::size_t SETTINGS_FILE_CAPACITY = 16384;
constexpr std::size_t SETTING_VALUE_CAPACITY = 1024;

// What each platform gives for the settings.
class PlatformSettings {
 public:
  // The path of configuration file `which` (SETTINGS_SYSTEM_FILE or SETTINGS_USER_FILE),
  // "" when none can be named (no home folder). The text belongs to the platform.
  virtual const char* settings_file_path(std::int16_t which) = 0;
  // The whole text of file `which` into `text` (at most `capacity` bytes), *length its
  // size. SETTINGS_FILE_READ; SETTINGS_FILE_MISSING when nothing is at its path;
  // SETTINGS_FILE_FAILED, with *reason a text the platform owns, when something is there
  // that cannot be read whole (a folder, no permission, larger than `capacity`).
  virtual std::int16_t settings_file_read(std::int16_t which, char* text, std::size_t capacity,
                                          std::size_t* length, const char** reason) = 0;

 protected:
  ~PlatformSettings() = default;
};

// Reads both configuration files (each program entry calls it before it reads a setting).
// true when both are missing or sound; false, after one line on standard error naming the
// file and the line of each fault, when not.
bool settings_load();
// The value of setting `name` (one of SETTING_NAMES): the environment's, else the user's
// file's, else the system file's; nullptr when none gives it. The text stays valid until
// the next settings_load.
const char* setting_value(const char* name);
// Where that value came from: "the environment", or "FILE line N"; "" when unset. The text
// belongs to this layer until the next call.
const char* setting_origin(const char* name);
// For a message about a setting's value: " (in FILE line N)" when a file gave it, "" when
// the environment did or none. The text belongs to this layer until the next call.
const char* setting_where(const char* name);
// The path of configuration file `which`, as settings_file_path gives it.
const char* settings_file_path(std::int16_t which);
// The text of configuration file `which`, as settings_file_read gives it.
std::int16_t settings_file_read(std::int16_t which, char* text, std::size_t capacity,
                                std::size_t* length, const char** reason);

#endif
