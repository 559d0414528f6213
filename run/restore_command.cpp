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

char restore_lines[RESTORE_LINES_SIZE];

// Lines built piece by piece in `out`; false once a piece did not fit.
struct line_builder {
  char* out;
  std::size_t capacity;
  std::size_t length = 0;
  bool fits = true;
  void add(const char* piece) {
    std::size_t size = std::strlen(piece);
    if (!fits || length + size >= capacity) {
      fits = false;
      return;
    }
    std::memcpy(out + length, piece, size);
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

std::size_t restore_command_lines(char* out, std::size_t capacity) {
  if (this_run.personality_copy_path[0] == '\0') return 0;
  line_builder lines{out, capacity};
  if (this_run.record.flash == FLASH_CHANGING) {
    lines.add(program_name);
    lines.add(
        ": the radio needs flashing first: its flash is erased or partly programmed, so it "
        "cannot take the personality until it runs a firmware again\n");
  }
  // The device the port number stood for, when a setting named it: pasted into another
  // shell, the port number alone would open the default device. The line is whole at any
  // length the settings take: a command cut short must never be pasted.
  char setting_name[] = "RADPROG_COM1";
  setting_name[sizeof setting_name - 2] = static_cast<char>('1' + this_run.port_index);
  const char* device =
      this_run.port_index >= 0 && this_run.port_index < 4 ? setting_value(setting_name) : nullptr;
  char tail[48];
  std::snprintf(tail, sizeof tail, " -%d /%ld\n", this_run.port_index + 1,
                static_cast<long>(this_run.baud_rate));
  lines.add(program_name);
  lines.add(": to restore it: ");
  if (device != nullptr) {
    lines.add(setting_name);
    lines.add("=");
    lines.add_quoted(device);
    lines.add(" ");
  }
  lines.add("radprog-personality restore ");
  lines.add_quoted(this_run.personality_copy_path);
  lines.add(tail);
  return lines.fits ? lines.length : 0;
}

void note_restore_command() {
  std::size_t length = restore_command_lines(restore_lines, sizeof restore_lines);
  if (length > 0) note_line_write(restore_lines, length);
}
