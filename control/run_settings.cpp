// The unattended-run settings: a give-up time in whole seconds, the exit codes' style and
// the run log's file.
#include "control/run_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/personality_copy.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_record.h"

namespace {

// A day: longer than any wait a radio makes.
constexpr long GIVE_UP_MAX_SECONDS = 86400;

// Whole seconds 1..GIVE_UP_MAX_SECONDS, digits only; -1 otherwise.
long seconds_of(const char* text) {
  long value = 0;
  if (*text == '\0') return -1;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
    if (value > GIVE_UP_MAX_SECONDS) return -1;
  }
  return value >= 1 ? value : -1;
}

// An absolute path without control characters that fits the path store.
bool is_usable_path(const char* path) {
  if (path[0] != '/' || std::strlen(path) >= PERSONALITY_PATH_CAPACITY) return false;
  for (const char* c = path; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return false;
  }
  return path[std::strlen(path) - 1] != '/';
}

void say_no_default_log(const char* why) {
  note_printf("no run log is kept: %s; set RADPROG_RUN_LOG to a file, or to \"%s\"", why,
              RUN_LOG_OFF);
}

}  // namespace

bool choose_run_log(bool quiet) {
  const char* log = setting_value("RADPROG_RUN_LOG");
  if (log != nullptr) {
    if (std::strcmp(log, RUN_LOG_OFF) == 0) return true;
    if (!is_usable_path(log)) {
      if (quiet) return true;
      note_printf(
          "RADPROG_RUN_LOG%s must be the absolute path of a file, of printable characters, or "
          "\"%s\" to keep no log",
          setting_where("RADPROG_RUN_LOG"), RUN_LOG_OFF);
      return false;
    }
    std::snprintf(this_run.run_log_path, sizeof this_run.run_log_path, "%s", log);
    return true;
  }
  // The default log is beside the copies: none when saving is off, and said when no folder
  // could be named (radprog-personality goes on without one).
  if (this_run.personality_folder[0] == '\0') {
    const char* saving = setting_value("RADPROG_PERSONALITY_DIR");
    if (!quiet && (saving == nullptr || std::strcmp(saving, PERSONALITY_SAVING_OFF) != 0)) {
      say_no_default_log("RADPROG_PERSONALITY_DIR, XDG_STATE_HOME and HOME name no folder for it");
    }
    return true;
  }
  const char* separator = std::strcmp(this_run.personality_folder, "/") == 0 ? "" : "/";
  int length = std::snprintf(this_run.run_log_path, sizeof this_run.run_log_path, "%s%s%s",
                             this_run.personality_folder, separator, RUN_LOG_NAME);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof this_run.run_log_path) {
    this_run.run_log_path[0] = '\0';
    if (!quiet) say_no_default_log("its path in the folder of the copies would be too long");
    return true;
  }
  std::memcpy(this_run.run_log_folder, this_run.personality_folder, sizeof this_run.run_log_folder);
  return true;
}

void name_run_log_for_a_refusal() {
  if (this_run.run_log_path[0] != '\0') return;
  name_personality_folder();
  choose_run_log(true);
  this_run.personality_folder[0] = '\0';
}

bool choose_run_settings() {
  // run_context_start has given every one of them its default: none set.
  const char* give_up = setting_value("RADPROG_GIVE_UP");
  if (give_up != nullptr) {
    this_run.give_up_seconds = seconds_of(give_up);
    if (this_run.give_up_seconds < 0) {
      this_run.give_up_seconds = 0;
      note_printf("RADPROG_GIVE_UP%s must be a whole number of seconds from 1 to %ld",
                  setting_where("RADPROG_GIVE_UP"), GIVE_UP_MAX_SECONDS);
      return false;
    }
    // Whole ticks, rounded up: never less than the seconds asked for.
    this_run.give_up_ticks =
        (this_run.give_up_seconds * CLOCK_TICK_DENOMINATOR + CLOCK_TICK_NUMERATOR - 1) /
        CLOCK_TICK_NUMERATOR;
  }

  const char* codes = setting_value("RADPROG_EXIT_CODES");
  if (codes != nullptr) {
    if (std::strcmp(codes, "detailed") != 0) {
      note_printf("RADPROG_EXIT_CODES%s must be \"detailed\", or unset",
                  setting_where("RADPROG_EXIT_CODES"));
      return false;
    }
    this_run.detailed_exit_codes = true;
  }

  return choose_run_log(false);
}
