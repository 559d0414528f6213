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

namespace scenario {

// A HEX file of records with correct checksums: `count` data records of `length` bytes
// from `address` on, then the end record. Data byte i of the file is (i * 13 + 7) & 0xFF.
std::string hex_file_text(int count, int length = 16, int address = 0x0100);
// One record line ":LLAAAATT...CC" with its correct checksum.
std::string hex_line(int address, int type, const std::vector<std::uint8_t>& data);

// The flash image a sound HEX file (data records of type 00 only) should leave.
std::vector<std::uint8_t> flash_image_of(const std::string& hex_text);

// The path of `name` in this test process's own temporary folder (tests run in parallel).
std::string test_path(const std::string& name);
// Writes `contents` to that file; returns its path.
std::string write_file(const std::string& name, const std::string& contents);

// What the console shows for a blinking mark over `bytes` bytes.
std::string spinner_output(int bytes);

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

 private:
  std::unique_ptr<sim::RadioModel> radio_;
  std::unique_ptr<sim::SimPlatform> platform_;
  int exit_code_ = 0;
};

// How often `pattern` stands in `text` (overlapping matches count).
int occurrences(const std::string& text, const std::string& pattern);

// When the host began sending `pattern` in an undisturbed run of `settings` on a file of
// `hex_text`: the reference point for a keystroke or a fault scripted in a second run.
sim::Time time_of_first_send(const sim::RadioSettings& settings, const std::string& hex_text,
                             const std::string& pattern);

// The console from `from` on: what a run printed after a given message.
std::string after(const std::string& console, const std::string& from);

}  // namespace scenario

#endif
