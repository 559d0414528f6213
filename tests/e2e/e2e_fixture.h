// What the end-to-end tests share: the built radprog against the built radiosim on a
// pseudo-terminal, in a scratch folder, and the texts radprog prints on the way.
#ifndef RADPROG_TESTS_E2E_E2E_FIXTURE_H
#define RADPROG_TESTS_E2E_E2E_FIXTURE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/console_texts.h"
#include "tests/support/processes.h"
#include "tools/hex_image.h"

namespace e2e {

namespace fs = std::filesystem;

constexpr std::size_t kPersonality6k = 6144;

// The lines of `text` that contain `what`.
int count_lines_with(const std::string& text, const std::string& what);
// Polls the file at `path` until one of its lines contains `what`; false when `limit`
// passes first. radiosim writes its log line by line, so this follows what the radio saw.
bool wait_for_line_in(const fs::path& path, const std::string& what,
                      test_support::Clock::duration limit);
bool ends_with(const std::string& text, const std::string& tail);

// ---- What radprog prints ----

std::string awake();
std::string comparing();
std::string restoring();
// From the start up to the loader's answer to the access code, for a radio that wakes at
// once and whose personality (6k, revision 129A) is saved at the first try; `arguments` is
// what the arguments made radprog say after its banner.
std::string up_to_loader(const std::string& arguments = "");
// The same up to and including "Erasing flash part...\n".
std::string up_to_erase(const std::string& arguments = "");
// "Programming part..." and the progress line of each record.
std::string programming(const std::vector<hex_image::Record>& records);
std::string programmed();

extern const std::string& kClosing;
extern const std::string& kBeware;

// The name of `signal_number` as radprog's lines give it.
std::string strsignal_name(int signal_number);
// The EEPROM of a radio whose personality matters: no byte of it is a generated pattern.
std::string distinct_eeprom();

// A terminal for radprog's standard input: a pseudo-terminal's slave, not radprog's
// controlling terminal.
class Keyboard {
 public:
  Keyboard();
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  int slave() const { return slave_; }
  // Types `keys`, as a person at the terminal would.
  bool type(const std::string& keys) const;
  // The settings as a comparable string.
  std::string settings() const;

 private:
  int master_ = -1;
  int slave_ = -1;
};

// What the modem-line request log says about `device`: whether a request ever set RTS or
// DTR off (Vpp on), and whether both were requested on after the last such request.
struct LineRequests {
  bool vpp_switched_on = false;
  bool ended_with_both_on = false;
  std::string all;
};
LineRequests line_requests(const fs::path& log, const std::string& device);

// ---- The fixture: one radiosim and one radprog in a scratch folder ----

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts radiosim, unpaced unless `args` says otherwise, with its results in the scratch
  // folder, and waits for the line's path.
  void start_radiosim(std::vector<std::string> args);

  // Starts radprog on `hex` (and `args`) against radiosim's line, with standard input `in`;
  // its output comes through `output_`, or `out` when not -1. `environment` as for
  // Child::start; `shell`, when not empty, is what a shell runs before it becomes radprog.
  void start_radprog(const fs::path& hex, int in, std::vector<std::string> args = {},
                     std::vector<std::string> environment = {}, const std::string& shell = "",
                     int out = -1);

  // Where radprog keeps its copies of the personality in these tests.
  fs::path copies() const { return dir_ / "state" / "personalities"; }

  // The copies in that folder, temporary files included; not the run log beside them.
  std::vector<fs::path> copy_files() const;

  // Nothing on standard error but the result line.
  void expect_no_error_output();

  // radprog's standard error names one copy and nothing else; returns its path.
  fs::path expect_only_the_copy_noted();

  // Runs `command` through the shell, as a user would paste it, with radprog-personality
  // on the PATH and radiosim's line as COM1; returns its exit code and fills `output`.
  int run_shell_command(const std::string& command, std::string* output);

  // Reads radprog's output to its end and waits for its exit; returns the exit code, or -1
  // when it did not end normally within `limit`.
  int finish_radprog(test_support::Clock::duration limit = std::chrono::seconds(50));

  // radprog with standard input /dev/null: no keystrokes.
  int run_radprog(const fs::path& hex, std::vector<std::string> args = {},
                  test_support::Clock::duration limit = std::chrono::seconds(50),
                  std::vector<std::string> environment = {});

  // radiosim ends by itself once radprog has closed the line; then its results are there.
  void expect_radiosim_ends();

  // The environment of a run with the modem-line request log preloaded, its log in
  // lines.log. The log library comes before the sanitizer's runtime; that is fine for it.
  std::vector<std::string> line_log_environment() const;

  std::vector<std::uint8_t> flash() const { return test_support::read_bytes(dir_ / "flash.bin"); }
  static std::vector<std::uint8_t> image(const std::vector<hex_image::Record>& records);

  fs::path dir_;
  std::vector<hex_image::Record> sample_records_;
  test_support::Child radiosim_;
  test_support::Child radprog_;
  std::string slave_path_;
  test_support::Pipe output_;
  std::string console_;
  std::string log_;
};

}  // namespace e2e

#endif
