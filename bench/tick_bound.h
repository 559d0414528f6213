// The bound of a paced run to the tick: the least time a run of radprog's sequence on a
// file at a rate can take, with every wait ending at its tick boundary as radprog's do.
#ifndef RADPROG_BENCH_TICK_BOUND_H
#define RADPROG_BENCH_TICK_BOUND_H

#include <string>

namespace bench {

struct TickBound {
  bool ok = false;
  double seconds = 0;  // the bound: from the program's start to its exit
  long long bytes_to_radio = 0, bytes_from_radio = 0;
  double radio_work = 0;  // the radio model's zero and erase
  std::string problem;    // why not ok
};

// radprog's own run (its real program code, the words `args` after its name) on the
// simulated platform in virtual time, against the radio model that radiosim runs with its
// default settings: every byte takes exactly its wire time (ten bits at the rate), the
// radio answers at once and does its own work (the zero and the erase) in the model's
// time, and each wait ends at its tick boundary on the same grid as the program's clock, so
// a wait of n ticks that starts inside a tick lasts between n - 1 and n ticks. The scenario
// tests hold those waits to the timing table (tests/support/timing_table.h). The run's
// length there is what the same sequence takes with no latency at all.
TickBound tick_grid_bound(const std::string& hex_path, int rate);

}  // namespace bench

#endif
