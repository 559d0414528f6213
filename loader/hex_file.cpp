// The HEX file in text mode, as the program reads it: byte by byte through stdio, with a
// carriage return before a line feed dropped and the first Ctrl-Z taken as the end. A name
// that opens but reads with an error (a directory) and a text without end are told apart
// from a file's end, by the C library's own indicators and a count.
#include "loader/hex_file.h"

#include <cerrno>

#include "run/run_context.h"

namespace {
constexpr int CARRIAGE_RETURN = 0x0D;
constexpr int LINE_FEED = 0x0A;
constexpr int CONTROL_Z = 0x1A;

int at_end = 0;
hex_file_ending end_cause = HEX_FILE_AT_END;
int read_errno = 0;
std::int32_t characters_read = 0;

// One byte from the stream, counted; EOF at the end, on an error or past the limit.
int next_byte() {
  if (characters_read >= HEX_FILE_TEXT_LIMIT) {
    end_cause = HEX_FILE_TOO_LONG;
    return EOF;
  }
  errno = 0;
  int c = std::fgetc(this_run.hex_file);
  if (c == EOF) {
    if (std::ferror(this_run.hex_file)) {
      end_cause = HEX_FILE_READ_ERROR;
      read_errno = errno;
    }
    return EOF;
  }
  ++characters_read;
  return c;
}

}  // namespace

int hex_file_open(const char* name) {
  this_run.hex_file = std::fopen(name, "rb");
  at_end = 0;
  end_cause = HEX_FILE_AT_END;
  read_errno = 0;
  characters_read = 0;
  return this_run.hex_file != nullptr;
}

int hex_file_read() {
  if (at_end) return HEX_FILE_END;
  int c = next_byte();
  if (c == CARRIAGE_RETURN) {
    int next = next_byte();
    if (next == LINE_FEED) {
      c = LINE_FEED;
    } else if (next != EOF) {
      std::ungetc(next, this_run.hex_file);
      --characters_read;  // read again next time
    } else if (end_cause != HEX_FILE_AT_END) {
      c = EOF;  // an error or the limit right after the carriage return ends it here
    }
  }
  if (c == EOF || c == CONTROL_Z) {
    at_end = 1;
    return HEX_FILE_END;
  }
  return c;
}

int hex_file_at_end() { return at_end; }

hex_file_ending hex_file_end_cause() { return end_cause; }

int hex_file_read_errno() { return read_errno; }

void hex_file_close() {
  if (this_run.hex_file != nullptr) std::fclose(this_run.hex_file);
  this_run.hex_file = nullptr;
  at_end = 0;
}
