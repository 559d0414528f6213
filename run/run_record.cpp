// The give-up time's deadline: armed at each wait for the radio, moved on at each sign of
// progress, lifted in the program's own pauses.
#include "run/run_record.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "run/run_context.h"

namespace {

// The current wait's cause; the platform keeps the pointer until the program ends.
char give_up_cause[160];

// Whether an abort request is raised, asked without telling the program of it
// (key_abort_cause answers "" until one is): the give-up's own bookkeeping at the start of
// a wait must not make the waits that follow last their whole length after a signal.
bool abort_raised_quietly() { return key_abort_cause()[0] != '\0'; }

void arm() {
  if (this_run.give_up_ticks <= 0 || abort_raised_quietly()) return;
  key_abort_at(clock_tick_count() + this_run.give_up_ticks, give_up_cause);
}

}  // namespace

void give_up_wait(const char* what) {
  if (this_run.give_up_ticks <= 0 || abort_raised_quietly()) return;
  std::snprintf(give_up_cause, sizeof give_up_cause,
                "no progress from the radio for %ld s while %s", this_run.give_up_seconds, what);
  arm();
}

void give_up_progress() { arm(); }

void give_up_rest() {
  if (this_run.give_up_ticks <= 0 || abort_raised_quietly()) return;
  key_abort_at(-1, give_up_cause);
}
