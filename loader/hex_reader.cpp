// The Intel HEX record reader. Lenient about layout, strict about content: after the first
// record's colon it takes digits in pairs and passes over everything else, and each
// record's length byte alone says where it ends. It runs once, before the port is opened:
// every failure ends the program there, and the radio is never touched.
#include "loader/hex_reader.h"

#include <cstring>

#include "loader/hex_file.h"
#include "platform/platform.h"
#include "run/exit_codes.h"
#include "run/run_context.h"
#include "run/run_end.h"

namespace {

constexpr int COLON = ':';
constexpr int LINE_FEED = '\n';

[[noreturn]] void reject_file() {
  hex_file_close();
  this_run.hex_store_length = 0;
  end_run(EXIT_BAD_FILE);
}

// A source that ended on a read error or at the text limit is reported as such, whatever
// the reader was looking for when it ended.
void reject_unreadable_or_endless() {
  if (hex_file_end_cause() == HEX_FILE_READ_ERROR) {
    // The name goes out whole, however long it is.
    console_print("ERROR : Can't open ");
    console_print(this_run.hex_file_name);
    console_print(".\n");
    note_printf("%s cannot be read: %s", this_run.hex_file_name,
                std::strerror(hex_file_read_errno()));
    reject_file();
  }
  if (hex_file_end_cause() == HEX_FILE_TOO_LONG) {
    note_printf(
        "%s: no end record within its first %ld characters: not a HEX file for a 64 KiB "
        "part",
        this_run.hex_file_name, static_cast<long>(HEX_FILE_TEXT_LIMIT));
    reject_file();
  }
}

[[noreturn]] void fail_file_format() {
  reject_unreadable_or_endless();
  console_print("ERROR : File format.\n");
  reject_file();
}

[[noreturn]] void fail_bad_checksum() {
  console_print("\n\n\bERROR : File contains bad checksum\n");
  reject_file();
}

[[noreturn]] void fail_store_full() {
  note_printf("%s: its records hold more than a 64 KiB part takes (%ld bytes of records at most)",
              this_run.hex_file_name, static_cast<long>(HEX_STORE_SIZE - 1));
  reject_file();
}

std::int32_t stored_length(const hex_record record) { return record[0] + 5; }

}  // namespace

void check_hex_file() {
  this_run.hex_store_length = 0;
  skip_to_first_record();
  hex_record record;
  std::int32_t length = 0;
  while (read_hex_record(record)) {
    if (record_checksum(record) != record[record[0] + 4]) fail_bad_checksum();
    // Room for this record and the closing zero byte.
    if (length + stored_length(record) + 1 > HEX_STORE_SIZE) fail_store_full();
    std::memcpy(this_run.hex_store + length, record,
                static_cast<std::size_t>(stored_length(record)));
    length += stored_length(record);
  }
  this_run.hex_store[length++] = 0;
  hex_file_close();
  this_run.hex_store_length = length;
}

void skip_to_first_record() {
  // A colon counts only at the start of a line, and the file's first character is one.
  int previous = LINE_FEED;
  for (;;) {
    int c = hex_file_read();
    if (c == COLON && previous == LINE_FEED) return;
    if (c == HEX_FILE_END) {
      reject_unreadable_or_endless();
      console_print("ERROR : No data in ");
      console_print(this_run.hex_file_name);
      console_print("\n");
      reject_file();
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

std::uint8_t record_checksum(const std::uint8_t* record) {
  int length = record[0];
  std::uint8_t sum = 0;
  for (int i = 0; i <= length + 3; ++i) sum = static_cast<std::uint8_t>(sum - record[i]);
  return sum;
}
