// Waking the radio's running firmware into programming mode, reading its identification,
// and the byte wait that the identification and the personality transfers share.
#include "personality/wake.h"

#include "personality/image.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_record.h"

namespace {

constexpr std::int16_t WAKE_REPLY_TICKS = 36;
constexpr std::int16_t PROBE_SETTLE_TICKS = 2;
constexpr std::int16_t BREAK_TICKS = 25;
constexpr std::int16_t AFTER_BREAK_TICKS = 54;
constexpr std::int16_t NEXT_CYCLE_TICKS = 4;
constexpr std::int16_t BEFORE_IDENTIFY_TICKS = 2;
// The line counts as quiet after this many byte times without a byte, and never after less
// than one whole tick period.
constexpr std::int64_t QUIET_BYTE_TIMES = 3;
constexpr std::int64_t BITS_PER_BYTE = 10;

// Positions of the identification reply in personality_buffer.
constexpr int ID_FIRST = 1;
constexpr int ID_REVISION_HIGH = 4;
constexpr int ID_REVISION_LOW = 5;

// Sends "U" on an emptied line and tells whether ">" came back in time.
bool radio_answers_wake() {
  com_clear(this_run.port_index, COM_BOTH_BUFFERS);
  com_send(this_run.port_index, RADIO_WAKE);
  return com_receive_timed(this_run.port_index, WAKE_REPLY_TICKS) == RADIO_AWAKE;
}

// One wake-up cycle: "U"; then the "GE" probe, which any reply shows a radio already in
// programming mode; then a break and "U" once more. true when the radio is awake.
bool wake_cycle() {
  if (radio_answers_wake()) return true;

  com_clear(this_run.port_index, COM_BOTH_BUFFERS);
  send_service_command(RADIO_IDENTIFY);
  if (com_receive_timed(this_run.port_index, WAKE_REPLY_TICKS) != COM_NO_DATA) {
    wait_ticks(PROBE_SETTLE_TICKS);
    com_clear(this_run.port_index, COM_BOTH_BUFFERS);  // the rest of the probe's reply
    return true;
  }

  com_break(this_run.port_index, BREAK_TICKS);
  wait_ticks(AFTER_BREAK_TICKS);
  return radio_answers_wake();
}

// Tick boundaries without a received byte that show the radio has stopped sending: the
// first period counted may be cut short, so one more than a few byte times need.
std::int16_t quiet_line_ticks() {
  const std::int64_t rate = this_run.baud_rate > 0 ? this_run.baud_rate : 1;
  const std::int64_t per_tick = rate * CLOCK_TICK_NUMERATOR;
  const std::int64_t ticks =
      (QUIET_BYTE_TIMES * BITS_PER_BYTE * CLOCK_TICK_DENOMINATOR + per_tick - 1) / per_tick;
  return static_cast<std::int16_t>(1 + ticks);
}

}  // namespace

void await_quiet_line() {
  if (!this_run.radio_may_be_sending) return;
  const std::int16_t needed = quiet_line_ticks();
  com_clear(this_run.port_index, COM_RECEIVE_BUFFER);
  for (std::int16_t quiet = 0; quiet < needed;) {
    // A keystroke ends the wait; the exchange that follows meets it.
    if (key_pressed()) return;
    wait_ticks(1);
    if (com_receive(this_run.port_index) == COM_NO_DATA) {
      ++quiet;
    } else {
      com_clear(this_run.port_index, COM_RECEIVE_BUFFER);
      quiet = 0;
    }
  }
  this_run.radio_may_be_sending = false;
}

void send_service_command(std::uint8_t command) {
  com_send(this_run.port_index, RADIO_COMMAND);
  com_send(this_run.port_index, command);
}

bool wake_radio() {
  give_up_wait("waking the radio");
  while (!wake_cycle()) {
    console_print("\rCan not wake up radio to get personality.  Please cycle the radio's power.");
    if (key_pressed()) {
      key_read();
      return false;
    }
    wait_ticks(NEXT_CYCLE_TICKS);
  }
  console_print("\nRadio is in programming mode\n");
  give_up_wait("reading from the radio");
  return true;
}

identify_result identify_radio() {
  wait_ticks(BEFORE_IDENTIFY_TICKS);
  // Nothing is discarded first: bytes already waiting count as the reply's first bytes.
  send_service_command(RADIO_IDENTIFY);
  for (int position = ID_FIRST; position <= ID_REVISION_LOW; ++position) {
    std::int16_t byte = await_byte();
    if (byte == BYTE_ABANDONED) return IDENTIFY_ABANDONED;
    this_run.personality_buffer[position] = static_cast<std::uint8_t>(byte);
  }
  unsigned revision = this_run.personality_buffer[ID_REVISION_HIGH] * 256u +
                      this_run.personality_buffer[ID_REVISION_LOW];
  console_printf("The current flash software revision is %04X\n", revision);
  this_run.radio_revision = static_cast<std::uint16_t>(revision);
  this_run.record.radio_identified = true;
  this_run.record.revision = this_run.radio_revision;

  std::uint8_t size_code = this_run.personality_buffer[ID_SIZE_CODE];
  if (size_code == SIZE_CODE_6K) {
    console_print("Personality size is 6k\n");
    this_run.personality_size = PERSONALITY_SIZE_6K;
  } else if (size_code == SIZE_CODE_8K) {
    console_print("Personality size is 8k\n");
    this_run.personality_size = PERSONALITY_SIZE_8K;
  } else {
    console_printf("Unknown personality size code %02X\n", size_code);
    this_run.personality_size = 0;
    this_run.record.personality_size = 0;
    return SIZE_NOT_RECOGNISED;
  }
  this_run.record.personality_size = this_run.personality_size;
  return IDENTIFIED;
}

std::int16_t await_byte() {
  while (com_rx_empty(this_run.port_index)) {
    if (key_pressed()) {
      key_read();
      // The radio may go on sending the answer that was being read.
      this_run.radio_may_be_sending = true;
      return BYTE_ABANDONED;
    }
  }
  give_up_progress();
  return com_receive(this_run.port_index);
}
