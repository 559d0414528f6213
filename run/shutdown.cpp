// The shutdown: the way out of a run once the serial port is open (run/shutdown.h names the
// two ends that bypass it). Every subsystem that ends a run calls it, so it sits on the
// ground floor beside the run context.
#include "run/shutdown.h"

#include "platform/platform.h"
#include "run/exit_codes.h"
#include "run/restore_command.h"
#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_record.h"

namespace {

constexpr std::int16_t SHUTDOWN_WAIT_TICKS = 2;
// A restore block: "GD", the count, the address and 16 bytes, ten bit times a byte.
constexpr std::int64_t RESTORE_BLOCK_BITS = 21 * 10;

// Lets a restore block that has begun to go out leave whole, for as long as it takes on
// the line and two ticks more: a keystroke or an abort request does not end this wait.
void let_restore_block_leave() {
  const std::int64_t rate = this_run.baud_rate > 0 ? this_run.baud_rate : 1;
  const std::int64_t block_ticks =
      (RESTORE_BLOCK_BITS * CLOCK_TICK_DENOMINATOR + rate * CLOCK_TICK_NUMERATOR - 1) /
      (rate * CLOCK_TICK_NUMERATOR);
  const std::int64_t until = clock_tick_count() + block_ticks + SHUTDOWN_WAIT_TICKS;
  while (!com_tx_empty(this_run.port_index) && clock_tick_count() < until) {
  }
  this_run.restore_block_queued = false;
}

}  // namespace

void shut_down_unrestored(const char* verdict) {
  // An abort request may cut a status line short ("Please cycle power ..." repeats without
  // a line end); the verdict then starts on a line of its own.
  if (key_abort_requested() && verdict[0] != '\n') console_end_open_line();
  console_print(verdict);
  console_print("Beware, the personality was not restored\n");
  note_restore_command();
  shut_down();
}

void shut_down() { shut_down_with_code(EXIT_RUN_ENDED); }

void shut_down_with_code(int code) {
  give_up_rest();  // the shutdown waits for nothing from the radio
  // Bytes still queued for the radio are dropped first. After a cancelled programming they
  // are a record: sent after the reset into the running firmware it could be taken for
  // service commands, and it would hold "G9" back past the close. A restore block that has
  // begun to go out is the exception: cut short, the radio would write "G9" and whatever
  // follows into its EEPROM as the block's data, so it leaves whole first.
  const bool block_on_its_way = this_run.restore_block_queued;
  if (!block_on_its_way) com_clear(this_run.port_index, COM_TRANSMIT_BUFFER);
  // Vpp off whatever state the run left it in: RTS first, then DTR.
  com_set_rts(this_run.port_index, 1);
  com_set_dtr(this_run.port_index, 1);
  if (block_on_its_way) let_restore_block_leave();
  com_send(this_run.port_index, 'G');
  com_send(this_run.port_index, '9');
  wait_ticks(SHUTDOWN_WAIT_TICKS);
  com_close(this_run.port_index);
  if (key_abort_requested()) console_end_open_line();
  console_printf("Closing down port COM%i\n", this_run.port_index + 1);
  end_run(code);
}
