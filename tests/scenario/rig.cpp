// The scenario tests' rig.
#include "tests/scenario/rig.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "control/personality_commands.h"
#include "loader/hex_file.h"
#include "personality/wake.h"
#include "run/run_context.h"

namespace scenario {

// Pairs a simulated radio with a simulated platform, runs program code on them and turns the
// recorded bytes into strings for the tests. A run goes either through a whole program, which
// takes its own arguments, or through run_step, which prepares the port and the globals and calls
// the test's code directly. Both leave an exit code in the Rig.
sim::RadioSettings sound_radio() {
  sim::RadioSettings settings;
  settings.access_code = RADPROG_BUILD_ACCESS_CODE;
  return settings;
}

// The platform refers to the radio, so the radio must be built first and destroyed last; the
// members' declaration order ensures it.
Rig::Rig(sim::RadioSettings settings)
    : radio_(std::make_unique<sim::RadioModel>(std::move(settings))),
      platform_(std::make_unique<sim::SimPlatform>(*radio_)) {}

sim::RunResult Rig::run(const std::vector<std::string>& args) {
  sim::RunResult result = sim::run_program(*platform_, args);
  exit_code_ = result.exit_code;
  return result;
}

sim::RunResult Rig::run_personality(const std::vector<std::string>& args) {
  sim::RunResult result = sim::run_program(*platform_, args, radprog_personality_main);
  exit_code_ = result.exit_code;
  return result;
}

sim::RunResult Rig::run_with_file(const std::string& hex_text) {
  return run({write_file("firmware.hex", hex_text)});
}

bool Rig::run_step(const std::function<void()>& step, std::int32_t rate) {
  platform_install(platform_.get());
  this_run.port_index = 0;
  this_run.baud_rate = rate;
  this_run.radio_may_be_sending = false;  // as each run starts
  if (platform_->com_open(0, 3, 8192, 256, rate, 0, 1, 8, 1, 1) != 0) {
    ADD_FAILURE() << "the simulated port did not open";
    return false;
  }
  try {
    step();
    return true;
  } catch (const sim::ProgramExit& exit) {
    exit_code_ = exit.code;
    hex_file_close();
    return false;
  }
}

std::string Rig::sent_bytes() const {
  std::string bytes;
  for (const sim::LineByte& b : platform_->sent()) bytes += static_cast<char>(b.byte);
  return bytes;
}

std::string Rig::queued_bytes() const {
  std::string bytes;
  for (const sim::LineByte& b : platform_->queued()) bytes += static_cast<char>(b.byte);
  return bytes;
}

int Rig::count_sent(const std::string& pattern) const { return occurrences(sent_bytes(), pattern); }

sim::Time time_of_first_send(const sim::RadioSettings& settings, const std::string& hex_text,
                             const std::string& pattern) {
  Rig rig(settings);
  rig.run_with_file(hex_text);
  std::size_t at = rig.sent_bytes().find(pattern);
  EXPECT_NE(at, std::string::npos) << "the reference run never sent it";
  // One character stands for one byte, so the position in the string also indexes sent().
  return at == std::string::npos ? 0 : rig.platform().sent()[at].time;
}

std::string after(const std::string& console, const std::string& from) {
  std::size_t at = console.find(from);
  // Without this test, substr would throw on npos; an empty string simply fails the caller's
  // comparison.
  return at == std::string::npos ? std::string() : console.substr(at);
}

}  // namespace scenario
