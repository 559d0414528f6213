// The restore command given at every end that leaves the personality unrestored, and the
// shell quoting that lets it be pasted as it is.
#include "run/restore_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_record.h"

bool quote_for_shell(const char* text, char* out, std::size_t capacity) {
  std::size_t at = 0;
  auto put = [&](const char* piece) {
    std::size_t length = std::strlen(piece);
    if (at + length >= capacity) return false;
    std::memcpy(out + at, piece, length);
    at += length;
    return true;
  };
  if (!put("'")) return false;
  for (const char* c = text; *c != '\0'; ++c) {
    char single[2] = {*c, '\0'};
    if (!put(*c == '\'' ? "'\\''" : single)) return false;
  }
  if (!put("'")) return false;
  out[at] = '\0';
  return true;
}

void note_restore_command() {
  if (this_run.personality_copy_path[0] == '\0') return;
  char quoted[PERSONALITY_PATH_CAPACITY];
  if (!quote_for_shell(this_run.personality_copy_path, quoted, sizeof quoted)) return;
  // The device the port number stood for, when a setting named it: pasted into another
  // shell, the port number alone would open the default device.
  char setting_name[] = "RADPROG_COM1";
  setting_name[sizeof setting_name - 2] = static_cast<char>('1' + this_run.port_index);
  const char* device =
      this_run.port_index >= 0 && this_run.port_index < 4 ? setting_value(setting_name) : nullptr;
  char setting[PERSONALITY_PATH_CAPACITY] = "";
  char quoted_device[PERSONALITY_PATH_CAPACITY];
  // The whole command must fit one note line: a command cut short must never be pasted.
  constexpr std::size_t ROOM = CONSOLE_LINE_SIZE - 80;
  if (device != nullptr && quote_for_shell(device, quoted_device, sizeof quoted_device) &&
      std::strlen(quoted_device) + std::strlen(quoted) + 16 < ROOM) {
    std::snprintf(setting, sizeof setting, "%s=%s ", setting_name, quoted_device);
  }
  if (this_run.record.flash == FLASH_CHANGING) {
    note_printf(
        "the radio needs flashing first: its flash is erased or partly programmed, so it cannot "
        "take the personality until it runs a firmware again");
  }
  note_printf("to restore it: %sradprog-personality restore %s -%d /%ld", setting, quoted,
              this_run.port_index + 1, static_cast<long>(this_run.baud_rate));
}
