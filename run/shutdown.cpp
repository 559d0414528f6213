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
  // service commands, and it would hold "G9" back past the close.
  com_clear(this_run.port_index, COM_TRANSMIT_BUFFER);
  // Vpp off whatever state the run left it in: RTS first, then DTR.
  com_set_rts(this_run.port_index, 1);
  com_set_dtr(this_run.port_index, 1);
  com_send(this_run.port_index, 'G');
  com_send(this_run.port_index, '9');
  wait_ticks(SHUTDOWN_WAIT_TICKS);
  com_close(this_run.port_index);
  if (key_abort_requested()) console_end_open_line();
  console_printf("Closing down port COM%i\n", this_run.port_index + 1);
  end_run(code);
}
