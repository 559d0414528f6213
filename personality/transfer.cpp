// The personality image in memory: its download from the radio ("GA"), its comparison
// with the radio, and the blinking progress mark of every transfer.
#include "personality/transfer.h"

#include "personality/wake.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_record.h"

namespace {

constexpr std::int16_t BEFORE_DOWNLOAD_TICKS = 1;
constexpr std::int16_t BEFORE_COMPARE_TICKS = 4;
constexpr int DOWNLOAD_BLANK_SPACES = 46;
constexpr int COMPARE_BLANK_SPACES = 37;
constexpr std::int16_t SPINNER_ON = 256;
constexpr std::int16_t SPINNER_PERIOD = 512;

}  // namespace

void clear_progress_line(int spaces) {
  console_putc('\r');
  for (int i = 0; i < spaces; ++i) console_putc(' ');
  console_putc('\r');
}

void spinner_step() {
  if (this_run.spinner_count == SPINNER_ON) console_print("\b*");
  ++this_run.spinner_count;
  if (this_run.spinner_count == SPINNER_PERIOD) {
    console_print("\b ");
    this_run.spinner_count = 0;
  }
}

std::int16_t save_personality(std::int16_t radio_awake) {
  await_quiet_line();
  if (radio_awake == 0 && !wake_radio()) return 0;
  if (identify_radio() != IDENTIFIED) return -1;

  console_print("Saving current personality   ");
  give_up_wait("downloading the personality");
  this_run.spinner_count = 0;
  this_run.transfer_cut_short = 0;
  wait_ticks(BEFORE_DOWNLOAD_TICKS);
  com_clear(this_run.port_index, COM_BOTH_BUFFERS);  // whatever followed the identification
  send_service_command(RADIO_READ_ALL);
  for (std::int16_t i = 0; i < this_run.personality_size; ++i) {
    std::int16_t byte = await_byte();
    if (byte == BYTE_ABANDONED) {
      this_run.transfer_cut_short = 1;
      return -1;
    }
    this_run.personality_buffer[i] = static_cast<std::uint8_t>(byte);
    spinner_step();
  }
  clear_progress_line(DOWNLOAD_BLANK_SPACES);
  return 1;
}

std::int16_t compare_personality(std::int16_t radio_awake) {
  await_quiet_line();
  if (radio_awake == 0 && !wake_radio()) return 0;

  std::int16_t result = 1;
  this_run.spinner_count = 0;
  this_run.transfer_cut_short = 0;
  this_run.compare_difference_count = 0;
  this_run.compare_first_difference = -1;
  wait_ticks(BEFORE_COMPARE_TICKS);
  com_clear(this_run.port_index, COM_BOTH_BUFFERS);
  console_print("Comparing current personality   ");
  give_up_wait("comparing the personality");
  send_service_command(RADIO_READ_ALL);
  // A difference never cuts the transfer short: every byte is read.
  for (std::int16_t i = 0; i < this_run.personality_size; ++i) {
    std::int16_t byte = await_byte();
    if (byte == BYTE_ABANDONED) {
      this_run.transfer_cut_short = 1;
      return 0;
    }
    if (byte != this_run.personality_buffer[i]) {
      result = 0;
      if (this_run.compare_first_difference < 0) this_run.compare_first_difference = i;
      ++this_run.compare_difference_count;
    }
    spinner_step();
  }
  clear_progress_line(COMPARE_BLANK_SPACES);
  return result;
}
