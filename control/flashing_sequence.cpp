// The flashing sequence: the Vpp supply on through RTS and DTR (both off), the watchdog
// wait that resets the radio into its loader, the loader woken with the access code, the
// flash part programmed, and the supply off again (both lines on).
#include "control/flashing_sequence.h"

#include "loader/link.h"
#include "loader/programming.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_record.h"
#include "run/shutdown.h"

namespace {

constexpr int WATCHDOG_STEPS = 12;
constexpr std::int16_t WATCHDOG_STEP_TICKS = 9;
constexpr int WATCHDOG_BLANK_SPACES = 78;
constexpr int WAKE_UP_ATTEMPTS = 250;
constexpr std::int16_t LOADER_SETTLE_TICKS = 2;
constexpr int WAKE_UP_BLANK_SPACES = 80;

void write_spaces(int count) {
  for (int i = 0; i < count; ++i) console_putc(' ');
}

[[noreturn]] void abandon_finding_radio() {
  shut_down_unrestored("\nAbandoning trying to find radio\n");
}

// The keyboard is not looked at here; an abort request (a signal, a lost device) ends the
// wait at once, and the run with it, before any command reaches the loader.
void wait_out_watchdog() {
  console_print("Waiting out a couple of watchdog intervals.");
  for (int step = 0; step < WATCHDOG_STEPS && !key_abort_requested(); ++step) {
    wait_ticks(WATCHDOG_STEP_TICKS);
    if (!key_abort_requested()) console_putc('.');
  }
  console_putc('\r');
  write_spaces(WATCHDOG_BLANK_SPACES);
  console_putc('\r');
  if (key_abort_requested()) cancel_programming();
}

// Sends the access code until the loader answers LOADER_OK; a keystroke after a failed
// attempt, or 250 failed attempts, abandon the run.
void wake_loader() {
  bool refusal_noted = false;
  give_up_wait("waking the loader");
  for (int attempt = 0; attempt < WAKE_UP_ATTEMPTS; ++attempt) {
    com_clear(this_run.port_index, COM_BOTH_BUFFERS);
    std::uint8_t reply = 0;
    link_exchange(this_run.access_code, &reply, 1);
    if (reply == LOADER_OK) {
      wait_ticks(LOADER_SETTLE_TICKS);
      com_clear(this_run.port_index, COM_BOTH_BUFFERS);
      return;
    }
    // The radio did answer: a refusal points at the code, not at the power.
    if (reply == LOADER_FAIL && !refusal_noted) {
      note_printf("the loader answered 0x00 to the access code: is RADPROG_ACCESS_CODE right?");
      refusal_noted = true;
    }
    console_print("\rRadio not responding.  Please cycle power on the radio.");
    if (key_pressed()) {
      key_read();
      abandon_finding_radio();
    }
  }
  this_run.record.programming_failed = true;
  abandon_finding_radio();
}

}  // namespace

void run_flashing_sequence() {
  console_print("Switching power with rts and dtr\n");
  this_run.record.flash = FLASH_VPP_ON;
  // An exit at once from here on tells of Vpp on, though no wait comes before the watchdog's.
  exit_at_once_update();
  com_set_rts(this_run.port_index, 0);
  com_set_dtr(this_run.port_index, 0);
  com_clear(this_run.port_index, COM_BOTH_BUFFERS);

  give_up_rest();  // the watchdog wait is the program's own
  wait_out_watchdog();
  wake_loader();
  write_spaces(WAKE_UP_BLANK_SPACES);
  console_putc('\r');

  program_flash_part();

  console_print("Turning off power with rts and dtr\n");
  give_up_rest();
  com_set_rts(this_run.port_index, 1);
  com_set_dtr(this_run.port_index, 1);
}
