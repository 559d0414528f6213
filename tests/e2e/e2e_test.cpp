// End-to-end runs of the built binaries: radprog flashes the radio that radiosim simulates on
// a pseudo-terminal, in real time. Each test checks what a user sees on the console, the
// exit code, and what the radio holds afterwards.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "gtest/gtest.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"
#include "sim/sim_platform.h"
#include "tests/support/console_texts.h"
#include "tests/support/hex_text.h"
#include "tests/support/processes.h"
#include "tests/support/trace_line.h"
#include "tools/hex_image.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test_support::Child;
using test_support::Clock;
using test_support::Pipe;
using test_support::read_bytes;
using test_support::read_text;
using test_support::read_until;
using test_support::write_bytes;

constexpr std::size_t kPersonality6k = 6144;

// The lines of `text` that contain `what`.
int count_lines_with(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) ++count;
  }
  return count;
}

// Polls the file at `path` until one of its lines contains `what`; false when `limit`
// passes first. radiosim writes its log line by line, so this follows what the radio saw.
bool wait_for_line_in(const fs::path& path, const std::string& what, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (count_lines_with(read_text(path), what) == 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- What radprog prints ----

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// The banner, what the arguments made radprog say (`arguments`), and the port's opening.
std::string opening(const std::string& arguments) {
  return test_support::kBanner + arguments + test_support::kOpeningCom1;
}

std::string saving() { return test_support::saving(kPersonality6k); }
std::string comparing() { return test_support::comparing(kPersonality6k); }
std::string restoring() { return test_support::reprogramming(kPersonality6k); }
std::string awake() { return test_support::kAwake; }

// From the start up to the loader's answer to the access code, for a radio that wakes at
// once and whose personality (6k, revision 129A) is saved at the first try.
std::string up_to_loader(const std::string& arguments = "") {
  return opening(arguments) + awake() + "The current flash software revision is 129A\n" +
         "Personality size is 6k\n" + saving() + comparing() +
         "Current personality information has been saved\n" + "Switching power with rts and dtr\n" +
         "Waiting out a couple of watchdog intervals." + std::string(12, '.') + "\r" + spaces(78) +
         "\r" + spaces(80) + "\r";
}

// The same up to and including "Erasing flash part...\n".
std::string up_to_erase(const std::string& arguments = "") {
  return up_to_loader(arguments) + "Zeroing flash part...\n" + "Erasing flash part...\n";
}

std::string programming(const std::vector<hex_image::Record>& records) {
  std::string text = "Programming part...\nAddress :\n";
  for (const hex_image::Record& record : records) {
    char line[16];
    std::snprintf(line, sizeof line, "\t%04X\r", record.address);
    text += line;
  }
  return text;
}

std::string programmed() {
  return "\n\nRadio programmed.\n"
         "Turning off power with rts and dtr\n";
}

const std::string& kClosing = test_support::kClosingCom1;
const std::string& kBeware = test_support::kBeware;

// ---- The fixture: one radiosim and one radprog in a scratch folder ----

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/radprog-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_TRUE(hex_image::parse(read_text(RADPROG_SAMPLE_HEX), &sample_records_, &error)) << error;
  }

  void TearDown() override {
    radprog_.stop();
    radiosim_.stop();
    if (HasFailure()) {
      std::fprintf(stderr, "radiosim's log:\n%s\nradiosim's errors:\n%s\nradprog's errors:\n%s\n",
                   read_text(dir_ / "radio.log").c_str(), read_text(dir_ / "radiosim.err").c_str(),
                   read_text(dir_ / "radprog.err").c_str());
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts radiosim, unpaced unless `args` says otherwise, with its results in the scratch
  // folder, and waits for the line's path.
  void start_radiosim(std::vector<std::string> args) {
    std::vector<std::string> argv = {RADIOSIM_PATH,  "--unpaced",
                                     "--log",        (dir_ / "radio.log").string(),
                                     "--flash-out",  (dir_ / "flash.bin").string(),
                                     "--eeprom-out", (dir_ / "eeprom.bin").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    slave_path_ = test_support::start_radiosim(&radiosim_, argv, (dir_ / "radiosim.err").string(),
                                               {"RADPROG_ACCESS_CODE"});
    ASSERT_NE(slave_path_, "") << "radiosim printed no path: " << read_text(dir_ / "radiosim.err");
  }

  // Starts radprog on `hex` (and `args`) against radiosim's line, with standard input `in`;
  // its output comes through `output_`, or `out` when not -1. `environment` as for
  // Child::start; `shell`, when not empty, is what a shell runs before it becomes radprog.
  void start_radprog(const fs::path& hex, int in, std::vector<std::string> args = {},
                     std::vector<std::string> environment = {}, const std::string& shell = "",
                     int out = -1) {
    std::vector<std::string> argv = {RADPROG_PATH, hex.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The copies of the personality go to the scratch folder (a test may say otherwise).
    environment.insert(environment.begin(), "RADPROG_PERSONALITY_DIR=" + copies().string());
    environment.insert(environment.begin(), "RADPROG_TRACE");  // a trace only when asked for
    environment.push_back("RADPROG_COM1=" + slave_path_);
    environment.push_back("RADPROG_ACCESS_CODE");
    if (!shell.empty())
      argv.insert(argv.begin(), {"/bin/sh", "-c", shell + "; exec \"$0\" \"$@\""});
    radprog_.start(argv, in, out >= 0 ? out : output_.write_end(), (dir_ / "radprog.err").string(),
                   environment);
    output_.close_write();
  }

  // Where radprog keeps its copies of the personality in these tests.
  fs::path copies() const { return dir_ / "state" / "personalities"; }

  // The copies in that folder, temporary files included; not the run log beside them.
  std::vector<fs::path> copy_files() const {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(copies(), ignored)) {
      if (entry.path().filename() == "runs.jsonl") continue;
      files.push_back(entry.path());
    }
    return files;
  }

  // Nothing on standard error but the result line.
  void expect_no_error_output() {
    EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "radprog.err")), "");
  }

  // radprog's standard error names one copy and nothing else; returns its path.
  fs::path expect_only_the_copy_noted() {
    const std::vector<fs::path> files = copy_files();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return fs::path();
    EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "radprog.err")),
              "radprog: the personality is saved in " + files[0].string() + "\n");
    return files[0];
  }

  // Runs `command` through the shell, as a user would paste it, with radprog-personality
  // on the PATH and radiosim's line as COM1; returns its exit code and fills `output`.
  int run_shell_command(const std::string& command, std::string* output) {
    Pipe out;
    Child shell;
    const std::string bin = fs::path(RADPROG_PERSONALITY_PATH).parent_path().string();
    const char* path = getenv("PATH");
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    shell.start({"/bin/sh", "-c", command}, null_fd, out.write_end(),
                (dir_ / "companion.err").string(),
                {"RADPROG_COM1=" + slave_path_,
                 "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    close(null_fd);
    out.close_write();
    read_until(out.read_end(), output, seconds(50), [](const std::string&) { return false; });
    const int status = shell.wait(seconds(5));
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Reads radprog's output to its end and waits for its exit; returns the exit code, or -1
  // when it did not end normally within `limit`.
  int finish_radprog(Clock::duration limit = seconds(50)) {
    read_until(output_.read_end(), &console_, limit, [](const std::string&) { return false; });
    const int status = radprog_.wait(seconds(5));
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // radprog with standard input /dev/null: no keystrokes.
  int run_radprog(const fs::path& hex, std::vector<std::string> args = {},
                  Clock::duration limit = seconds(50), std::vector<std::string> environment = {}) {
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    start_radprog(hex, null_fd, std::move(args), std::move(environment));
    close(null_fd);
    return finish_radprog(limit);
  }

  // radiosim ends by itself once radprog has closed the line; then its results are there.
  void expect_radiosim_ends() {
    const int status = radiosim_.wait(seconds(10));
    ASSERT_NE(status, -1) << "radiosim did not end after radprog closed the line";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    log_ = read_text(dir_ / "radio.log");
  }

  // The environment of a run with the modem-line request log preloaded, its log in
  // lines.log. The log library comes before the sanitizer's runtime; that is fine for it.
  std::vector<std::string> line_log_environment() const {
    const char* asan = getenv("ASAN_OPTIONS");
    return {
        std::string("LD_PRELOAD=") + LINE_REQUEST_LOG,
        "RADPROG_TEST_LINE_LOG=" + (dir_ / "lines.log").string(),
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  }

  std::vector<std::uint8_t> flash() const { return read_bytes(dir_ / "flash.bin"); }
  static std::vector<std::uint8_t> image(const std::vector<hex_image::Record>& records) {
    const hex_image::Image image = hex_image::image_of(records);
    return std::vector<std::uint8_t>(image.begin(), image.end());
  }

  fs::path dir_;
  std::vector<hex_image::Record> sample_records_;
  Child radiosim_;
  Child radprog_;
  std::string slave_path_;
  Pipe output_;
  std::string console_;
  std::string log_;
};

TEST_F(EndToEnd, WholeRunWithAnUnchangedEepromProgramsTheFile) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX), 0);
  EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                          comparing() + "The eeprom was not corrupted\n" + kClosing);
  const fs::path copy = expect_only_the_copy_noted();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_)) << "the radio's flash differs from the file";
  EXPECT_TRUE(read_bytes(copy) == read_bytes(dir_ / "eeprom.bin"));
  EXPECT_EQ(count_lines_with(log_, "firmware: G9"), 1);
}

// On a terminal each progress line overwrites the last, so radprog may leave out those the
// screen would only show for an instant: what the terminal gets is the pipe's transcript
// with some progress lines missing, never one out of order, and always the last address.
TEST_F(EndToEnd, TerminalConsoleGetsTheSameTextWithFewerProgressLines) {
  std::string console_path;
  const int master = test_support::open_pty(O_NONBLOCK, &console_path);
  ASSERT_GE(master, 0);
  const int console = open(console_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(console, 0);
  termios modes{};
  ASSERT_EQ(tcgetattr(console, &modes), 0);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as radprog writes them
  ASSERT_EQ(tcsetattr(console, TCSANOW, &modes), 0);

  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, {}, "", console);
  close(null_fd);
  close(console);
  // The pty's master reads end with EIO once radprog, the last holder of the slave, ends.
  read_until(master, &console_, seconds(50), [](const std::string&) { return false; });
  const int status = radprog_.wait(seconds(5));
  close(master);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string head = up_to_erase() + "Programming part...\nAddress :\n";
  const std::string tail =
      programmed() + awake() + comparing() + "The eeprom was not corrupted\n" + kClosing;
  ASSERT_TRUE(console_.rfind(head, 0) == 0) << console_;
  ASSERT_TRUE(ends_with(console_, tail)) << console_;
  ASSERT_GE(console_.size(), head.size() + tail.size());
  const std::string shown =
      console_.substr(head.size(), console_.size() - head.size() - tail.size());

  std::vector<std::string> expected;
  for (const hex_image::Record& record : sample_records_) {
    char line[16];
    std::snprintf(line, sizeof line, "\t%04X\r", record.address);
    expected.push_back(line);
  }
  std::size_t at = 0;
  std::size_t next = 0;  // the first expected line not yet matched
  int lines = 0;
  std::string last;
  while (at < shown.size()) {
    const std::string line = shown.substr(at, 6);
    while (next < expected.size() && expected[next] != line) ++next;
    ASSERT_LT(next, expected.size())
        << "not a progress line in file order at " << at << ": " << shown;
    last = expected[next++];
    at += line.size();
    ++lines;
  }
  EXPECT_EQ(last, expected.back()) << "the last address must always be written";
  EXPECT_LT(lines, static_cast<int>(expected.size())) << shown;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_));
}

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

TEST_F(EndToEnd, EepromCorruptedDuringFlashingIsRestored) {
  std::string eeprom(kPersonality6k, '\0');
  for (std::size_t i = 0; i < eeprom.size(); ++i) {
    eeprom[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  }
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  ASSERT_NO_FATAL_FAILURE(
      start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string(), "--corrupt", "10"}));
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX), 0);
  // Both checks find the difference; the first restore puts the saved copy back.
  EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                          comparing() + awake() + comparing() + "The eeprom was corrupted\n" +
                          restoring() + comparing() + "The eeprom has been restored\n" + kClosing);
  const fs::path copy = expect_only_the_copy_noted();
  EXPECT_TRUE(read_bytes(copy) == std::vector<std::uint8_t>(eeprom.begin(), eeprom.end()));
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(read_bytes(dir_ / "eeprom.bin") ==
              std::vector<std::uint8_t>(eeprom.begin(), eeprom.end()))
      << "the radio's EEPROM differs from the original";
  EXPECT_EQ(count_lines_with(log_, "bytes corrupted"), 1);
  EXPECT_EQ(count_lines_with(log_, "firmware: restore started"), 1);
  EXPECT_TRUE(flash() == image(sample_records_));
}

TEST_F(EndToEnd, KeystrokeWhileTheLoaderErasesCancelsAndRestoresTheTerminal) {
  std::string keyboard_path;
  const int terminal = test_support::open_pty(0, &keyboard_path);
  ASSERT_GE(terminal, 0);
  const int keyboard = open(keyboard_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keyboard, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(keyboard, &before), 0);

  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--slow-erase", "5"}));
  const fs::path trace_path = dir_ / "trace.txt";
  start_radprog(RADPROG_SAMPLE_HEX, keyboard, {}, {"RADPROG_TRACE=" + trace_path.string()});
  const std::string erasing = "Erasing flash part...\n";
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(40), [&](const std::string& t) {
    return t.find(erasing) != std::string::npos;
  }));
  ASSERT_NE(console_.find(erasing), std::string::npos) << console_;
  // The console line comes just before the command goes out: the key waits for the radio
  // to have it, or the cancel would discard the unsent command instead.
  ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: erase", seconds(20)));
  ASSERT_EQ(write(terminal, "k", 1), 1);
  EXPECT_EQ(finish_radprog(), 0);
  EXPECT_EQ(console_, up_to_erase() + "Programming cancelled.\n" + kBeware + kClosing);

  termios after{};
  ASSERT_EQ(tcgetattr(keyboard, &after), 0);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(0, std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc));
  EXPECT_EQ(cfgetispeed(&before), cfgetispeed(&after));
  EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
  close(keyboard);
  close(terminal);

  const std::vector<fs::path> files = copy_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "radprog.err")),
            "radprog: the personality is saved in " + files[0].string() +
                "\nradprog: the radio needs flashing first: its flash is erased or partly "
                "programmed, so it cannot take the personality until it runs a firmware again\n"
                "radprog: to restore it: RADPROG_COM1='" +
                slave_path_ + "' radprog-personality restore '" + files[0].string() +
                "' -1 /9600\n");
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "loader: erase"), 1);
  EXPECT_EQ(count_lines_with(log_, "loader: record"), 0);
  // The keystroke is traced as it was taken, while Vpp was on.
  const std::string trace = read_text(trace_path);
  EXPECT_EQ(count_lines_with(trace, "  KEY 6B |k|"), 1) << trace;
  EXPECT_LT(trace.find("DTR off -> Vpp on"), trace.find("  KEY 6B |k|"));
}

TEST_F(EndToEnd, BadChecksumEndsTheProgramBeforeThePortIsOpened) {
  // The sample with the checksum of its third record spoilt. The file is checked whole
  // right after its open, so radprog ends with exit code 2 and never opens the line: no
  // radiosim is needed, and the port named is a path that does not exist.
  std::string hex = read_text(RADPROG_SAMPLE_HEX);
  std::size_t line = 0;
  for (int i = 0; i < 3; ++i) line = hex.find(':', line + (i > 0));
  const std::size_t checksum = hex.find('\r', line) - 2;
  hex[checksum] = hex[checksum] == '0' ? '1' : '0';
  write_bytes(dir_ / "bad.hex", hex);

  slave_path_ = (dir_ / "no-such-port").string();
  EXPECT_EQ(run_radprog(dir_ / "bad.hex"), 2);
  EXPECT_EQ(console_, test_support::kBanner + "\n\n\bERROR : File contains bad checksum\n");
  expect_no_error_output();
}

TEST_F(EndToEnd, PacedLineAtACustomRate) {
  // 28800 bit/s is no standard termios rate: the line must carry it as a custom one, and
  // radiosim must pace its replies by it.
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--paced"}));
  const auto start = Clock::now();
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX, {"/28800"}), 0);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(console_, up_to_erase("Radio baud rate changed to 28800 baud.\n") +
                          programming(sample_records_) + programmed() + awake() + comparing() +
                          "The eeprom was not corrupted\n" + kClosing);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "radiosim: line in use at 28800 bit/s"), 1) << log_;
  // Three personality transfers of 6144 bytes at 2880 bytes a second take 6.4 s on top of
  // the program's fixed waits (at least 14.5 s).
  EXPECT_GT(elapsed, 14.5 + 6.4);
  EXPECT_TRUE(flash() == image(sample_records_));
}

// The name of `signal_number` as radprog's lines give it.
std::string strsignal_name(int signal_number) {
  static const std::pair<int, const char*> names[] = {
      {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
      {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
      {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"}, {SIGPWR, "SIGPWR"},   {SIGXFSZ, "SIGXFSZ"},
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},
      {SIGABRT, "SIGABRT"}};
  for (const auto& name : names) {
    if (name.first == signal_number) return name.second;
  }
  return "?";
}

// ---- Hostile runs: each ends with RTS and DTR requested on, the terminal as it was and no
// process left behind ----

// A terminal for radprog's standard input: a pseudo-terminal's slave, not radprog's
// controlling terminal.
class Keyboard {
 public:
  Keyboard() {
    std::string path;
    master_ = test_support::open_pty(0, &path);
    if (master_ >= 0) slave_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Keyboard() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int slave() const { return slave_; }
  // The settings as a comparable string.
  std::string settings() const {
    termios now{};
    if (tcgetattr(slave_, &now) != 0) return "unreadable";
    char text[128];
    std::snprintf(text, sizeof text, "i%x o%x c%x l%x speed %u/%u", now.c_iflag, now.c_oflag,
                  now.c_cflag, now.c_lflag, static_cast<unsigned>(cfgetispeed(&now)),
                  static_cast<unsigned>(cfgetospeed(&now)));
    std::string settings = text;
    for (cc_t c : now.c_cc) settings += " " + std::to_string(c);
    return settings;
  }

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
LineRequests line_requests(const fs::path& log, const std::string& device) {
  LineRequests result;
  bool rts = false;
  bool dtr = false;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, device.size() + 1, device + " ") != 0) continue;
    result.all += line + "\n";
    std::istringstream words(line.substr(device.size() + 1));
    std::string request;
    words >> request;
    bool set_rts = false;
    bool set_dtr = false;
    for (std::string bit; words >> bit;) {
      set_rts |= bit == "RTS";
      set_dtr |= bit == "DTR";
    }
    if (request == "on") {
      rts |= set_rts;
      dtr |= set_dtr;
    } else if (request == "off") {
      rts &= !set_rts;
      dtr &= !set_dtr;
      result.vpp_switched_on |= set_rts || set_dtr;
    } else {
      rts = set_rts;
      dtr = set_dtr;
      result.vpp_switched_on |= !set_rts || !set_dtr;
    }
  }
  result.ended_with_both_on = rts && dtr;
  return result;
}

enum class Strike {
  kAbortSignal,    // a signal that asks the run to end
  kCrash,          // a signal that ends it at once, with its core dump
  kStopContinue,   // SIGTSTP, and SIGCONT once stopped
  kIgnoredHangUp,  // SIGHUP to a radprog started under nohup
  kIgnored,        // a signal radprog ignores while it holds the port (SIGTTIN, SIGTTOU)
  kStalledOutput,  // a standard output nobody reads, and SIGTERM
  kStalledSocket,  // standard output and error on a socket nobody reads, and SIGTERM
  kStalledTrace,   // the trace on a FIFO whose reader never reads, and SIGTERM
  kClosedInput,    // started with standard input closed; no strike
  kPortHangUp,     // TIOCVHANGUP on the port from another process
  kDuplicate,      // the signal, and once radprog has named it the same again, as GNU
                   // timeout sends it (to radprog, then to its process group)
  kSecondSignal,   // two different signals pending at once, with the line traced
};

struct Hostile {
  const char* name;
  Strike strike;
  int signal;
};

class HostileRun : public EndToEnd, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileRun, EndsWithRtsAndDtrOnTheTerminalAsItWasAndNoProcessLeft) {
  const Hostile& row = GetParam();
  Keyboard keyboard;
  ASSERT_GE(keyboard.slave(), 0);
  const std::string terminal_before = keyboard.settings();
  // The loader's erase lasts 5 s: the strike comes while Vpp is on.
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--slow-erase", "5"}));

  std::vector<std::string> environment = line_log_environment();
  // Standard error is judged line for line here: no copy of the personality, no note.
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  std::string shell;
  // A stop needs a process group whose parent group is in the same session; the kernel
  // drops SIGTSTP to an orphaned one (how the test was started decides that): this test
  // becomes such a group, radprog in it.
  if (row.strike == Strike::kStopContinue) setpgid(0, 0);
  if (row.strike == Strike::kClosedInput) shell = "exec <&-";
  if (row.strike == Strike::kIgnoredHangUp) shell = "trap '' HUP";
  // The core goes into the scratch folder (where the system writes cores as files).
  if (row.strike == Strike::kCrash) shell = "ulimit -c unlimited; cd " + dir_.string();
  const fs::path trace_path = dir_ / "trace.txt";
  const bool traced = row.strike == Strike::kSecondSignal || row.strike == Strike::kAbortSignal ||
                      row.strike == Strike::kPortHangUp;
  if (traced) environment.push_back("RADPROG_TRACE=" + trace_path.string());
  // A stalled reader: a pipe already full, that nobody reads until radprog has ended.
  Pipe stalled;
  if (row.strike == Strike::kStalledOutput) {
    fcntl(stalled.write_end(), F_SETPIPE_SZ, 4096);
    fcntl(stalled.write_end(), F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '#');
    while (write(stalled.write_end(), filler.data(), filler.size()) > 0) {
    }
    fcntl(stalled.write_end(), F_SETFL, 0);
  }
  // A stream socket, as a service manager's journal gives, already full; both standard
  // output and error go to it.
  int socket_ends[2] = {-1, -1};
  std::string socket_filler;
  if (row.strike == Strike::kStalledSocket) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
    const int small = 4096;
    setsockopt(socket_ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(socket_ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string filler(256, '#');
    for (ssize_t sent; (sent = send(socket_ends[0], filler.data(), filler.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) {
      socket_filler.append(filler, 0, static_cast<std::size_t>(sent));
    }
    shell = "exec 2>&1";
  }
  // A trace FIFO whose reader holds it open and never reads: a small pipe, soon full.
  int trace_reader = -1;
  if (row.strike == Strike::kStalledTrace) {
    const fs::path fifo = dir_ / "trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    trace_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(trace_reader, 0);
    fcntl(trace_reader, F_SETPIPE_SZ, 4096);
    environment.push_back("RADPROG_TRACE=" + fifo.string());
  }
  const int out = row.strike == Strike::kStalledOutput   ? stalled.write_end()
                  : row.strike == Strike::kStalledSocket ? socket_ends[0]
                                                         : -1;
  start_radprog(RADPROG_SAMPLE_HEX, keyboard.slave(), {}, environment, shell, out);
  stalled.close_write();
  const pid_t radprog = radprog_.pid();

  ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: erase", seconds(40)))
      << read_text(dir_ / "radprog.err");
  switch (row.strike) {
    case Strike::kAbortSignal:
    case Strike::kCrash:
    case Strike::kIgnoredHangUp:
    case Strike::kIgnored:
      kill(radprog, row.signal);
      break;
    case Strike::kStalledOutput:
    case Strike::kStalledSocket:
    case Strike::kStalledTrace:
      kill(radprog, SIGTERM);
      break;
    case Strike::kDuplicate:
      kill(radprog, row.signal);
      ASSERT_TRUE(wait_for_line_in(dir_ / "radprog.err", "ending the run", seconds(10)));
      kill(radprog, row.signal);
      break;
    case Strike::kSecondSignal:
      // Both pending while radprog is stopped: the second ends it before its own path could.
      kill(radprog, SIGSTOP);
      kill(radprog, SIGTERM);
      kill(radprog, row.signal);
      kill(radprog, SIGCONT);
      break;
    case Strike::kStopContinue: {
      // Vpp is on: the stop is held until the run has switched it off.
      kill(radprog, SIGTSTP);
      int status = 0;
      ASSERT_EQ(waitpid(radprog, &status, WUNTRACED), radprog);
      ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
      const LineRequests stopped = line_requests(dir_ / "lines.log", slave_path_);
      EXPECT_TRUE(stopped.vpp_switched_on && stopped.ended_with_both_on)
          << "stopped before Vpp was off: " << stopped.all;
      EXPECT_EQ(keyboard.settings(), terminal_before) << "stopped with the terminal raw";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(radprog, SIGCONT);
      break;
    }
    case Strike::kClosedInput:
      break;
    case Strike::kPortHangUp: {
      const int port = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(port, 0);
      const int result = ioctl(port, TIOCVHANGUP);
      const int error = errno;
      close(port);
      if (result != 0 && error == EPERM) GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
      ASSERT_EQ(result, 0) << std::strerror(error);
      break;
    }
  }

  int status = -1;
  if (row.strike == Strike::kStalledOutput) {
    // It must end without anybody reading: the console's kept bytes get a second at most.
    status = radprog_.wait(seconds(10));
    read_until(stalled.read_end(), &console_, seconds(5), [](const std::string&) { return false; });
    EXPECT_EQ(console_, std::string(4096, '#')) << "nothing more could be delivered";
  } else if (row.strike == Strike::kStalledSocket) {
    status = radprog_.wait(seconds(10));
    // radprog wrote without waiting and without making the socket non-blocking for the
    // other processes that share it.
    EXPECT_EQ(fcntl(socket_ends[0], F_GETFL) & O_NONBLOCK, 0);
    close(socket_ends[0]);
    read_until(socket_ends[1], &console_, seconds(5), [](const std::string&) { return false; });
    close(socket_ends[1]);
    EXPECT_EQ(console_, socket_filler) << "nothing more could be delivered";
  } else {
    read_until(output_.read_end(), &console_, seconds(50),
               [](const std::string&) { return false; });
    status = radprog_.wait(seconds(10));
  }
  ASSERT_NE(status, -1) << "radprog did not end";
  const std::string all_errors = read_text(dir_ / "radprog.err");
  // A crash ends the process at once, without a result line.
  const bool at_once = row.strike == Strike::kCrash;
  const std::string errors = at_once ? all_errors : test_support::notes_without_result(all_errors);
  const std::string sender = " from process " + std::to_string(getpid()) + ": ending the run\n";

  switch (row.strike) {
    case Strike::kAbortSignal:
    case Strike::kDuplicate:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(console_, up_to_erase() + "Programming cancelled.\n" + kBeware + kClosing);
      EXPECT_EQ(errors, std::string("radprog: ") + strsignal_name(row.signal) + sender);
      if (row.strike == Strike::kAbortSignal) {
        // The request is traced once, while Vpp is on, before the close.
        const std::string trace = read_text(trace_path);
        EXPECT_EQ(count_lines_with(trace, "  ABORT requested"), 1) << trace;
        EXPECT_LT(trace.find("DTR off -> Vpp on"), trace.find("  ABORT requested"));
        EXPECT_LT(trace.find("  ABORT requested"), trace.find("CLOSE COM1"));
      }
      break;
    case Strike::kCrash: {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), row.signal);
      // A core dump where the limits allow one (the sanitizers turn it off).
      rlimit core{};
      if (!RADPROG_SANITIZED && getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_max != 0) {
        EXPECT_TRUE(WCOREDUMP(status)) << "no core dump";
      }
      EXPECT_EQ(errors, std::string("radprog: ") + strsignal_name(row.signal) +
                            ": radprog crashed; RTS and DTR set on\n");
      break;
    }
    case Strike::kStalledOutput:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_NE(errors.find("radprog: SIGTERM" + sender), std::string::npos) << errors;
      EXPECT_NE(errors.find("bytes of console output could not be delivered and were dropped"),
                std::string::npos)
          << errors;
      break;
    case Strike::kSecondSignal: {
      // SIGINT is delivered first of the two pending; SIGTERM is the second.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "status " << status;
      EXPECT_NE(errors.find("radprog: SIGTERM, a second signal: RTS and DTR set on, exiting at "
                            "once\n"),
                std::string::npos)
          << errors;
      // The exit's line change is the trace's end, after Vpp on.
      const std::string trace = read_text(trace_path);
      std::vector<std::string> lines;
      std::istringstream in(trace);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      ASSERT_GE(lines.size(), 2u) << trace;
      const std::string& rts = lines[lines.size() - 2];
      const std::string& dtr = lines.back();
      EXPECT_TRUE(test_support::is_trace_line(rts) && test_support::is_trace_line(dtr)) << trace;
      EXPECT_NE(rts.find("  RTS on  -> Vpp undefined (RTS on, DTR off)"), std::string::npos)
          << trace;
      EXPECT_NE(dtr.find("  DTR on  -> Vpp off (RTS on, DTR on)"), std::string::npos) << trace;
      EXPECT_NE(trace.find("DTR off -> Vpp on (RTS off, DTR off)"), std::string::npos) << trace;
      break;
    }
    case Strike::kStalledSocket:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      break;
    case Strike::kStalledTrace: {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(console_, up_to_erase() + "Programming cancelled.\n" + kBeware + kClosing);
      const std::string dropped =
          " bytes of the trace could not be written and were dropped: its reader did not take "
          "them\n";
      EXPECT_EQ(errors.substr(0, errors.find(sender) + sender.size()), "radprog: SIGTERM" + sender);
      EXPECT_TRUE(errors.size() > dropped.size() && ends_with(errors, dropped)) << errors;
      // What the pipe took is the trace's start, whole lines.
      std::string trace;
      read_until(trace_reader, &trace, seconds(5), [](const std::string&) { return false; });
      close(trace_reader);
      EXPECT_NE(trace.find("OPEN COM1 "), std::string::npos) << trace.substr(0, 200);
      break;
    }
    case Strike::kStopContinue:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                              comparing() + "The eeprom was not corrupted\n" + kClosing);
      EXPECT_EQ(errors, "radprog: SIGTSTP while Vpp is on: radprog stops once Vpp is off\n");
      break;
    case Strike::kIgnoredHangUp:
    case Strike::kIgnored:
    case Strike::kClosedInput:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                              comparing() + "The eeprom was not corrupted\n" + kClosing);
      EXPECT_EQ(errors, "");
      break;
    case Strike::kPortHangUp:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(errors, "radprog: serial device " + slave_path_ +
                            " lost (Input/output error): ending the run\n");
      {
        // The loss is traced with its reason, then the abort request it raises.
        const std::string trace = read_text(trace_path);
        const std::string lost = "  ERROR COM1 " + slave_path_ + " lost: Input/output error";
        EXPECT_EQ(count_lines_with(trace, lost), 1) << trace;
        EXPECT_LT(trace.find(lost), trace.find("  ABORT requested")) << trace;
      }
      break;
  }

  const LineRequests lines = line_requests(dir_ / "lines.log", slave_path_);
  EXPECT_TRUE(lines.vpp_switched_on) << lines.all;
  EXPECT_TRUE(lines.ended_with_both_on) << lines.all;
  if (row.strike != Strike::kClosedInput) {
    EXPECT_EQ(keyboard.settings(), terminal_before);
  }
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  if (row.strike == Strike::kStopContinue || row.strike == Strike::kIgnoredHangUp ||
      row.strike == Strike::kIgnored || row.strike == Strike::kClosedInput) {
    EXPECT_TRUE(flash() == image(sample_records_)) << "the radio's flash differs from the file";
  }
}

#define ABORT_ROW(name) \
  Hostile { #name, Strike::kAbortSignal, name }
#define CRASH_ROW(name) \
  Hostile { #name, Strike::kCrash, name }

INSTANTIATE_TEST_SUITE_P(
    Table, HostileRun,
    ::testing::Values(ABORT_ROW(SIGINT), ABORT_ROW(SIGTERM), ABORT_ROW(SIGHUP), ABORT_ROW(SIGQUIT),
                      ABORT_ROW(SIGUSR1), ABORT_ROW(SIGUSR2), ABORT_ROW(SIGALRM),
                      ABORT_ROW(SIGVTALRM), ABORT_ROW(SIGPROF), ABORT_ROW(SIGXCPU),
                      ABORT_ROW(SIGPWR), ABORT_ROW(SIGXFSZ), CRASH_ROW(SIGSEGV), CRASH_ROW(SIGBUS),
                      CRASH_ROW(SIGFPE), CRASH_ROW(SIGILL), CRASH_ROW(SIGABRT),
                      Hostile{"stop_and_continue", Strike::kStopContinue, SIGTSTP},
                      Hostile{"nohup_SIGHUP", Strike::kIgnoredHangUp, SIGHUP},
                      Hostile{"SIGTTIN", Strike::kIgnored, SIGTTIN},
                      Hostile{"SIGTTOU", Strike::kIgnored, SIGTTOU},
                      Hostile{"stdout_nobody_reads", Strike::kStalledOutput, SIGTERM},
                      Hostile{"stdout_and_stderr_on_a_socket_nobody_reads", Strike::kStalledSocket,
                              SIGTERM},
                      Hostile{"trace_fifo_nobody_reads", Strike::kStalledTrace, SIGTERM},
                      Hostile{"stdin_closed", Strike::kClosedInput, 0},
                      Hostile{"port_hung_up", Strike::kPortHangUp, 0},
                      Hostile{"SIGTERM_twice_as_timeout_sends_it", Strike::kDuplicate, SIGTERM},
                      Hostile{"SIGINT_and_SIGTERM_at_once", Strike::kSecondSignal, SIGINT}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// The EEPROM of a radio whose personality matters: no byte of it is a generated pattern.
std::string distinct_eeprom() {
  std::string eeprom(kPersonality6k, '\0');
  for (std::size_t i = 0; i < eeprom.size(); ++i) {
    eeprom[i] = static_cast<char>((i * 167 + i / 97 + 5) & 0xFF);
  }
  return eeprom;
}

TEST_F(EndToEnd, TenFailedRestoresThenTheNotedCommandRestoresTheSavedCopy) {
  const std::string eeprom = distinct_eeprom();
  const std::vector<std::uint8_t> before(eeprom.begin(), eeprom.end());
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  ASSERT_NO_FATAL_FAILURE(start_radiosim(
      {"--eeprom", (dir_ / "eeprom-in.bin").string(), "--corrupt", "10", "--fail-restores", "10"}));
  // Ten restores of 384 blocks, each block taking the radio 5 ms, come on top of a run.
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX, {}, seconds(100)), 0);
  const std::string failed = "The eeprom write has failed.\nThe eeprom is still corrupted\n";
  EXPECT_EQ(count_lines_with(console_, "The eeprom is still corrupted"), 10);
  EXPECT_NE(console_.find(failed + kClosing), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  const std::vector<std::uint8_t> corrupted = read_bytes(dir_ / "eeprom.bin");
  ASSERT_EQ(corrupted.size(), kPersonality6k);
  EXPECT_FALSE(corrupted == before) << "the radio was meant to stay corrupted";

  // Standard error names the copy and the command that writes it back.
  const std::vector<fs::path> files = copy_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(read_bytes(files[0]) == before) << "the copy is the personality before the flashing";
  const std::string errors = read_text(dir_ / "radprog.err");
  const std::string prefix = "radprog: to restore it: ";
  const std::size_t at = errors.find(prefix);
  ASSERT_NE(at, std::string::npos) << errors;
  const std::string command =
      errors.substr(at + prefix.size(), errors.find('\n', at) - at - prefix.size());
  // It names the device the setting gave, so that it works pasted into any shell.
  const std::string device = "RADPROG_COM1='" + slave_path_ + "' ";
  EXPECT_EQ(command, device + "radprog-personality restore '" + files[0].string() + "' -1 /9600");

  // The same radio, its corrupted EEPROM in a second session: the command as printed, but
  // for the device, which a new session of the simulated radio gets anew.
  ASSERT_NO_FATAL_FAILURE(
      start_radiosim({"--eeprom", (dir_ / "eeprom.bin").string(), "--eeprom-out",
                      (dir_ / "eeprom-restored.bin").string()}));
  ASSERT_EQ(command.rfind(device, 0), 0u);
  const std::string pasted = "RADPROG_COM1='" + slave_path_ + "' " + command.substr(device.size());
  std::string restore_console;
  EXPECT_EQ(run_shell_command(pasted, &restore_console), 0) << read_text(dir_ / "companion.err");
  EXPECT_NE(restore_console.find("The eeprom has been restored\n"), std::string::npos)
      << restore_console;
  EXPECT_TRUE(ends_with(restore_console, kClosing));
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(read_bytes(dir_ / "eeprom-restored.bin") == before)
      << "the EEPROM differs from the personality before the flashing";

  // A third session compares the radio with the copy.
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-restored.bin").string()}));
  std::string compare_console;
  EXPECT_EQ(run_shell_command("radprog-personality compare '" + files[0].string() + "'",
                              &compare_console),
            0)
      << compare_console;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

TEST_F(EndToEnd, SigkillRightAfterVppWentOnLeavesACompletePrivateCopy) {
  const std::string eeprom = distinct_eeprom();
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string()}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd);
  close(null_fd);
  const std::string vpp_on = "Switching power with rts and dtr\n";
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(40), [&](const std::string& t) {
    return t.find(vpp_on) != std::string::npos;
  }));
  ASSERT_NE(console_.find(vpp_on), std::string::npos) << console_;
  ASSERT_EQ(kill(radprog_.pid(), SIGKILL), 0);
  const int status = radprog_.wait(seconds(5));
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const std::vector<fs::path> files = copy_files();
  ASSERT_EQ(files.size(), 1u) << "one copy and no temporary file";
  EXPECT_EQ(files[0].filename().string().substr(0, 8), "129A-6k-");
  EXPECT_EQ(files[0].extension(), ".bin");
  EXPECT_EQ(read_text(files[0]), eeprom);
  struct stat file_status {};
  ASSERT_EQ(stat(files[0].c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 07777, 0600u);
  struct stat folder_status {};
  ASSERT_EQ(stat(copies().c_str(), &folder_status), 0);
  EXPECT_EQ(folder_status.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(copies().parent_path().c_str(), &folder_status), 0);
  EXPECT_EQ(folder_status.st_mode & 07777, 0700u) << "parents made on the way are private too";
}

TEST_F(EndToEnd, CompanionSavesAndComparesWithTheLinesOn) {
  const std::string eeprom = distinct_eeprom();
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  const fs::path saved = dir_ / "saved personality.bin";
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string()}));
  std::string console;
  EXPECT_EQ(run_shell_command("radprog-personality save '" + saved.string() + "'", &console), 0)
      << console;
  EXPECT_NE(console.find("Current personality information has been saved\n"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(read_text(saved), eeprom);
  struct stat file_status {};
  ASSERT_EQ(stat(saved.c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 07777, 0600u);
  // A pseudo-terminal has no modem lines: the radio sees no sign of Vpp.
  EXPECT_EQ(count_lines_with(log_, "vpp on"), 0);
  EXPECT_EQ(count_lines_with(log_, "firmware: G9"), 1);

  std::string other = eeprom;
  other[3000] = static_cast<char>(other[3000] ^ 0x01);
  write_bytes(dir_ / "other.bin", other);
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string()}));
  console.clear();
  EXPECT_EQ(
      run_shell_command("radprog-personality compare " + (dir_ / "other.bin").string(), &console),
      1)
      << console;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

// A verified personality that cannot be kept on disk (here the file size limit stops its
// write, as a full disk would) ends the run before Vpp goes on, the radio as it was.
TEST_F(EndToEnd, CopyThatCannotBeSavedEndsTheRunBeforeVppGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, line_log_environment(),
                "ulimit -f 8");  // blocks of 512 bytes: less than a personality
  close(null_fd);
  EXPECT_EQ(finish_radprog(), 1);
  const std::string saved = "Current personality information has been saved\n";
  EXPECT_EQ(console_, up_to_loader().substr(0, up_to_loader().find(saved) + saved.size()) +
                          "Programming cancelled.\n" + kClosing);
  const std::string errors = test_support::notes_before_result(read_text(dir_ / "radprog.err"));
  EXPECT_EQ(errors.rfind("radprog: the personality was not saved on disk: cannot write ", 0), 0u)
      << errors;
  EXPECT_TRUE(ends_with(errors,
                        ": File too large\nradprog: nothing was flashed: make room on the disk, or "
                        "set RADPROG_PERSONALITY_DIR to another folder, or to \"off\" to flash "
                        "without a copy\n"))
      << errors;
  EXPECT_TRUE(copy_files().empty()) << "a temporary file was left";
  const LineRequests lines = line_requests(dir_ / "lines.log", slave_path_);
  EXPECT_FALSE(lines.vpp_switched_on) << lines.all;
  EXPECT_TRUE(lines.ended_with_both_on) << lines.all;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "loader:"), 0) << log_;
}

// A FILE without a folder is the working folder's, as a user types it in a shell.
TEST_F(EndToEnd, CompanionSavesToARelativeName) {
  const std::string eeprom = distinct_eeprom();
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string()}));
  std::string console;
  EXPECT_EQ(run_shell_command("cd '" + dir_.string() + "' && radprog-personality save backup.bin",
                              &console),
            0)
      << console;
  EXPECT_NE(console.find("The personality is saved in backup.bin\n"), std::string::npos) << console;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(read_text(dir_ / "backup.bin"), eeprom);
}

// What save must never replace is refused before the port opens (no radio is there to
// answer), the thing left as it was.
struct SaveRefusal {
  const char* name;
  const char* make;  // a shell command that makes $T
  const char* kind;
  bool needs_root;
};

class CompanionSaveRefusal : public EndToEnd, public ::testing::WithParamInterface<SaveRefusal> {};

TEST_P(CompanionSaveRefusal, LeavesItAloneBeforeThePortOpens) {
  const SaveRefusal& row = GetParam();
  if (row.needs_root && geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const fs::path target = dir_ / "target";
  write_bytes(dir_ / "elsewhere", "kept");
  std::string console;
  const std::string quoted = "'" + target.string() + "'";
  const std::string make = std::string("T=") + quoted + "; " + row.make;
  ASSERT_EQ(
      run_shell_command(make + " && stat -c %i:%F " + quoted + " >'" + (dir_ / "before").string() +
                            "' && radprog-personality save " + quoted + " -1",
                        &console),
      2);
  EXPECT_EQ(console,
            test_support::kPersonalityBanner + "ERROR : Can't write " + target.string() + ".\n");
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "companion.err")),
            "radprog-personality: cannot write " + target.string() + ": it is " + row.kind +
                ", and only a regular file or a new name is written\n");
  std::string after;
  ASSERT_EQ(run_shell_command("stat -c %i:%F " + quoted, &after), 0);
  EXPECT_EQ(after, read_text(dir_ / "before")) << "it was replaced";
  EXPECT_EQ(read_text(dir_ / "elsewhere"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CompanionSaveRefusal,
    ::testing::Values(
        SaveRefusal{"symbolic_link", "ln -s elsewhere \"$T\"", "a symbolic link", false},
        SaveRefusal{"fifo", "mkfifo -m 600 \"$T\"", "a FIFO", false},
        SaveRefusal{"folder", "mkdir \"$T\"", "a folder", false},
        SaveRefusal{"copy_of_dev_null", "mknod -m 666 \"$T\" c 1 3", "a device node", true}),
    [](const ::testing::TestParamInfo<SaveRefusal>& info) { return std::string(info.param.name); });

// A signal while the radio's personality comes in: the command is not done, says so in its
// own line, and names itself on standard error.
TEST_F(EndToEnd, CompanionCompareCutShortByASignalIsNotDone) {
  const std::string eeprom = distinct_eeprom();
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  write_bytes(dir_ / "same.bin", eeprom);
  // Paced: the 6144 bytes take more than six seconds to come.
  ASSERT_NO_FATAL_FAILURE(
      start_radiosim({"--paced", "--eeprom", (dir_ / "eeprom-in.bin").string()}));
  Pipe out;
  Child companion;
  const std::string same = (dir_ / "same.bin").string();
  companion.start({RADPROG_PERSONALITY_PATH, "compare", same}, -1, out.write_end(),
                  (dir_ / "companion.err").string(), {"RADPROG_COM1=" + slave_path_});
  out.close_write();
  std::string console;
  ASSERT_TRUE(read_until(out.read_end(), &console, seconds(30), [](const std::string& text) {
    return text.find("Comparing current personality   ") != std::string::npos;
  })) << console;
  kill(companion.pid(), SIGTERM);
  read_until(out.read_end(), &console, seconds(30), [](const std::string&) { return false; });
  const int status = companion.wait(seconds(10));
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_TRUE(
      ends_with(console, "\nThe comparison with " + same + " was cut short: not done\n" + kClosing))
      << console;
  EXPECT_EQ(console.find("does not hold"), std::string::npos);
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "companion.err")),
            "radprog-personality: SIGTERM from process " + std::to_string(getpid()) +
                ": ending the run\n");
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

// Hostile files and input: what reaches radprog before the port opens, or while it runs.
enum class Hostility {
  kDevZero,          // /dev/zero as the HEX file
  kDirectory,        // a directory as the HEX file
  kStalledFifo,      // a FIFO whose writer never writes
  kRewrittenFile,    // the HEX file replaced on disk during the erase
  kKeystrokeStream,  // standard input a pipe from `yes`
};

class HostileInput : public EndToEnd, public ::testing::WithParamInterface<Hostility> {};

TEST_P(HostileInput, EndsWithoutVppLeftOnTheTerminalAsItWasAndNoProcessLeft) {
  const Hostility hostility = GetParam();
  Keyboard keyboard;
  ASSERT_GE(keyboard.slave(), 0);
  const std::string terminal_before = keyboard.settings();
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--slow-erase", "5"}));
  std::vector<std::string> environment = line_log_environment();

  fs::path hex = dir_ / "fw.hex";
  int fifo_writer = -1;
  Child yes;
  Pipe keystrokes;
  int input = keyboard.slave();
  switch (hostility) {
    case Hostility::kDevZero:
      hex = "/dev/zero";
      break;
    case Hostility::kDirectory:
      hex = dir_;
      break;
    case Hostility::kStalledFifo:
      ASSERT_EQ(mkfifo(hex.c_str(), 0600), 0);
      fifo_writer = open(hex.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
      ASSERT_GE(fifo_writer, 0);
      break;
    case Hostility::kRewrittenFile:
      write_bytes(hex, read_text(RADPROG_SAMPLE_HEX));
      break;
    case Hostility::kKeystrokeStream:
      hex = RADPROG_SAMPLE_HEX;
      yes.start({"/usr/bin/yes"}, 0, keystrokes.write_end(), (dir_ / "yes.err").string());
      keystrokes.close_write();
      input = keystrokes.read_end();
      break;
  }
  start_radprog(hex, input, {}, environment);
  keystrokes.close_read();
  const pid_t radprog = radprog_.pid();

  int status = -1;
  if (hostility == Hostility::kStalledFifo) {
    // The read waits before the port is opened; a signal then has its default effect.
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(waitpid(radprog, &status, WNOHANG), 0) << "radprog did not wait for the FIFO";
    kill(radprog, SIGTERM);
  }
  if (hostility == Hostility::kRewrittenFile) {
    ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: erase", seconds(40)));
    // In place, as cp does it: the same file, cut and written anew.
    const std::string other_text = test_support::hex_file_text(145, 16, 0x0100);
    ASSERT_FALSE(test_support::flash_image_of(other_text) == image(sample_records_));
    write_bytes(hex, other_text);
  }
  read_until(output_.read_end(), &console_, seconds(50), [](const std::string&) { return false; });
  status = radprog_.wait(seconds(10));
  ASSERT_NE(status, -1) << "radprog did not end";
  yes.stop();
  if (fifo_writer >= 0) close(fifo_writer);
  const std::string errors = read_text(dir_ / "radprog.err");
  const LineRequests lines = line_requests(dir_ / "lines.log", slave_path_);

  switch (hostility) {
    case Hostility::kDevZero:
    case Hostility::kDirectory:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
      EXPECT_EQ(console_.find("Opening port"), std::string::npos) << console_;
      EXPECT_NE(errors, "");
      break;
    case Hostility::kStalledFifo:
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
      EXPECT_EQ(console_.find("Opening port"), std::string::npos) << console_;
      break;
    case Hostility::kRewrittenFile:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                              comparing() + "The eeprom was not corrupted\n" + kClosing);
      EXPECT_TRUE(lines.vpp_switched_on) << lines.all;
      break;
    case Hostility::kKeystrokeStream:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_GE(console_.size(), kClosing.size());
      EXPECT_EQ(console_.substr(console_.size() - kClosing.size()), kClosing) << console_;
      break;
  }
  if (hostility == Hostility::kRewrittenFile || hostility == Hostility::kKeystrokeStream) {
    EXPECT_TRUE(lines.ended_with_both_on) << lines.all;
    ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  } else {
    // The port was never opened: not one modem-line request, and the radio saw nothing.
    EXPECT_EQ(lines.all, "");
    EXPECT_EQ(read_text(dir_ / "radio.log").find("line in use"), std::string::npos);
  }
  if (hostility == Hostility::kRewrittenFile) {
    EXPECT_TRUE(flash() == image(sample_records_)) << "the flash is not the file as checked";
  }
  EXPECT_EQ(keyboard.settings(), terminal_before);
}

std::string hostility_name(const ::testing::TestParamInfo<Hostility>& info) {
  static const char* const names[] = {"dev_zero", "directory", "stalled_fifo",
                                      "file_rewritten_during_the_run", "yes_into_stdin"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput,
                         ::testing::Values(Hostility::kDevZero, Hostility::kDirectory,
                                           Hostility::kStalledFifo, Hostility::kRewrittenFile,
                                           Hostility::kKeystrokeStream),
                         hostility_name);

// ---- A signal ends a long wait at once ----

struct LongWait {
  const char* name;
  const char* console;  // what radprog has written when the signal comes
  const char* rest;     // what follows it: the wait cut short, and the end
};

class SignalInALongWait : public EndToEnd, public ::testing::WithParamInterface<LongWait> {};

TEST_P(SignalInALongWait, EndsItAndTheRunAtOnce) {
  const LongWait& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, environment);
  close(null_fd);
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(60), [&](const std::string& t) {
    return t.find(row.console) != std::string::npos;
  }));
  ASSERT_EQ(kill(radprog_.pid(), SIGTERM), 0);
  const auto signalled = Clock::now();
  EXPECT_EQ(finish_radprog(), 0);
  // The pause had more than 4 s to go: a run that sat it out would take that long. (The
  // watchdog wait's 9-tick steps are checked for in virtual time by the scenario tests.)
  EXPECT_LT(Clock::now() - signalled, seconds(2));
  // Dots that came before the signal, then the rest: no access code after the watchdog
  // wait, no comparison after the pause.
  std::string tail = console_.substr(console_.find(row.console) + std::strlen(row.console));
  tail.erase(0, tail.find_first_not_of('.'));
  EXPECT_EQ(tail, std::string(row.rest) + kBeware + kClosing) << console_;
  EXPECT_TRUE(line_requests(dir_ / "lines.log", slave_path_).ended_with_both_on);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "loader: access code accepted"), row.rest[0] == '\r' ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SignalInALongWait,
    ::testing::Values(
        LongWait{"watchdog_wait", "Waiting out a couple of watchdog intervals.",
                 "\r                                                                              "
                 "\rProgramming cancelled.\n"},
        LongWait{"pause_after_the_flashing", "Turning off power with rts and dtr\n", ""}),
    [](const ::testing::TestParamInfo<LongWait>& info) { return std::string(info.param.name); });

// ---- The guardian: RTS and DTR on after any death of radprog ----

// The modem-line requests in the log that process `pid` made, with the device and the
// request as the log gives them ("<device> on RTS DTR").
std::string requests_by(const fs::path& log, pid_t pid) {
  const std::string tail = " by " + std::to_string(pid);
  std::string requests;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) {
    if (ends_with(line, tail)) requests += line.substr(0, line.size() - tail.size()) + "\n";
  }
  return requests;
}

// What the guardian of a killed radprog says on standard error.
std::string guardian_note(pid_t radprog, const std::string& device) {
  return "radprog: radprog (process " + std::to_string(radprog) + ") ended without closing " +
         device + ": its guardian set RTS and DTR on (Vpp off)\n";
}

enum class Phase { kBackup, kWatchdogWait, kErase, kRecords, kPauseAfterFlashing, kRestore };

struct Kill {
  const char* name;
  Phase phase;
  bool whole_group;  // kill -9 of radprog's process group, not of radprog alone
};

class GuardianFixture : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // Orphans come to this process: a guardian that radprog did not reap stays visible here
    // as a zombie instead of being reaped by init at once.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // The one guardian of the running radprog.
  pid_t guardian_of(pid_t radprog) {
    const std::vector<pid_t> guardians = test_support::children_named(radprog, "radprog-guard");
    EXPECT_EQ(guardians.size(), 1u) << "radprog has no guardian, or more than one";
    return guardians.empty() ? -1 : guardians[0];
  }

  // Reads the console until it holds `text`.
  bool console_shows(const std::string& text) {
    return read_until(output_.read_end(), &console_, seconds(60),
                      [&](const std::string& t) { return t.find(text) != std::string::npos; }) &&
           console_.find(text) != std::string::npos;
  }
};

class GuardianTest : public GuardianFixture, public ::testing::WithParamInterface<Kill> {};

TEST_P(GuardianTest, SigkillLeavesTheGuardianToSetRtsAndDtrOn) {
  const Kill& row = GetParam();
  std::vector<std::string> radio;
  if (row.phase == Phase::kErase) radio = {"--slow-erase", "5"};
  if (row.phase == Phase::kRecords) radio = {"--paced"};
  if (row.phase == Phase::kRestore) radio = {"--corrupt", "10"};
  ASSERT_NO_FATAL_FAILURE(start_radiosim(radio));
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, environment);
  close(null_fd);
  const pid_t radprog = radprog_.pid();

  switch (row.phase) {
    case Phase::kBackup:
      ASSERT_TRUE(console_shows("Saving current personality")) << console_;
      break;
    case Phase::kWatchdogWait:
      ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
      break;
    case Phase::kErase:
      ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: erase", seconds(40)));
      break;
    case Phase::kRecords:
      ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: record 10 ", seconds(60)));
      break;
    case Phase::kPauseAfterFlashing:
      ASSERT_TRUE(console_shows("Turning off power with rts and dtr\n")) << console_;
      break;
    case Phase::kRestore:
      ASSERT_TRUE(console_shows("Reprogramming current personality")) << console_;
      break;
  }
  const pid_t guardian = guardian_of(radprog);
  ASSERT_GT(guardian, 0);
  ASSERT_EQ(kill(row.whole_group ? -radprog : radprog, SIGKILL), 0);
  const int status = radprog_.wait(seconds(5));
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(test_support::process_ends(guardian, seconds(5))) << "the guardian stayed";
  waitpid(guardian, nullptr, WNOHANG);  // it came to this process

  // The guardian asked for RTS and DTR on once, after the death, and never before.
  EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), slave_path_ + " on RTS DTR\n");
  const std::string errors = read_text(dir_ / "radprog.err");
  EXPECT_TRUE(ends_with(errors, guardian_note(radprog, slave_path_))) << errors;
  if (row.phase != Phase::kBackup) {
    EXPECT_TRUE(line_requests(dir_ / "lines.log", slave_path_).vpp_switched_on);
  }
  // The line is free: radiosim sees it closed.
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, GuardianTest,
    ::testing::Values(Kill{"backup", Phase::kBackup, false},
                      Kill{"watchdog_wait", Phase::kWatchdogWait, false},
                      Kill{"erase", Phase::kErase, false}, Kill{"records", Phase::kRecords, false},
                      Kill{"pause_after_the_flashing", Phase::kPauseAfterFlashing, false},
                      Kill{"restore", Phase::kRestore, false},
                      Kill{"process_group_in_the_watchdog_wait", Phase::kWatchdogWait, true}),
    [](const ::testing::TestParamInfo<Kill>& info) { return std::string(info.param.name); });

TEST_F(GuardianFixture, RadprogPersonalityIsGuardedToo) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--paced"}));  // a download that lasts
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_COM1=" + slave_path_);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  radprog_.start({RADPROG_PERSONALITY_PATH, "save", (dir_ / "copy.bin").string()}, null_fd,
                 output_.write_end(), (dir_ / "radprog.err").string(), environment);
  close(null_fd);
  output_.close_write();
  ASSERT_TRUE(console_shows("Saving current personality")) << console_;
  const pid_t companion = radprog_.pid();
  const pid_t guardian = guardian_of(companion);
  ASSERT_GT(guardian, 0);
  ASSERT_EQ(kill(companion, SIGKILL), 0);
  const int status = radprog_.wait(seconds(5));
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(test_support::process_ends(guardian, seconds(5)));
  waitpid(guardian, nullptr, WNOHANG);
  EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), slave_path_ + " on RTS DTR\n");
  EXPECT_EQ(read_text(dir_ / "radprog.err"), guardian_note(companion, slave_path_));
  EXPECT_FALSE(fs::exists(dir_ / "copy.bin"));
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

struct HangUp {
  const char* name;
  bool nohup;  // SIGHUP ignored from the start: the run goes on, and is then killed
};

class TerminalClosedTest : public GuardianFixture, public ::testing::WithParamInterface<HangUp> {};

TEST_P(TerminalClosedTest, TheGuardianOutlivesTheHangUp) {
  const HangUp& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  std::string terminal_path;
  int master = test_support::open_pty(0, &terminal_path);
  ASSERT_GE(master, 0);
  const int terminal = open(terminal_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  // radprog leads the terminal's session, as a login shell's job would.
  radprog_.lead_session();
  start_radprog(RADPROG_SAMPLE_HEX, terminal, {}, environment, row.nohup ? "trap '' HUP" : "");
  close(terminal);
  const pid_t radprog = radprog_.pid();
  ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
  const pid_t guardian = guardian_of(radprog);
  ASSERT_GT(guardian, 0);
  close(master);  // the terminal goes: the kernel hangs up radprog's session

  if (!row.nohup) {
    // SIGHUP asks the run to end: the watchdog wait stops, and radprog gives its word.
    EXPECT_EQ(finish_radprog(), 0);
    EXPECT_TRUE(ends_with(console_, "Programming cancelled.\n" + kBeware + kClosing)) << console_;
    EXPECT_EQ(read_text("/proc/" + std::to_string(guardian) + "/stat"), "") << "not reaped";
    EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), "");
    EXPECT_TRUE(line_requests(dir_ / "lines.log", slave_path_).ended_with_both_on);
  } else {
    // The run goes on without its terminal; then it is killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(test_support::children_named(radprog, "radprog-guard").size(), 1u);
    ASSERT_EQ(kill(radprog, SIGKILL), 0);
    const int status = radprog_.wait(seconds(5));
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(test_support::process_ends(guardian, seconds(5)));
    waitpid(guardian, nullptr, WNOHANG);
    EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), slave_path_ + " on RTS DTR\n");
    EXPECT_TRUE(ends_with(read_text(dir_ / "radprog.err"), guardian_note(radprog, slave_path_)));
  }
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalClosedTest,
                         ::testing::Values(HangUp{"hang_up", false},
                                           HangUp{"hang_up_under_nohup_then_sigkill", true}),
                         [](const ::testing::TestParamInfo<HangUp>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(GuardianFixture, ANormalEndReapsAQuietGuardian) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, line_log_environment());
  close(null_fd);
  ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
  const pid_t guardian = guardian_of(radprog_.pid());
  ASSERT_GT(guardian, 0);
  EXPECT_EQ(finish_radprog(), 0);
  EXPECT_TRUE(ends_with(console_, "The eeprom was not corrupted\n" + kClosing)) << console_;
  // Reaped by radprog before it ended: not even a zombie is left for this process.
  EXPECT_EQ(read_text("/proc/" + std::to_string(guardian) + "/stat"), "");
  EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), "");
  expect_only_the_copy_noted();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

TEST_F(GuardianFixture, AKilledGuardianLeavesTheRunToEndNormally) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, line_log_environment());
  close(null_fd);
  ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
  const pid_t guardian = guardian_of(radprog_.pid());
  ASSERT_GT(guardian, 0);
  ASSERT_EQ(kill(guardian, SIGKILL), 0);
  EXPECT_TRUE(test_support::process_ends(guardian, seconds(5)));
  EXPECT_EQ(finish_radprog(), 0);
  EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                          comparing() + "The eeprom was not corrupted\n" + kClosing);
  EXPECT_EQ(read_text("/proc/" + std::to_string(guardian) + "/stat"), "");
  expect_only_the_copy_noted();
  EXPECT_TRUE(line_requests(dir_ / "lines.log", slave_path_).ended_with_both_on);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_)) << "the radio's flash differs from the file";
}

}  // namespace
