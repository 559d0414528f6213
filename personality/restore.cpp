// Writing the personality image back into the radio as "GD" block writes of 16 bytes,
// one block at a time behind an empty transmit buffer.
#include "personality/restore.h"

#include "control/run_state.h"
#include "personality/transfer.h"
#include "personality/wake.h"
#include "platform/platform.h"

namespace {

constexpr std::int16_t BEFORE_RESTORE_TICKS = 2;
constexpr int BLOCK_DATA_BYTES = 16;
constexpr int RESTORE_BLANK_SPACES = 37;

// Waits until the transmit buffer is empty. false when a keystroke (taken) came first.
bool await_empty_transmit_buffer() {
  while (!com_tx_empty(port_index)) {
    if (key_pressed()) {
      key_read();
      return false;
    }
  }
  return true;
}

}  // namespace

std::int16_t restore_personality() {
  wait_ticks(BEFORE_RESTORE_TICKS);
  com_clear(port_index, COM_BOTH_BUFFERS);
  console_print("Reprogramming current personality   ");
  spinner_count = 0;

  int blocks = personality_size / BLOCK_DATA_BYTES;
  for (int block = 0; block < blocks; ++block) {
    if (!await_empty_transmit_buffer()) return 0;
    int address = block * BLOCK_DATA_BYTES;
    // G D 0x10 address-high address-low, then the 16 bytes at that offset.
    send_service_command(RADIO_WRITE_BLOCK);
    com_send(port_index, BLOCK_DATA_BYTES);
    com_send(port_index, static_cast<std::uint8_t>(address / 256));
    com_send(port_index, static_cast<std::uint8_t>(address % 256));
    for (int i = 0; i < BLOCK_DATA_BYTES; ++i) {
      com_send(port_index, personality_buffer[address + i]);
      spinner_step();
    }
  }

  clear_progress_line(RESTORE_BLANK_SPACES);
  return 1;
}
