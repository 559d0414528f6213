// Writing the personality image back into the radio as "GD" block writes of 16 bytes,
// one block at a time behind an empty transmit buffer.
#include "personality/restore.h"

#include "personality/transfer.h"
#include "personality/wake.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_record.h"

namespace {

constexpr std::int16_t BEFORE_RESTORE_TICKS = 2;
constexpr int BLOCK_DATA_BYTES = 16;
constexpr int RESTORE_BLANK_SPACES = 37;

// Waits until the transmit buffer is empty. false when a keystroke (taken) came first.
// Either way the block already queued goes out whole, on every platform and at every end
// (the exit-time close and the shutdown let it leave, restore_block_queued tells them): a
// block cut short would leave the radio's firmware taking the next bytes it receives, "G9"
// or the next run's commands, as the block's data. So with an abort request pending this
// waits for the block in tick steps; the caller then stops.
bool await_empty_transmit_buffer() {
  while (!com_tx_empty(this_run.port_index)) {
    if (key_abort_requested()) {
      wait_ticks(1);
    } else if (key_pressed()) {
      key_read();
      return false;
    }
  }
  this_run.restore_block_queued = false;
  return true;
}

}  // namespace

std::int16_t restore_personality() {
  await_quiet_line();
  wait_ticks(BEFORE_RESTORE_TICKS);
  com_clear(this_run.port_index, COM_BOTH_BUFFERS);
  console_print("Reprogramming current personality   ");
  give_up_wait("restoring the personality");
  this_run.spinner_count = 0;

  int blocks = this_run.personality_size / BLOCK_DATA_BYTES;
  for (int block = 0; block < blocks; ++block) {
    if (!await_empty_transmit_buffer()) return 0;
    give_up_progress();
    // An abort request stops the restore before its next block.
    if (key_abort_requested()) {
      clear_progress_line(RESTORE_BLANK_SPACES);
      return -1;
    }
    int address = block * BLOCK_DATA_BYTES;
    // G D 0x10 address-high address-low, then the 16 bytes at that offset.
    this_run.restore_block_queued = true;
    send_service_command(RADIO_WRITE_BLOCK);
    com_send(this_run.port_index, BLOCK_DATA_BYTES);
    com_send(this_run.port_index, static_cast<std::uint8_t>(address / 256));
    com_send(this_run.port_index, static_cast<std::uint8_t>(address % 256));
    for (int i = 0; i < BLOCK_DATA_BYTES; ++i) {
      com_send(this_run.port_index, this_run.personality_buffer[address + i]);
      spinner_step();
    }
  }

  // The last block leaves before the comparison that follows clears the buffers: at the
  // lowest rates it would still be on its way when that comparison begins.
  if (!await_empty_transmit_buffer()) return 0;
  clear_progress_line(RESTORE_BLANK_SPACES);
  return 1;
}
