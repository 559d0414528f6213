// The scenario tests' rig: a radio model with named settings on the simulated platform,
// HEX files written for the test, and runs of the real program code in virtual time.
#ifndef RADPROG_TESTS_SCENARIO_RIG_H
#define RADPROG_TESTS_SCENARIO_RIG_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/program_runner.h"
#include "sim/radio_model.h"
#include "tests/support/console_texts.h"
#include "tests/support/hex_text.h"
#include "tests/support/invariants.h"
#include "tests/support/processes.h"

namespace scenario {

// The harness's shared pieces (tests/support), under the names the scenario tests use.
using test_support::flash_image_of;
using test_support::hex_file_text;
using test_support::hex_line;
using test_support::occurrences;
// The path of `name` in this test process's own temporary folder (tests run in parallel).
inline std::string test_path(const std::string& name) { return test_support::scratch_path(name); }
// Writes `contents` to that file; returns its path.
inline std::string write_file(const std::string& name, const std::string& contents) {
  return test_support::write_scratch_file(name, contents);
}

// Settings of a sound radio that answers everything at once: the build's access code.
sim::RadioSettings sound_radio();

class Rig {
 public:
  explicit Rig(sim::RadioSettings settings = sound_radio());

  sim::RadioModel& radio() { return *radio_; }
  sim::SimPlatform& platform() { return *platform_; }
  const sim::SimPlatform& platform() const { return *platform_; }
  const sim::RadioModel& radio() const { return *radio_; }
  const std::string& console() const { return platform_->console(); }

  // The whole program with these arguments (the words after its name).
  sim::RunResult run(const std::vector<std::string>& args);
  // radprog-personality with these arguments.
  sim::RunResult run_personality(const std::vector<std::string>& args);
  // The whole program on a HEX file with these contents, on COM1 at 9600 bit/s.
  sim::RunResult run_with_file(const std::string& hex_text);

  // Opens COM1 at `rate` as start-up would and runs `step` on it. Returns true when the
  // step returned, false when the program exited (the code is in exit_code()).
  bool run_step(const std::function<void()>& step, std::int32_t rate = 9600);
  int exit_code() const { return exit_code_; }

  // Bytes the host sent, as a string of raw bytes.
  std::string sent_bytes() const;
  // How often `pattern` stands in the bytes the host sent.
  int count_sent(const std::string& pattern) const;
  // Every byte the program queued, sent or not, as a string of raw bytes.
  std::string queued_bytes() const;

 private:
  std::unique_ptr<sim::RadioModel> radio_;
  std::unique_ptr<sim::SimPlatform> platform_;
  int exit_code_ = 0;
};

// When the host began sending `pattern` in an undisturbed run of `settings` on a file of
// `hex_text`: the reference point for a keystroke or a fault scripted in a second run.
sim::Time time_of_first_send(const sim::RadioSettings& settings, const std::string& hex_text,
                             const std::string& pattern);

// The console from `from` on: what a run printed after a given message.
std::string after(const std::string& console, const std::string& from);

}  // namespace scenario

#endif
