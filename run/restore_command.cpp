// The restore command given at every end that leaves the personality unrestored, and the
// shell quoting that lets it be pasted as it is.
#include "run/restore_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_record.h"

namespace {

// The whole line, the program's name and its end included: the device setting and the
// copy's path quoted (a character may take four), and the words around them.
constexpr std::size_t RESTORE_LINE_SIZE =
    4 * (COM_DEVICE_CAPACITY + PERSONALITY_PATH_CAPACITY) + 256;
char restore_line[RESTORE_LINE_SIZE];

// A line built piece by piece in restore_line; false once a piece did not fit.
struct line_builder {
  std::size_t length = 0;
  bool fits = true;
  void add(const char* piece) {
    std::size_t size = std::strlen(piece);
    if (!fits || length + size >= sizeof restore_line) {
      fits = false;
      return;
    }
    std::memcpy(restore_line + length, piece, size);
    length += size;
  }
  void add_quoted(const char* text) {
    add("'");
    for (const char* c = text; *c != '\0'; ++c) {
      char single[2] = {*c, '\0'};
      add(*c == '\'' ? "'\\''" : single);
    }
    add("'");
  }
};

}  // namespace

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
  if (this_run.record.flash == FLASH_CHANGING) {
    note_printf(
        "the radio needs flashing first: its flash is erased or partly programmed, so it cannot "
        "take the personality until it runs a firmware again");
  }
  // The device the port number stood for, when a setting named it: pasted into another
  // shell, the port number alone would open the default device. The line is written whole
  // at any length the settings take: a command cut short must never be pasted.
  char setting_name[] = "RADPROG_COM1";
  setting_name[sizeof setting_name - 2] = static_cast<char>('1' + this_run.port_index);
  const char* device =
      this_run.port_index >= 0 && this_run.port_index < 4 ? setting_value(setting_name) : nullptr;
  char tail[48];
  std::snprintf(tail, sizeof tail, " -%d /%ld\n", this_run.port_index + 1,
                static_cast<long>(this_run.baud_rate));
  line_builder line;
  line.add(program_name);
  line.add(": to restore it: ");
  if (device != nullptr) {
    line.add(setting_name);
    line.add("=");
    line.add_quoted(device);
    line.add(" ");
  }
  line.add("radprog-personality restore ");
  line.add_quoted(this_run.personality_copy_path);
  line.add(tail);
  if (line.fits) note_line_write(restore_line, line.length);
}
