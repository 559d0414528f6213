// End-to-end runs of the built binaries: radprog flashes the radio that radiosim simulates on
// a pseudo-terminal, in real time. Each test checks what a user sees on the console, the
// exit code, and what the radio holds afterwards.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/hex_image.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr std::size_t kPersonality6k = 6144;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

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

// ---- What radprog prints ----

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// The banner, what the arguments made radprog say (`arguments`), and the port's opening.
std::string opening(const std::string& arguments) {
  return "\nGeneral Purpose 80C52 Flash Programmer Driver v1.3\n"
         "\n"
         "       Press any key to abort flashing !!\n\n" +
         arguments +
         "The com ports are running out of the serial libraries\n"
         "Opening port COM1...\n";
}

// A personality transfer of `size` bytes: its message, the blinking mark (on after the
// 257th byte of every 512, off after the 512th) and its line-clearing text.
std::string transfer(const std::string& message, std::size_t size, int clearing) {
  std::string text = message;
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (count == 256) text += "\b*";
    if (++count == 512) {
      text += "\b ";
      count = 0;
    }
  }
  return text + "\r" + spaces(clearing) + "\r";
}

std::string saving() { return transfer("Saving current personality   ", kPersonality6k, 46); }
std::string comparing() { return transfer("Comparing current personality   ", kPersonality6k, 37); }
std::string restoring() {
  return transfer("Reprogramming current personality   ", kPersonality6k, 37);
}
std::string awake() { return "\nRadio is in programming mode\n"; }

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

const char kClosing[] = "Closing down port COM1\n";
const char kBeware[] = "Beware, the personality was not restored\n";

// ---- Processes ----

// Waits up to `limit` for `pid` to end; returns its wait status, or -1 on time-out.
int wait_for(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// A child process that is ended (SIGTERM, then SIGKILL) if it is still running when the
// test lets go of it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Forks and execs `argv` with standard input `in`, output `out` and error output to the
  // file `err`; `environment` holds NAME=VALUE settings to add, or NAME alone to remove.
  void start(const std::vector<std::string>& argv, int in, int out, const fs::path& err,
             const std::vector<std::string>& environment) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Should the test itself be killed (a CTest time-out), its children go too.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in != 0) dup2(in, 0);
      if (out != 1) dup2(out, 1);
      if (err_fd >= 0) dup2(err_fd, 2);
      for (int fd = 3; fd < 256; ++fd) close(fd);
      for (const std::string& setting : environment) {
        const std::size_t equals = setting.find('=');
        if (equals == std::string::npos) {
          unsetenv(setting.c_str());
        } else {
          setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
        }
      }
      execv(args[0], args.data());
      _exit(127);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits up to `limit` for the child to end by itself; returns its wait status, or -1.
  int wait(Clock::duration limit) {
    if (pid_ <= 0) return -1;
    const int status = wait_for(pid_, limit);
    if (status != -1) pid_ = -1;
    return status;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (wait_for(pid_, seconds(3)) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Appends what `fd` delivers to `text` until `done(text)` holds, the writer closes its end
// (returns true in both cases) or `limit` passes (returns false).
template <typename Done>
bool read_until(int fd, std::string* text, Clock::duration limit, Done done) {
  const auto deadline = Clock::now() + limit;
  while (!done(*text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return true;  // end of output
    }
  }
  return true;
}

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
      std::fprintf(stderr, "radiosim's log:\n%s\nradiosim's errors:\n%s\n",
                   read_text(dir_ / "radio.log").c_str(), read_text(dir_ / "radiosim.err").c_str());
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
    Pipe out;
    radiosim_.start(argv, 0, out.write_end(), dir_ / "radiosim.err", {"RADPROG_ACCESS_CODE"});
    out.close_write();
    std::string text;
    read_until(out.read_end(), &text, seconds(10),
               [](const std::string& t) { return t.find('\n') != std::string::npos; });
    ASSERT_NE(text.find('\n'), std::string::npos) << "radiosim printed no path: " << text;
    slave_path_ = text.substr(0, text.find('\n'));
  }

  // Starts radprog on `hex` (and `args`) against radiosim's line, with standard input `in`;
  // its output comes through `output_`.
  void start_radprog(const fs::path& hex, int in, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {RADPROG_PATH, hex.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    radprog_.start(argv, in, output_.write_end(), dir_ / "radprog.err",
                   {"RADPROG_COM1=" + slave_path_, "RADPROG_ACCESS_CODE"});
    output_.close_write();
  }

  // Reads radprog's output to its end and waits for its exit; returns the exit code, or -1
  // when it did not end normally in time.
  int finish_radprog() {
    read_until(output_.read_end(), &console_, seconds(50),
               [](const std::string&) { return false; });
    const int status = radprog_.wait(seconds(5));
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // radprog with standard input /dev/null: no keystrokes.
  int run_radprog(const fs::path& hex, std::vector<std::string> args = {}) {
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    start_radprog(hex, null_fd, std::move(args));
    close(null_fd);
    return finish_radprog();
  }

  // radiosim ends by itself once radprog has closed the line; then its results are there.
  void expect_radiosim_ends() {
    const int status = radiosim_.wait(seconds(10));
    ASSERT_NE(status, -1) << "radiosim did not end after radprog closed the line";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    log_ = read_text(dir_ / "radio.log");
  }

  void expect_no_error_output() { EXPECT_EQ(read_text(dir_ / "radprog.err"), ""); }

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
  expect_no_error_output();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_)) << "the radio's flash differs from the file";
  EXPECT_EQ(count_lines_with(log_, "firmware: G9"), 1);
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
  expect_no_error_output();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(read_bytes(dir_ / "eeprom.bin") ==
              std::vector<std::uint8_t>(eeprom.begin(), eeprom.end()))
      << "the radio's EEPROM differs from the original";
  EXPECT_EQ(count_lines_with(log_, "bytes corrupted"), 1);
  EXPECT_EQ(count_lines_with(log_, "firmware: restore started"), 1);
  EXPECT_TRUE(flash() == image(sample_records_));
}

TEST_F(EndToEnd, KeystrokeWhileTheLoaderErasesCancelsAndRestoresTheTerminal) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int keyboard = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keyboard, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(keyboard, &before), 0);

  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--slow-erase", "5"}));
  start_radprog(RADPROG_SAMPLE_HEX, keyboard);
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

  expect_no_error_output();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "loader: erase"), 1);
  EXPECT_EQ(count_lines_with(log_, "loader: record"), 0);
}

TEST_F(EndToEnd, BadChecksumEndsTheRunBeforeTheLoaderIsCommanded) {
  // The sample with the checksum of its third record spoilt.
  std::string hex = read_text(RADPROG_SAMPLE_HEX);
  std::size_t line = 0;
  for (int i = 0; i < 3; ++i) line = hex.find(':', line + (i > 0));
  const std::size_t checksum = hex.find('\r', line) - 2;
  hex[checksum] = hex[checksum] == '0' ? '1' : '0';
  write_bytes(dir_ / "bad.hex", hex);

  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  EXPECT_EQ(run_radprog(dir_ / "bad.hex"), 0);
  EXPECT_EQ(console_,
            up_to_loader() + "\n\n\bERROR : File contains bad checksum\n" + kBeware + kClosing);
  expect_no_error_output();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  // The whole file is checked before the first command: the radio keeps its old firmware.
  EXPECT_EQ(count_lines_with(log_, "loader: access code accepted"), 1);
  EXPECT_EQ(count_lines_with(log_, "loader: zero"), 0);
  EXPECT_EQ(count_lines_with(log_, "loader: erase"), 0);
  EXPECT_EQ(count_lines_with(log_, "loader: record"), 0);
  EXPECT_TRUE(flash() == image({})) << "the radio's flash was changed";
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

}  // namespace
