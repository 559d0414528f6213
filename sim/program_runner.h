// The scenario runner: radprog's real program entry run to its end on a simulated platform,
// then what the process end would do. Kept apart from the simulated platform, which knows
// nothing of the program above it.
#ifndef RADPROG_SIM_PROGRAM_RUNNER_H
#define RADPROG_SIM_PROGRAM_RUNNER_H

#include <string>
#include <vector>

#include "sim/sim_platform.h"

namespace sim {

// What run_program saw at the end of a run.
struct RunResult {
  int exit_code = 0;
  bool timed_out = false;
  bool hex_file_open_at_exit = false;  // the program's HEX file was open when it exited
  bool hex_file_checked = false;       // a HEX file had passed the check and was stored
};

// A program's entry: the words after its name.
using ProgramEntry = void (*)(int argc, char* argv[]);

// Installs `platform`, runs the program entry (radprog's unless told) with `args` (the words
// after the program's name) until the program exits, then does what the process end would
// do (the exit-time close of all ports, the release of open files). A platform without a
// time limit gets one two hours of virtual time ahead: a run still going then has hung.
RunResult run_program(SimPlatform& platform, const std::vector<std::string>& args,
                      ProgramEntry entry = nullptr);

}  // namespace sim

#endif
