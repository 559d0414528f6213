// Programming the flash part: the whole HEX file checked first, so that a bad file never
// leaves the radio erased; then zero, erase, and every record sent with its resends.
#include "loader/programming.h"

#include "control/hex_file.h"
#include "control/shutdown.h"
#include "loader/hex_reader.h"
#include "loader/link.h"
#include "platform/platform.h"

namespace {

constexpr int SENDS_PER_RECORD = 5;  // one send and up to four resends

// Where the record's checksum stands, and how many bytes of it go to the loader.
int checksum_position(const hex_record record) { return record[0] + 4; }
std::int16_t record_length(const hex_record record) {
  return static_cast<std::int16_t>(record[0] + 5);
}

bool checksum_is_sound(const hex_record record) {
  return record_checksum(record) == record[checksum_position(record)];
}

[[noreturn]] void fail_bad_checksum() {
  shut_down_unrestored("\n\n\bERROR : File contains bad checksum\n");
}

// Reads every record up to the zero-length one: a wrong checksum, a file that ends first
// or an oversized record ends the run before any command reaches the loader. Then goes
// back to just after the first record's colon.
void check_whole_file() {
  hex_record record;
  while (read_hex_record(record)) {
    if (!checksum_is_sound(record)) fail_bad_checksum();
  }
  hex_file_rewind();
  skip_to_first_record();
}

void send_command(std::uint8_t command) { link_send(&command, 1); }

// Sends the record until the loader takes it, at most five times. Only LOADER_OK confirms
// it: a failure, a resend still asked after the fifth send or any other reply end the run.
void program_record(const hex_record record) {
  std::uint8_t reply = LOADER_RESEND;
  for (int sends = 0; reply == LOADER_RESEND && sends < SENDS_PER_RECORD; ++sends) {
    send_command(LOADER_PROGRAM);
    link_send(record, record_length(record));
    reply = await_reply();
  }
  if (reply != LOADER_OK) {
    shut_down_unrestored("\nError while programming flash part.\nTerminating programming.\n");
  }
}

}  // namespace

void program_flash_part() {
  skip_to_first_record();
  check_whole_file();

  console_print("Zeroing flash part...\n");
  send_command(LOADER_ZERO);
  expect_ok_reply("Unable to zero flash part.");

  console_print("Erasing flash part...\n");
  send_command(LOADER_ERASE);
  expect_ok_reply("Unable to erase flash part.");

  console_print("Programming part...\nAddress :\n");
  hex_record record;
  while (read_hex_record(record)) {
    // The file was checked, but it is read again: it may have changed since.
    if (!checksum_is_sound(record)) fail_bad_checksum();
    program_record(record);
    // Four upper-case digits, zero-padded: the same bytes as a %04.4X directive.
    console_printf("\t%04X\r", record[1] * 256 + record[2]);
  }
  console_print("\n\nRadio programmed.\n");
}
