// The scenario runner: the program's entry on the simulated platform, its exit caught.
#include "sim/program_runner.h"

#include "control/startup.h"
#include "loader/hex_file.h"
#include "loader/hex_reader.h"
#include "run/run_context.h"

namespace sim {

namespace {

// A run that is still going after two hours of virtual time has hung.
constexpr Time kDefaultRunLimit = 2 * 3600 * kUnitsPerSecond;

}  // namespace

RunResult run_program(SimPlatform& platform, const std::vector<std::string>& args,
                      ProgramEntry entry) {
  platform_install(&platform);
  if (platform.time_limit() == kNever) platform.set_time_limit(platform.now() + kDefaultRunLimit);
  std::vector<std::string> words = args;
  std::string command_line;  // the words after the program's name
  for (const std::string& word : words) command_line += (command_line.empty() ? "" : " ") + word;
  platform.set_command_line(command_line);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  RunResult result;
  try {
    (entry != nullptr ? entry : radprog_main)(static_cast<int>(words.size()), argv.data());
  } catch (const ProgramExit& exit) {
    result.exit_code = exit.code;
    result.timed_out = exit.code == kTimedOut;
  }
  result.hex_file_open_at_exit = this_run.hex_file != nullptr;
  result.hex_file_checked = this_run.hex_store_length > 0;
  // What the process end does: the exit-time close registered by the first open, and the
  // release of the program's open files.
  if (platform.close_all_registered()) platform.com_close_all();
  hex_file_close();
  return result;
}

}  // namespace sim
