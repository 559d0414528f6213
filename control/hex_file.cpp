// The HEX file in text mode, as the program reads it: byte by byte through stdio, with a
// carriage return before a line feed dropped and the first Ctrl-Z taken as the end.
#include "control/hex_file.h"

std::FILE* hex_file = nullptr;

namespace {
constexpr int CARRIAGE_RETURN = 0x0D;
constexpr int LINE_FEED = 0x0A;
constexpr int CONTROL_Z = 0x1A;

int at_end = 0;
}  // namespace

int hex_file_open(const char* name) {
  hex_file = std::fopen(name, "rb");
  at_end = 0;
  return hex_file != nullptr;
}

int hex_file_read() {
  if (at_end) return HEX_FILE_END;
  int c = std::fgetc(hex_file);
  if (c == CARRIAGE_RETURN) {
    int next = std::fgetc(hex_file);
    if (next == LINE_FEED) {
      c = LINE_FEED;
    } else if (next != EOF) {
      std::ungetc(next, hex_file);
    }
  }
  // A read error ends the file as its end would: the reader then reports a format error.
  if (c == EOF || c == CONTROL_Z) {
    at_end = 1;
    return HEX_FILE_END;
  }
  return c;
}

int hex_file_at_end() { return at_end; }

void hex_file_rewind() {
  std::rewind(hex_file);
  at_end = 0;
}

void hex_file_close() {
  if (hex_file != nullptr) std::fclose(hex_file);
  hex_file = nullptr;
  at_end = 0;
}
