// The end-to-end fixture and the texts its tests expect: see e2e_fixture.h.
#include "tests/e2e/e2e_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>

namespace e2e {

using std::chrono::seconds;
using test_support::Child;
using test_support::Clock;
using test_support::Pipe;
using test_support::read_bytes;
using test_support::read_text;
using test_support::read_until;

// The lines of `text` that contain `what`.
int count_lines_with(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    // A line counts once however often `what` occurs in it. A last line that has no newline yet is
    // counted too.
    if (line.find(what) != std::string::npos) ++count;
  }
  return count;
}

// Polls the file at `path` until one of its lines contains `what`; false when `limit`
// passes first. radiosim writes its log line by line, so this follows what the radio saw.
bool wait_for_line_in(const fs::path& path, const std::string& what, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (count_lines_with(read_text(path), what) == 0) {
    // The deadline is checked after the file has been read, so even a zero `limit` gets one look.
    // Each round reads the whole file again.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ends_with(const std::string& text, const std::string& tail) {
  // The size test comes first because `text.size() - tail.size()` is unsigned and would wrap for a
  // text shorter than `tail`.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

namespace {

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// The banner, what the arguments made radprog say (`arguments`), and the port's opening.
std::string opening(const std::string& arguments) {
  return test_support::kBanner + arguments + test_support::kOpeningCom1;
}

std::string saving() { return test_support::saving(kPersonality6k); }

}  // namespace

std::string comparing() { return test_support::comparing(kPersonality6k); }
std::string restoring() { return test_support::reprogramming(kPersonality6k); }
std::string awake() { return test_support::kAwake; }

// From the start up to the loader's answer to the access code, for a radio that wakes at
// once and whose personality (6k, revision 129A) is saved at the first try.
std::string up_to_loader(const std::string& arguments) {
  // The wait's line is 43 characters and 12 dots, so 55 columns. The 78 spaces between carriage
  // returns blank it, and the 80 spaces blank the row once more.
  return opening(arguments) + awake() + "The current flash software revision is 129A\n" +
         "Personality size is 6k\n" + saving() + comparing() +
         "Current personality information has been saved\n" + "Switching power with rts and dtr\n" +
         "Waiting out a couple of watchdog intervals." + std::string(12, '.') + "\r" + spaces(78) +
         "\r" + spaces(80) + "\r";
}

// The same up to and including "Erasing flash part...\n".
std::string up_to_erase(const std::string& arguments) {
  return up_to_loader(arguments) + "Zeroing flash part...\n" + "Erasing flash part...\n";
}

std::string programming(const std::vector<hex_image::Record>& records) {
  std::string text = "Programming part...\nAddress :\n";
  for (const hex_image::Record& record : records) {
    // A line is a tab, at least four hex digits and a carriage return: address 0x100 gives
    // "\t0100\r", six characters and the terminating null. With no newline, each address
    // overwrites the last on a screen.
    char line[16];
    std::snprintf(line, sizeof line, "\t%04X\r", record.address);
    text += line;
  }
  return text;
}

std::string programmed() {
  // The progress lines end in a carriage return only, so the first newline leaves their row and
  // the second makes an empty one.
  return "\n\nRadio programmed.\n"
         "Turning off power with rts and dtr\n";
}

const std::string& kClosing = test_support::kClosingCom1;
const std::string& kBeware = test_support::kBeware;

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
  // A signal missing from the table, such as SIGTSTP, gives "?", so a comparison with radprog's
  // text fails visibly.
  return "?";
}

Keyboard::Keyboard() {
  std::string path;
  master_ = test_support::open_pty(0, &path);
  // O_NOCTTY keeps the slave from becoming the test process's controlling terminal, and O_CLOEXEC
  // keeps this descriptor out of programs the tests execute. If either open fails, `slave_` stays
  // negative, which callers must check before using it.
  if (master_ >= 0) slave_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Keyboard::~Keyboard() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool Keyboard::type(const std::string& keys) const {
  // Bytes written to the master arrive as input on the slave. An error (-1) and a short write both
  // give false.
  return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

std::string Keyboard::settings() const {
  termios now{};
  if (tcgetattr(slave_, &now) != 0) return "unreadable";
  char text[128];
  std::snprintf(text, sizeof text, "i%x o%x c%x l%x speed %u/%u", now.c_iflag, now.c_oflag,
                now.c_cflag, now.c_lflag, static_cast<unsigned>(cfgetispeed(&now)),
                static_cast<unsigned>(cfgetospeed(&now)));
  std::string settings = text;
  // `cc_t` is a character type; std::to_string promotes it to int, so control characters appear as
  // numbers, for example 3 for Ctrl-C.
  for (cc_t c : now.c_cc) settings += " " + std::to_string(c);
  return settings;
}

LineRequests line_requests(const fs::path& log, const std::string& device) {
  LineRequests result;
  bool rts = false;
  bool dtr = false;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) {
    // The space after the device is part of the match, so that "/dev/pts/1" does not also take the
    // lines of "/dev/pts/12".
    if (line.compare(0, device.size() + 1, device + " ") != 0) continue;
    result.all += line + "\n";
    std::istringstream words(line.substr(device.size() + 1));
    std::string request;
    words >> request;
    bool set_rts = false;
    bool set_dtr = false;
    // Words other than RTS and DTR are passed over, such as the "by" and process number that end a
    // line.
    for (std::string bit; words >> bit;) {
      set_rts |= bit == "RTS";
      set_dtr |= bit == "DTR";
    }
    // "on" adds the named lines, "off" takes them away, and any other request replaces the whole
    // state. So "on RTS DTR", "off DTR", "on RTS DTR" gives both results true: Vpp was switched on
    // at the second request and both lines are on at the end.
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
  // Both lines start as off, so a log without requests for the device gives false here.
  result.ended_with_both_on = rts && dtr;
  return result;
}

// The EEPROM of a radio whose personality matters: no byte of it is a generated pattern.
std::string distinct_eeprom() {
  std::string eeprom(kPersonality6k, '\0');
  for (std::size_t i = 0; i < eeprom.size(); ++i) {
    // The multiplier alone would repeat every 256 bytes; `i / 97` shifts the sequence as it goes.
    // Byte 0 is 5, while byte 256 is 7, because 256 / 97 adds 2.
    eeprom[i] = static_cast<char>((i * 167 + i / 97 + 5) & 0xFF);
  }
  return eeprom;
}

void EndToEnd::SetUp() {
  // mkdtemp writes the folder's final name over the X's, so this must be a writable array and not
  // a string literal.
  char pattern[] = "/tmp/radprog-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  std::string error;
  ASSERT_TRUE(hex_image::parse(read_text(RADPROG_SAMPLE_HEX), &sample_records_, &error)) << error;
}

void EndToEnd::TearDown() {
  // Both programs write into the scratch folder, so they are stopped before it is removed. The
  // logs are printed in between, while they still exist.
  radprog_.stop();
  radiosim_.stop();
  if (HasFailure()) {
    std::fprintf(stderr, "radiosim's log:\n%s\nradiosim's errors:\n%s\nradprog's errors:\n%s\n",
                 read_text(dir_ / "radio.log").c_str(), read_text(dir_ / "radiosim.err").c_str(),
                 read_text(dir_ / "radprog.err").c_str());
  }
  std::error_code ignored;
  // The overload with an error code does not throw when the removal fails.
  fs::remove_all(dir_, ignored);
}

void EndToEnd::start_radiosim(std::vector<std::string> args) {
  std::vector<std::string> argv = {RADIOSIM_PATH,  "--unpaced",
                                   "--log",        (dir_ / "radio.log").string(),
                                   "--flash-out",  (dir_ / "flash.bin").string(),
                                   "--eeprom-out", (dir_ / "eeprom.bin").string()};
  // The test's arguments come after the defaults, so a test can give an option again, such as a
  // second `--eeprom-out` for another session.
  argv.insert(argv.end(), args.begin(), args.end());
  slave_path_ = test_support::start_radiosim(&radiosim_, argv, (dir_ / "radiosim.err").string(),
                                             {"RADPROG_ACCESS_CODE"});
  // ASSERT returns from this function only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  // `start_radprog` needs the path set here, and a second radiosim replaces it.
  ASSERT_NE(slave_path_, "") << "radiosim printed no path: " << read_text(dir_ / "radiosim.err");
}

void EndToEnd::start_radprog(const fs::path& hex, int in, std::vector<std::string> args,
                             std::vector<std::string> environment, const std::string& shell,
                             int out) {
  std::vector<std::string> argv = {RADPROG_PATH, hex.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Both defaults go in front of the test's own entries, so that a test's RADPROG_TRACE or
  // RADPROG_PERSONALITY_DIR comes later in the list.
  environment.insert(environment.begin(), "RADPROG_PERSONALITY_DIR=" + copies().string());
  environment.insert(environment.begin(), "RADPROG_TRACE");  // a trace only when asked for
  environment.push_back("RADPROG_COM1=" + slave_path_);
  environment.push_back("RADPROG_ACCESS_CODE");
  // The shell takes the word after its script as `$0`, here radprog's path, and the rest as `$@`.
  // With "ulimit -f 8" it sets the limit and then execs radprog, which keeps the process number,
  // so signals sent to `radprog_.pid()` reach radprog itself.
  if (!shell.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", shell + "; exec \"$0\" \"$@\""});
  radprog_.start(argv, in, out >= 0 ? out : output_.write_end(), (dir_ / "radprog.err").string(),
                 environment);
  // While this process held the write end, reading `output_` would never reach its end. With it
  // closed, `output_` serves one radprog per test.
  output_.close_write();
}

std::vector<fs::path> EndToEnd::copy_files() const {
  std::vector<fs::path> files;
  std::error_code ignored;
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  // The order of the files is unspecified.
  for (const fs::directory_entry& entry : fs::directory_iterator(copies(), ignored)) {
    if (entry.path().filename() == "runs.jsonl") continue;
    files.push_back(entry.path());
  }
  return files;
}

void EndToEnd::expect_no_error_output() {
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "radprog.err")), "");
}

fs::path EndToEnd::expect_only_the_copy_noted() {
  const std::vector<fs::path> files = copy_files();
  EXPECT_EQ(files.size(), 1u);
  // EXPECT_EQ does not return, so this guard keeps `files[0]` from being read in an empty list.
  if (files.size() != 1) return fs::path();
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "radprog.err")),
            "radprog: the personality is saved in " + files[0].string() + "\n");
  return files[0];
}

int EndToEnd::run_shell_command(const std::string& command, std::string* output) {
  Pipe out;
  Child shell;
  const std::string bin = fs::path(RADPROG_PERSONALITY_PATH).parent_path().string();
  const char* path = getenv("PATH");
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The built program's folder goes first on the PATH, ahead of any installed radprog-personality.
  shell.start({"/bin/sh", "-c", command}, null_fd, out.write_end(),
              (dir_ / "companion.err").string(),
              {"RADPROG_COM1=" + slave_path_,
               "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  close(null_fd);
  out.close_write();
  // The condition is never true, so this reads until every writer has closed the pipe or the time
  // is up.
  read_until(out.read_end(), output, seconds(50), [](const std::string&) { return false; });
  const int status = shell.wait(seconds(5));
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int EndToEnd::finish_radprog(Clock::duration limit) {
  // This adds to what a test has already read into `console_`. The output is drained before the
  // wait because radprog could block on a full pipe and never exit.
  read_until(output_.read_end(), &console_, limit, [](const std::string&) { return false; });
  const int status = radprog_.wait(seconds(5));
  // The exit code means something only after a normal exit; a timeout and a death by signal both
  // become -1.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int EndToEnd::run_radprog(const fs::path& hex, std::vector<std::string> args, Clock::duration limit,
                          std::vector<std::string> environment) {
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(hex, null_fd, std::move(args), std::move(environment));
  close(null_fd);
  return finish_radprog(limit);
}

void EndToEnd::expect_radiosim_ends() {
  const int status = radiosim_.wait(seconds(10));
  ASSERT_NE(status, -1) << "radiosim did not end after radprog closed the line";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The log is read only after radiosim has ended, so it is complete. Tests read the flash and
  // EEPROM files after this call for the same reason.
  log_ = read_text(dir_ / "radio.log");
}

std::vector<std::string> EndToEnd::line_log_environment() const {
  // Options already set are kept and ours is appended after a colon: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0". Without it, AddressSanitizer would refuse to start
  // behind a preloaded library.
  const char* asan = getenv("ASAN_OPTIONS");
  return {
      std::string("LD_PRELOAD=") + LINE_REQUEST_LOG,
      "RADPROG_TEST_LINE_LOG=" + (dir_ / "lines.log").string(),
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
}

std::vector<std::uint8_t> EndToEnd::image(const std::vector<hex_image::Record>& records) {
  // The image is copied into a byte vector so that it compares directly with what `flash()`
  // returns.
  const hex_image::Image image = hex_image::image_of(records);
  return std::vector<std::uint8_t>(image.begin(), image.end());
}

}  // namespace e2e
