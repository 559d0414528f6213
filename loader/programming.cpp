// Programming the flash part from the checked store: zero, erase, and every stored record
// sent in file order with its resends. The file itself was read once, before the port was
// opened, so what is programmed is exactly what was checked.
#include "loader/programming.h"

#include <cstdio>

#include "loader/hex_reader.h"
#include "loader/link.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_record.h"
#include "run/shutdown.h"

namespace {

constexpr int SENDS_PER_RECORD = 5;  // one send and up to four resends

// How many bytes of a stored record go to the loader.
std::int16_t record_length(const std::uint8_t* record) {
  return static_cast<std::int16_t>(record[0] + 5);
}

void send_command(std::uint8_t command) { link_send(&command, 1); }

// The progress line of a record the loader has taken: four upper-case digits, zero-padded,
// the same bytes as a %04.4X directive.
void print_progress(const std::uint8_t* record) {
  char line[8];
  int length = std::snprintf(line, sizeof line, "\t%04X\r", record[1] * 256 + record[2]);
  console_progress(line, static_cast<std::size_t>(length));
}

// Sends the record until the loader takes it, at most five times. Only LOADER_OK confirms
// it: a failure, a resend still asked after the fifth send or any other reply end the run.
// `taken` (null for the first record) is the record confirmed before: its progress line is
// written once this record is on its way, while the loader works on it, so the terminal
// never holds up the line.
void program_record(const std::uint8_t* record, const std::uint8_t* taken) {
  std::uint8_t reply = LOADER_RESEND;
  for (int sends = 0; reply == LOADER_RESEND && sends < SENDS_PER_RECORD; ++sends) {
    const std::uint8_t* progress = sends == 0 ? taken : nullptr;
    if (key_pressed()) {
      if (progress != nullptr) print_progress(progress);  // the console as it always reads
      cancel_programming();
    }
    send_command(LOADER_PROGRAM);
    link_send(record, record_length(record));
    if (progress != nullptr) print_progress(progress);
    reply = await_reply();
    give_up_progress();
    if (reply == LOADER_RESEND) ++this_run.record.resends;
  }
  if (reply == LOADER_RESEND) --this_run.record.resends;  // the fifth answer asked for a sixth send
  if (reply != LOADER_OK) {
    this_run.record.programming_failed = true;
    const unsigned address = record[1] * 256u + record[2];
    if (reply == LOADER_FAIL) {
      note_printf("the loader failed the record at address %04X", address);
    } else if (reply == LOADER_RESEND) {
      note_printf("the loader still asked for the record at address %04X after %d sends", address,
                  SENDS_PER_RECORD);
    } else {
      note_printf("the loader answered 0x%02X to the record at address %04X", reply, address);
    }
    shut_down_unrestored("\nError while programming flash part.\nTerminating programming.\n");
  }
}

}  // namespace

void program_flash_part() {
  // The keyboard is tested before every command, so that a keystroke or an abort request
  // that waits (from the watchdog wait, say) keeps the command from the loader.
  console_print("Zeroing flash part...\n");
  if (key_pressed()) cancel_programming();
  this_run.record.flash = FLASH_CHANGING;
  this_run.record.zero = PHASE_CUT_SHORT;  // until the loader's verdict
  give_up_wait("zeroing the flash part");
  send_command(LOADER_ZERO);
  expect_ok_reply("Unable to zero flash part.", &this_run.record.zero);

  console_print("Erasing flash part...\n");
  if (key_pressed()) cancel_programming();
  this_run.record.erase = PHASE_CUT_SHORT;
  give_up_wait("erasing the flash part");
  send_command(LOADER_ERASE);
  expect_ok_reply("Unable to erase flash part.", &this_run.record.erase);

  console_print("Programming part...\nAddress :\n");
  give_up_wait("programming the flash part");
  // The store ends with a zero length byte.
  const std::uint8_t* taken = nullptr;
  for (std::int32_t at = 0; this_run.hex_store[at] != 0;
       at += record_length(this_run.hex_store + at)) {
    program_record(this_run.hex_store + at, taken);
    ++this_run.record.records_programmed;
    taken = this_run.hex_store + at;
  }
  if (taken != nullptr) print_progress(taken);
  console_print("\n\nRadio programmed.\n");
  this_run.record.flash = FLASH_PROGRAMMED;
}
