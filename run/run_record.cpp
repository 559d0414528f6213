// The run's record and the give-up time's deadline.
#include "run/run_record.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

run_record this_run;
std::int64_t give_up_ticks = 0;
long give_up_seconds = 0;

namespace {

// The current wait's cause; the platform keeps the pointer until the program ends.
char give_up_cause[160];

void arm() {
  if (give_up_ticks <= 0 || key_abort_requested()) return;
  key_abort_at(clock_tick_count() + give_up_ticks, give_up_cause);
}

}  // namespace

void run_record_start(const char* program, const char* command) {
  std::memset(&this_run, 0, sizeof this_run);
  this_run.program = program;
  this_run.command = command;
  this_run.personality_file = "";
  this_run.hex_address_high = -1;
  this_run.started_utc = clock_utc_seconds();
  give_up_ticks = 0;
  give_up_seconds = 0;
}

void give_up_wait(const char* what) {
  if (give_up_ticks <= 0 || key_abort_requested()) return;
  std::snprintf(give_up_cause, sizeof give_up_cause,
                "no progress from the radio for %ld s while %s", give_up_seconds, what);
  arm();
}

void give_up_progress() { arm(); }

void give_up_rest() {
  if (give_up_ticks <= 0 || key_abort_requested()) return;
  key_abort_at(-1, give_up_cause);
}
