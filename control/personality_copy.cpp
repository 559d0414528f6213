// The verified personality kept on disk by radprog: the folder chosen at start-up from the
// settings, the copy written through the platform's store before the Vpp supply goes on,
// and the command that writes it back, given at every end that leaves it unrestored.
#include "control/personality_copy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "personality/transfer.h"
#include "personality/wake.h"
#include "platform/platform.h"
#include "run/restore_command.h"
#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_record.h"

namespace {

// A folder's path, quoted for the shell, leaves room in one line on standard error for the
// restore command around it: its words, a file name and the port and rate arguments.
constexpr std::size_t FOLDER_QUOTED_LIMIT = 360;
// Copies of the same second are told apart by "-2" ... "-99" before ".bin".
constexpr int NAMES_PER_SECOND = 99;

const char FOLDER_BELOW_STATE[] = "/radprog/personalities";
const char FOLDER_BELOW_HOME[] = "/.local/state/radprog/personalities";

// An absolute path without control characters, short enough for the restore command.
bool is_usable_folder(const char* path) {
  if (path[0] != '/') return false;
  for (const char* c = path; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return false;
  }
  char quoted[PERSONALITY_PATH_CAPACITY];
  return quote_for_shell(path, quoted, sizeof quoted) && std::strlen(quoted) <= FOLDER_QUOTED_LIMIT;
}

// Sets the folder to `base` followed by `below`, the trailing slashes of `base` dropped.
// false, with the folder left empty, when the result cannot be used.
bool set_folder(const char* base, const char* below) {
  std::size_t length = std::strlen(base);
  while (length > 1 && base[length - 1] == '/') --length;
  if (length == 1 && *below != '\0') length = 0;  // "/" followed by "/radprog/..."
  int size = std::snprintf(this_run.personality_folder, sizeof this_run.personality_folder,
                           "%.*s%s", static_cast<int>(length), base, below);
  if (size < 0 || static_cast<std::size_t>(size) >= sizeof this_run.personality_folder ||
      !is_usable_folder(this_run.personality_folder)) {
    this_run.personality_folder[0] = '\0';
    return false;
  }
  return true;
}

const char* size_label() { return this_run.personality_size == PERSONALITY_SIZE_8K ? "8k" : "6k"; }

// REVISION-SIZE-YYYYMMDDTHHMMSSZ, from the wall clock in UTC.
void copy_name_stem(char* stem, std::size_t capacity) {
  std::time_t now = static_cast<std::time_t>(clock_utc_seconds());
  const std::tm* utc = std::gmtime(&now);
  if (utc == nullptr) {
    std::snprintf(stem, capacity, "%04X-%s-unknown-time", this_run.radio_revision, size_label());
    return;
  }
  std::snprintf(stem, capacity, "%04X-%s-%04d%02d%02dT%02d%02d%02dZ", this_run.radio_revision,
                size_label(), utc->tm_year + 1900, utc->tm_mon + 1, utc->tm_mday, utc->tm_hour,
                utc->tm_min, utc->tm_sec);
}

void note_not_saved(const char* reason) {
  std::snprintf(this_run.record.copy_error, sizeof this_run.record.copy_error, "%s", reason);
  note_printf("the personality was not saved on disk: %s", reason);
}

}  // namespace

bool choose_personality_folder() {
  this_run.personality_folder[0] = '\0';
  this_run.personality_copy_path[0] = '\0';

  const char* setting = setting_value("RADPROG_PERSONALITY_DIR");
  if (setting != nullptr) {
    if (std::strcmp(setting, PERSONALITY_SAVING_OFF) == 0) return true;
    if (!set_folder(setting, "")) {
      note_printf(
          "RADPROG_PERSONALITY_DIR%s must be an absolute path of at most a few hundred "
          "printable characters, or \"%s\" to keep no copy",
          setting_where("RADPROG_PERSONALITY_DIR"), PERSONALITY_SAVING_OFF);
      return false;
    }
    const char* reason = "";
    if (store_make_folder(this_run.personality_folder, &reason) != STORE_OK) {
      note_printf("RADPROG_PERSONALITY_DIR%s: %s", setting_where("RADPROG_PERSONALITY_DIR"),
                  reason);
      this_run.personality_folder[0] = '\0';
      return false;
    }
    return true;
  }

  // The XDG base directories ignore a relative path.
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const char* reason = nullptr;
  if (state != nullptr && state[0] == '/') {
    if (!set_folder(state, FOLDER_BELOW_STATE))
      reason = "XDG_STATE_HOME names no folder that can be used";
  } else if (home != nullptr && home[0] == '/') {
    if (!set_folder(home, FOLDER_BELOW_HOME)) reason = "HOME names no folder that can be used";
  } else {
    reason = "neither XDG_STATE_HOME nor HOME names a folder";
  }
  // The folder is made now, so that a run that could keep no copy ends before the port
  // opens.
  if (reason == nullptr && store_make_folder(this_run.personality_folder, &reason) == STORE_OK)
    return true;
  this_run.personality_folder[0] = '\0';
  note_printf("the personality could not be saved on disk: %s", reason);
  note_printf(
      "set RADPROG_PERSONALITY_DIR to a folder of your own, or to \"%s\" to flash "
      "without a copy",
      PERSONALITY_SAVING_OFF);
  return false;
}

bool name_personality_folder() {
  this_run.personality_folder[0] = '\0';
  const char* setting = setting_value("RADPROG_PERSONALITY_DIR");
  if (setting != nullptr) {
    return std::strcmp(setting, PERSONALITY_SAVING_OFF) != 0 && set_folder(setting, "");
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state != nullptr && state[0] == '/') return set_folder(state, FOLDER_BELOW_STATE);
  if (home != nullptr && home[0] == '/') return set_folder(home, FOLDER_BELOW_HOME);
  return false;
}

bool copy_personality_to_disk() {
  if (this_run.personality_folder[0] == '\0') return true;  // saving is off
  const char* reason = "";
  if (store_make_folder(this_run.personality_folder, &reason) != STORE_OK) {
    note_not_saved(reason);
    return false;
  }
  char stem[64];
  copy_name_stem(stem, sizeof stem);
  char path[PERSONALITY_PATH_CAPACITY];
  const char* separator = std::strcmp(this_run.personality_folder, "/") == 0 ? "" : "/";
  for (int name = 1; name <= NAMES_PER_SECOND; ++name) {
    char suffix[8] = "";
    if (name > 1) std::snprintf(suffix, sizeof suffix, "-%d", name);
    int length = std::snprintf(path, sizeof path, "%s%s%s%s.bin", this_run.personality_folder,
                               separator, stem, suffix);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) break;
    std::int16_t saved =
        store_save(path, this_run.personality_buffer,
                   static_cast<std::size_t>(this_run.personality_size), 0, &reason);
    if (saved == STORE_EXISTS) continue;
    if (saved != STORE_OK) {
      note_not_saved(reason);
      return false;
    }
    std::memcpy(this_run.personality_copy_path, path, sizeof path);
    sha256_state digest;
    sha256_start(digest);
    sha256_add(digest, this_run.personality_buffer,
               static_cast<std::size_t>(this_run.personality_size));
    sha256_finish(digest, this_run.record.copy_sha256);
    exit_at_once_update();
    note_printf("the personality is saved in %s", this_run.personality_copy_path);
    return true;
  }
  note_not_saved("every name for this second is taken");
  return false;
}
