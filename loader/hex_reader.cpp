// The Intel HEX record reader. Lenient about layout, strict about content: after the first
// record's colon it takes digits in pairs and passes over everything else, and each
// record's length byte alone says where it ends.
#include "loader/hex_reader.h"

#include "control/hex_file.h"
#include "control/run_state.h"
#include "control/shutdown.h"
#include "platform/platform.h"

namespace {

constexpr int COLON = ':';
constexpr int LINE_FEED = '\n';

[[noreturn]] void fail_file_format() {
  console_print("ERROR : File format.\n");
  shut_down();
}

}  // namespace

void skip_to_first_record() {
  // A colon counts only at the start of a line, and the file's first character is one.
  int previous = LINE_FEED;
  for (;;) {
    int c = hex_file_read();
    if (c == COLON && previous == LINE_FEED) return;
    if (c == HEX_FILE_END) {
      console_print("ERROR : No data in ");
      console_print(hex_file_name);
      shut_down_unrestored("\n");
    }
    previous = c;
  }
}

std::int16_t read_hex_digit() {
  for (;;) {
    if (hex_file_at_end()) fail_file_format();
    int c = hex_file_read();
    if (c == HEX_FILE_END) fail_file_format();
    if (c >= '0' && c <= '9') return static_cast<std::int16_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::int16_t>(c - 'A' + 10);
  }
}

std::int16_t read_hex_byte() {
  std::int16_t high = read_hex_digit();
  std::int16_t low = read_hex_digit();
  return static_cast<std::int16_t>(high * 16 + low);
}

bool read_hex_record(hex_record record) {
  int length = read_hex_byte();
  record[0] = static_cast<std::uint8_t>(length);
  if (length == 0) return false;
  // A longer record fits neither the record nor, with its command byte, one send.
  if (length > HEX_RECORD_MAX_DATA) fail_file_format();
  for (int i = 1; i <= length + 4; ++i) record[i] = static_cast<std::uint8_t>(read_hex_byte());
  return true;
}

std::uint8_t record_checksum(const hex_record record) {
  int length = record[0];
  std::uint8_t sum = 0;
  for (int i = 0; i <= length + 3; ++i) sum = static_cast<std::uint8_t>(sum - record[i]);
  return sum;
}
