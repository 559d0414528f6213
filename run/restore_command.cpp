// The restore command given at every end that leaves the personality unrestored, and the
// shell quoting that lets it be pasted as it is.
#include "run/restore_command.h"

#include <cstring>

#include "platform/platform.h"
#include "run/run_state.h"

char personality_copy_path[PERSONALITY_PATH_CAPACITY];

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
  if (personality_copy_path[0] == '\0') return;
  char quoted[PERSONALITY_PATH_CAPACITY];
  if (!quote_for_shell(personality_copy_path, quoted, sizeof quoted)) return;
  note_printf("to restore it: radprog-personality restore %s -%d /%ld", quoted, port_index + 1,
              static_cast<long>(baud_rate));
}
