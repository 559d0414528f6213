// The run context and its defaults: one function gives every value its start, as a fresh
// process would have it.
#include "run/run_context.h"

#include <cstring>

#include "platform/platform.h"
#include "run/run_end.h"

run_context this_run;

namespace {

// The end's part: the record empty (nothing run, no data covered), no give-up time, the
// caller's exit codes, no run log.
void end_part_defaults() {
  std::memset(&this_run.record, 0, sizeof this_run.record);
  this_run.record.command = "";
  this_run.record.personality_file = "";
  this_run.record.hex_address_high = -1;
  this_run.give_up_ticks = 0;
  this_run.give_up_seconds = 0;
  this_run.detailed_exit_codes = false;
  this_run.run_log_path[0] = '\0';
  this_run.run_log_folder[0] = '\0';
}

// Every value as a run starts: port 1 at 9600 bit/s, no file, nothing read, nothing set.
void defaults() {
  std::memset(&this_run, 0, sizeof this_run);
  this_run.port_index = 1;
  this_run.baud_rate = 9600;
  this_run.hex_file_name = "";
  this_run.hex_file = nullptr;
  this_run.compare_first_difference = -1;
  end_part_defaults();
}

// The process starts with the defaults too, before any entry starts a run: a test of one
// floor reads them.
struct defaults_at_process_start {
  defaults_at_process_start() { defaults(); }
} at_process_start;

}  // namespace

void run_context_start(const program_ends* ends) {
  defaults();
  this_run.record.ends = ends;
  this_run.record.started_utc = clock_utc_seconds();
  exit_at_once_ready();
}

void run_context_spend() { end_part_defaults(); }
