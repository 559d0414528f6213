// The line trace of a real run: its format, the access code masked, the same exchange as
// the simulated platform's trace of the same run, and a trace that cannot be written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"
#include "sim/sim_platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/trace_line.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using test_support::Child;
using test_support::Clock;
using test_support::Pipe;
using test_support::read_bytes;
using test_support::read_text;
using test_support::read_until;
using test_support::write_bytes;

// ---- The line trace ----

// A trace without its times, the bytes of consecutive lines of one direction in one line
// (how a read or a write groups them depends on the platform), and the port's path left
// out: what the POSIX platform's and the simulated platform's traces of one run share.
std::vector<std::string> exchange_of(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // The header and the console's pieces (cut where the platform's other events fall) are
    // left out; a long group's further lines join its first.
    if (test_support::is_header_line(line)) continue;
    if (test_support::is_continuation_line(line)) {
      const std::size_t arrow = line.find_first_of("-<", line.find('+'));
      line = "ticks  " + line.substr(arrow);
    }
    std::string event = line.substr(line.find("ticks  ") + 7);
    if (event.rfind("CONSOLE ", 0) == 0) continue;
    const bool bytes = event.rfind("-> ", 0) == 0 || event.rfind("<- ", 0) == 0;
    if (bytes) {
      std::string hex = event.substr(3, event.find('|') - 3);
      hex.erase(hex.find_last_not_of(' ') + 1);
      if (!lines.empty() && lines.back().compare(0, 3, event, 0, 3) == 0) {
        lines.back() += " " + hex;
      } else {
        lines.push_back(event.substr(0, 3) + hex);
      }
    } else {
      // "OPEN COM1 <path> at ..." without the path.
      std::size_t at = event.find(" at ");
      if (event.rfind("OPEN ", 0) == 0 && at != std::string::npos) {
        std::size_t path = event.rfind(' ', at - 1);
        if (path != std::string::npos) event.erase(path, at - path);
      }
      lines.push_back(event);
    }
  }
  return lines;
}

TEST_F(EndToEnd, TraceOfAWholeRunShowsTheExchangeWithTheAccessCodeMasked) {
  const fs::path trace_path = dir_ / "trace.txt";
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  EXPECT_EQ(
      run_radprog(RADPROG_SAMPLE_HEX, {}, seconds(50), {"RADPROG_TRACE=" + trace_path.string()}),
      0);
  expect_only_the_copy_noted();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_));
  EXPECT_EQ(fs::status(trace_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string trace = read_text(trace_path);
  const std::string code = RADPROG_BUILD_ACCESS_CODE;
  std::string code_hex;
  for (char c : code) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(c));
    code_hex += digits;
  }
  code_hex.pop_back();
  EXPECT_EQ(trace.find(code), std::string::npos) << "the access code shows in ASCII";
  EXPECT_EQ(trace.find(code_hex), std::string::npos) << "the access code shows in hex";
  EXPECT_EQ(count_lines_with(trace, "-> ** ** ** ** **  "), 1);
  std::istringstream lines(trace);
  int bad_lines = 0;
  bool in_header = true;
  for (std::string line; std::getline(lines, line);) {
    in_header = in_header && test_support::is_header_line(line);
    if (!in_header && !test_support::is_trace_line(line) && ++bad_lines < 5) ADD_FAILURE() << line;
  }
  EXPECT_EQ(bad_lines, 0);
  // The header: what the run was, in this order, before the first event.
  std::istringstream header(trace);
  for (const std::string& start :
       {std::string("# radprog line trace, version ") + RADPROG_VERSION,
        std::string("# started 20"),
        std::string("# command line: ") + RADPROG_PATH + " " + RADPROG_SAMPLE_HEX,
        std::string("# setting: RADPROG_COM1 from the environment"),
        std::string("# setting: RADPROG_PERSONALITY_DIR from the environment"),
        std::string("# setting: RADPROG_TRACE from the environment"),
        std::string("# access code: the build's"), std::string("# file: ") + RADPROG_SAMPLE_HEX,
        std::string("# port: COM1 /dev/pts/")}) {
    std::string line;
    std::getline(header, line);
    EXPECT_EQ(line.substr(0, start.size()), start);
  }
  EXPECT_NE(trace.find("  zero command\n"), std::string::npos);
  EXPECT_NE(trace.find("CONSOLE \"Erasing flash part...\\n\""), std::string::npos);
  EXPECT_EQ(count_lines_with(trace, "DTR off -> Vpp on (RTS off, DTR off)"), 1);
  EXPECT_NE(trace.find("CLOSE COM1"), std::string::npos);

  // The simulated platform's trace of the same run, event by event.
  sim::RadioSettings settings;
  settings.access_code = code;
  sim::RadioModel radio(settings);
  sim::SimPlatform platform(radio);
  ASSERT_EQ(sim::run_program(platform, {RADPROG_SAMPLE_HEX}).exit_code, 0);
  const std::vector<std::string> posix = exchange_of(trace);
  const std::vector<std::string> simulated = exchange_of(platform.trace());
  for (std::size_t i = 0; i < std::max(posix.size(), simulated.size()); ++i) {
    const std::string a = i < posix.size() ? posix[i] : "(none)";
    const std::string b = i < simulated.size() ? simulated[i] : "(none)";
    if (a != b) {
      ADD_FAILURE() << "line " << i << " differs:\n  POSIX: " << a.substr(0, 100)
                    << "\n  sim:   " << b.substr(0, 100);
      break;
    }
  }
}

// A trace the user's configuration file asks for is written as the environment's is, and
// RADPROG_TRACE=off in the environment asks for none over it.
class TraceSettingTest : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(TraceSettingTest, FromTheConfigurationFileUnlessTheEnvironmentSaysOff) {
  const bool off = GetParam();
  const fs::path trace_path = dir_ / "trace.txt";
  const fs::path conf = dir_ / "config" / "radprog" / "radprog.conf";
  fs::create_directories(conf.parent_path());
  std::ofstream(conf) << "RADPROG_TRACE=" << trace_path.string() << "\n";
  std::vector<std::string> settings = {"XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  if (off) settings.push_back("RADPROG_TRACE=off");
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX, {}, seconds(50), settings), 0);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  if (off) {
    EXPECT_FALSE(fs::exists(trace_path));
    EXPECT_FALSE(fs::exists("off"));
    return;
  }
  const std::string trace = read_text(trace_path);
  EXPECT_EQ(trace.rfind("# radprog line trace, version ", 0), 0u) << trace.substr(0, 200);
  EXPECT_NE(trace.find("# setting: RADPROG_TRACE from " + conf.string() + " line 1\n"),
            std::string::npos);
  EXPECT_NE(trace.find("  zero command\n"), std::string::npos);
  EXPECT_NE(trace.find("CLOSE COM1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceSettingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OffInTheEnvironment" : "ConfigurationFile";
                         });

// A trace file that stops taking bytes (here at the file size limit; a full disk is the
// same) is said once, and the run goes on to its end without it.
TEST_F(EndToEnd, TraceThatCannotBeWrittenIsSaidOnceAndTheRunGoesOn) {
  const fs::path trace_path = dir_ / "trace.txt";
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {},
                {"RADPROG_TRACE=" + trace_path.string(), "RADPROG_PERSONALITY_DIR=off"},
                "ulimit -f 8");  // blocks of 512 bytes
  close(null_fd);
  EXPECT_EQ(finish_radprog(), 0);
  EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                          comparing() + "The eeprom was not corrupted\n" + kClosing);
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "radprog.err")),
            "radprog: writing the trace to " + trace_path.string() +
                " failed (File too large): the rest of the trace is lost\n");
  EXPECT_EQ(fs::file_size(trace_path), 4096u);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_));
}

}  // namespace
}  // namespace e2e
