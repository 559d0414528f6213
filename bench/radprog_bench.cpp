// radprog_bench: radprog's speed and CPU use, each figure beside its target. It runs the
// built radprog against radiosim on pseudo-terminals (and over RFC 2217 on the loopback
// interface) and prints one table; it reports, it never fails on a figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform/platform.h"
#include "tests/support/hex_text.h"
#include "tests/support/processes.h"
#include "tests/support/timing_table.h"

namespace {

using Nanos = std::int64_t;

// One clock tick, in seconds: the platform's.
constexpr double kTickSeconds = static_cast<double>(CLOCK_TICK_NUMERATOR) / CLOCK_TICK_DENOMINATOR;

// One record send: the program command, then the record as the loader takes it (length,
// address high and low, type, 32 data bytes, checksum); the loader answers with one byte.
constexpr int kRecordDataBytes = 32;
constexpr int kRecordSendBytes = 1 + 4 + kRecordDataBytes + 1;
constexpr int kReplyBytes = 1;
constexpr int kMaxRecords = 65536 / kRecordDataBytes;  // 16-bit addresses
constexpr int kFlashSize = 65536;
constexpr int kPersonalityBytes = 6144;  // radiosim's default radio
// The progress line radprog prints after each record.
constexpr char kProgressLine[] = "\t0000\r";

// The program's own waits in a run that goes through without a fault are the rows of the
// timing table (tests/support/timing_table.h) marked as part of a sound run. Each ends at a
// tick boundary, so a wait of n ticks lasts at most n ticks.

// Targets.
constexpr double kTurnaroundTarget = 1.2;         // per-record turnaround over the ping-pong floor
constexpr double kCpuTarget = 0.01;               // CPU time over wall time
constexpr double kSlowLineCpuTarget = 0.005;      // CPU over wall time, whole run at 9600 bit/s
constexpr double kPacedRunTarget = 1.02;          // paced whole run over its bound
constexpr double kRfc2217TurnaroundTarget = 1.5;  // over RFC 2217, over a bare TCP ping-pong
constexpr double kManyRadiosTarget = 1.07;        // 64 runs at once, the slowest over a solo run

Nanos monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Nanos>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double to_seconds(Nanos nanos) { return static_cast<double>(nanos) / 1e9; }

Nanos timeval_nanos(const timeval& tv) {
  return static_cast<Nanos>(tv.tv_sec) * 1000000000 + static_cast<Nanos>(tv.tv_usec) * 1000;
}

Nanos own_cpu_now() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<Nanos>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

struct Spread {
  double mean = 0;  // seconds
  double median = 0;
  double p99 = 0;
};

Spread spread_of(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  double sum = 0;
  for (double v : values) sum += v;
  spread.mean = sum / static_cast<double>(values.size());
  std::sort(values.begin(), values.end());
  spread.median = values[values.size() / 2];
  spread.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  return spread;
}

// ---- The table ----

struct Row {
  std::string figure;
  std::string measured;
  std::string target;
  double of_target = -1;  // measured / target; -1 for a figure without a target
  std::string rerun;
};

std::vector<Row> table;
std::vector<std::string> notes;

void add_row(const std::string& figure, const std::string& measured, const std::string& target,
             double of_target, const std::string& rerun) {
  table.push_back({figure, measured, target, of_target, rerun});
}

void add_info(const std::string& figure, const std::string& measured, const std::string& rerun) {
  table.push_back({figure, measured, "-", -1, rerun});
}

void print_table() {
  std::size_t widths[3] = {6, 8, 6};
  for (const Row& row : table) {
    widths[0] = std::max(widths[0], row.figure.size());
    widths[1] = std::max(widths[1], row.measured.size());
    widths[2] = std::max(widths[2], row.target.size());
  }
  std::printf("\n%-*s  %-*s  %-*s  %-10s  %s\n", static_cast<int>(widths[0]), "figure",
              static_cast<int>(widths[1]), "measured", static_cast<int>(widths[2]), "target",
              "of target ", "rerun");
  for (const Row& row : table) {
    std::string ratio = "-";
    if (row.of_target >= 0) {
      ratio = format("%.3f %s", row.of_target, row.of_target <= 1.0 ? "met" : "MISS");
    }
    std::printf("%-*s  %-*s  %-*s  %-10s  %s\n", static_cast<int>(widths[0]), row.figure.c_str(),
                static_cast<int>(widths[1]), row.measured.c_str(), static_cast<int>(widths[2]),
                row.target.c_str(), ratio.c_str(), row.rerun.c_str());
  }
  if (!notes.empty()) std::printf("\n");
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
}

// ---- The machine's load while a part runs ----

// The machine's state at one moment: the load average over the last minute and the CPU
// counters (in clock ticks) of /proc/stat, whose steal column is the time the hypervisor
// gave this VM's processors to others.
struct MachineSample {
  double load = -1;
  long long total = 0, steal = 0;
};

MachineSample sample_machine() {
  MachineSample sample;
  std::ifstream("/proc/loadavg") >> sample.load;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long value = 0;
  stat >> cpu;
  for (int column = 0; column < 10 && stat >> value; ++column) {
    sample.total += value;
    if (column == 7) sample.steal = value;
  }
  return sample;
}

// The load and the steal time over the trials of one part, for the row beside its figures.
class MachineWatch {
 public:
  void begin() { start_ = sample_machine(); }
  void end() {
    const MachineSample now = sample_machine();
    loads_.push_back(start_.load);
    loads_.push_back(now.load);
    if (now.total > start_.total) {
      steals_.push_back(100.0 * static_cast<double>(now.steal - start_.steal) /
                        static_cast<double>(now.total - start_.total));
    }
  }
  // "load 3.1 to 11.5, steal 0.0% to 0.4%"
  std::string text() const {
    if (loads_.empty()) return "-";
    const auto load = std::minmax_element(loads_.begin(), loads_.end());
    std::string text = format("load %.1f to %.1f", *load.first, *load.second);
    if (!steals_.empty()) {
      const auto steal = std::minmax_element(steals_.begin(), steals_.end());
      text += format(", steal %.1f%% to %.1f%%", *steal.first, *steal.second);
    }
    return text;
  }

 private:
  MachineSample start_;
  std::vector<double> loads_, steals_;
};

void add_machine_row(const std::string& part, const MachineWatch& watch) {
  table.push_back({"  the machine during " + part, watch.text(), "-", -1, "-"});
}

// ---- Pseudo-terminals and processes ----

using test_support::open_pty;
using test_support::read_text;
using test_support::write_all;

// radiosim in the background: its slave path, its log and its end.
class Radiosim {
 public:
  // Starts `path` with `args`; its errors go to `err_path`. False when it printed no path.
  bool start(const std::string& path, const std::vector<std::string>& args,
             const std::string& err_path) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    slave_ = test_support::start_radiosim(&child_, argv, err_path, {}, std::chrono::seconds(5));
    return !slave_.empty();
  }

  const std::string& slave() const { return slave_; }

  // radiosim ends by itself once the line is closed; waits for that, up to 10 s.
  void wait_end() {
    child_.wait(std::chrono::seconds(10));
    child_.stop();
  }

 private:
  test_support::Child child_;
  std::string slave_;
};

// radprog on a pseudo-terminal of its own as keyboard and console (or with its output on a
// pipe instead): its output as it comes, keystrokes typed into it, its CPU clock while it
// runs, and its rusage at the end.
class Radprog {
 public:
  ~Radprog() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (output_fd_ >= 0 && output_fd_ != master_) close(output_fd_);
    if (pidfd_ >= 0) close(pidfd_);
  }

  bool start(const std::string& path, const std::vector<std::string>& args, const std::string& com1,
             bool output_on_pipe) {
    std::string console_path;
    master_ = open_pty(O_NONBLOCK, &console_path);
    if (master_ < 0) return false;
    int output_pipe[2] = {-1, -1};
    if (output_on_pipe && pipe2(output_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    output_fd_ = output_on_pipe ? output_pipe[0] : master_;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    started_ = monotonic_now();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int console = open(console_path.c_str(), O_RDWR | O_NOCTTY);
      if (console < 0) _exit(127);
      // The console's bytes as radprog writes them: no "\n" to "\r\n".
      termios modes{};
      if (tcgetattr(console, &modes) == 0) {
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(console, TCSANOW, &modes);
      }
      dup2(console, 0);
      dup2(output_on_pipe ? output_pipe[1] : console, 1);
      dup2(output_on_pipe ? output_pipe[1] : console, 2);
      if (output_on_pipe) fcntl(1, F_SETFL, 0);  // blocking, as a terminal would be
      if (console > 2) close(console);
      setenv("RADPROG_COM1", com1.c_str(), 1);
      // The benchmark's runs keep no copy of the personality (and write no note about one).
      setenv("RADPROG_PERSONALITY_DIR", "off", 1);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
    if (output_on_pipe) close(output_pipe[1]);
    if (pid_ < 0) return false;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (clock_getcpuclockid(pid_, &cpu_clock_) != 0) return false;
    return pidfd_ >= 0;
  }

  // How often radprog has gone to sleep so far (its voluntary context switches), or -1.
  long sleeps_now() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return -1;
  }

  // radprog's CPU time so far (user and system), while it runs.
  Nanos cpu_now() const {
    timespec used{};
    if (clock_gettime(cpu_clock_, &used) != 0) return -1;
    return static_cast<Nanos>(used.tv_sec) * 1000000000 + used.tv_nsec;
  }

  // Reads the console until `text` shows at or after `from`. Returns the offset just past
  // it, or npos when radprog ended first or `timeout_s` passed. `*seen` gets the time.
  std::size_t wait_for(const std::string& text, std::size_t from, double timeout_s,
                       Nanos* seen = nullptr) {
    const Nanos deadline = monotonic_now() + static_cast<Nanos>(timeout_s * 1e9);
    for (;;) {
      const std::size_t at = output_.find(text, from);
      if (at != std::string::npos) {
        if (seen != nullptr) *seen = last_read_;
        return at + text.size();
      }
      if (ended_ >= 0 || monotonic_now() >= deadline) return std::string::npos;
      pump(deadline);
    }
  }

  // Keeps reading the console for `seconds`.
  void pause(double seconds) {
    const Nanos deadline = monotonic_now() + static_cast<Nanos>(seconds * 1e9);
    while (ended_ < 0 && monotonic_now() < deadline) pump(deadline);
  }

  void press_key() { write_all(master_, "x", 1); }

  // Waits up to `timeout_s` for radprog to end (killing it after that), then reaps it.
  // False when it had to be killed.
  bool finish(double timeout_s) {
    const Nanos deadline = monotonic_now() + static_cast<Nanos>(timeout_s * 1e9);
    while (ended_ < 0 && monotonic_now() < deadline) pump(deadline);
    const bool ended = ended_ >= 0;
    if (!ended) kill(pid_, SIGKILL);
    wait4(pid_, &status_, 0, &usage_);
    if (ended_ < 0) ended_ = monotonic_now();
    pid_ = -1;
    drain();
    return ended;
  }

  const std::string& output() const { return output_; }
  double wall_seconds() const { return to_seconds(ended_ - started_); }
  double cpu_seconds() const {
    return to_seconds(timeval_nanos(usage_.ru_utime) + timeval_nanos(usage_.ru_stime));
  }
  int status() const { return status_; }

  // What to poll for console output and radprog's end: two entries.
  void poll_fds(pollfd* two) const {
    two[0] = {output_fd_, POLLIN, 0};
    two[1] = {pidfd_, POLLIN, 0};
  }
  // Takes what a poll of poll_fds found.
  void serve(const pollfd* two) {
    const Nanos now = monotonic_now();
    if (two[0].revents & POLLIN) drain();
    if ((two[1].revents & POLLIN) && ended_ < 0) {
      ended_ = now;
      drain();
    }
  }
  bool ended() const { return ended_ >= 0; }

 private:
  // One wait for console output or radprog's end, up to `deadline`.
  void pump(Nanos deadline) {
    pollfd fds[2];
    poll_fds(fds);
    Nanos left = std::max<Nanos>(0, deadline - monotonic_now());
    timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    if (ppoll(fds, 2, &timeout, nullptr) > 0) serve(fds);
  }

  void drain() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(output_fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      output_.append(buffer, static_cast<std::size_t>(n));
      last_read_ = monotonic_now();
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;     // the keyboard's pseudo-terminal
  int output_fd_ = -1;  // where the console is read: that terminal, or a pipe
  int pidfd_ = -1;
  clockid_t cpu_clock_{};
  Nanos started_ = 0;
  Nanos ended_ = -1;
  Nanos last_read_ = 0;
  std::string output_;
  int status_ = 0;
  rusage usage_{};
};

// CPU over wall time between two samples of a run.
struct Window {
  Nanos wall_start = 0, wall_end = 0;
  Nanos cpu_start = 0, cpu_end = 0;
  long sleeps_start = 0, sleeps_end = 0;

  void begin(const Radprog& run, Nanos at) {
    wall_start = at;
    cpu_start = run.cpu_now();
    sleeps_start = run.sleeps_now();
  }
  void end(const Radprog& run, Nanos at) {
    wall_end = at;
    cpu_end = run.cpu_now();
    sleeps_end = run.sleeps_now();
  }
  double cpu() const { return to_seconds(cpu_end - cpu_start); }
  long sleeps() const { return sleeps_end - sleeps_start; }
  bool valid() const { return wall_end > wall_start && cpu_start >= 0 && cpu_end >= cpu_start; }
  double wall() const { return to_seconds(wall_end - wall_start); }
  double share() const {
    return static_cast<double>(cpu_end - cpu_start) / static_cast<double>(wall_end - wall_start);
  }
};

// ---- radiosim's timestamped log ----

struct LogLine {
  double time;
  std::string text;
};

std::vector<LogLine> read_log(const std::string& path) {
  std::vector<LogLine> lines;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    char* end = nullptr;
    const double time = std::strtod(line.c_str(), &end);
    if (end != line.c_str() + space) continue;
    lines.push_back({time, line.substr(space + 1)});
  }
  return lines;
}

// The first line that holds `text`, or null.
const LogLine* find_line(const std::vector<LogLine>& log, const std::string& text) {
  for (const LogLine& line : log) {
    if (line.text.find(text) != std::string::npos) return &line;
  }
  return nullptr;
}

// What a run's log tells.
struct RadioFacts {
  bool complete = false;  // zero, erase and every record accepted, byte counts there
  double zero_command = 0, zero_done = 0, erase_command = 0, erase_done = 0;
  std::vector<double> record_ok;  // when each record was accepted
  long long bytes_in = 0;         // received by the radio
  long long bytes_out = 0;        // sent by the radio
};

RadioFacts read_facts(const std::string& log_path, int records) {
  RadioFacts facts;
  const std::vector<LogLine> log = read_log(log_path);
  const LogLine* zero = find_line(log, "loader: zero");
  const LogLine* zero_done = find_line(log, "loader: zero done");
  const LogLine* erase = find_line(log, "loader: erase");
  const LogLine* erase_done = find_line(log, "loader: erase done");
  const LogLine* counts = find_line(log, " bytes received, ");
  for (const LogLine& line : log) {
    if (line.text.rfind("loader: record ", 0) == 0 && line.text.size() >= 3 &&
        line.text.compare(line.text.size() - 3, 3, " ok") == 0) {
      facts.record_ok.push_back(line.time);
    }
  }
  if (counts != nullptr) {
    std::sscanf(counts->text.c_str(), "radiosim: %lld bytes received, %lld bytes sent",
                &facts.bytes_in, &facts.bytes_out);
  }
  if (zero == nullptr || zero_done == nullptr || erase == nullptr || erase_done == nullptr ||
      counts == nullptr || static_cast<int>(facts.record_ok.size()) != records) {
    return facts;
  }
  facts.zero_command = zero->time;
  facts.zero_done = zero_done->time;
  facts.erase_command = erase->time;
  facts.erase_done = erase_done->time;
  facts.complete = true;
  return facts;
}

// The time from the erase reply to each record's acceptance, record by record.
std::vector<double> record_turnarounds(const RadioFacts& facts) {
  std::vector<double> turnarounds;
  double previous = facts.erase_done;
  for (double at : facts.record_ok) {
    turnarounds.push_back(at - previous);
    previous = at;
  }
  return turnarounds;
}

// ---- The HEX file ----

std::uint8_t data_byte(int record, int index) {
  return static_cast<std::uint8_t>(record * 7 + index * 13 + 0x5A);
}

// Record `r` as the loader takes it, behind the program command: length, address, type 0,
// 32 data bytes from address r * 32, checksum.
void record_send(int r, std::uint8_t (&send)[kRecordSendBytes]) {
  const unsigned address = static_cast<unsigned>(r * kRecordDataBytes);
  send[0] = 0x00;
  send[1] = kRecordDataBytes;
  send[2] = static_cast<std::uint8_t>(address >> 8);
  send[3] = static_cast<std::uint8_t>(address & 0xFF);
  send[4] = 0x00;
  unsigned sum = send[1] + send[2] + send[3];
  for (int i = 0; i < kRecordDataBytes; ++i) {
    send[5 + i] = data_byte(r, i);
    sum += send[5 + i];
  }
  send[kRecordSendBytes - 1] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

// Writes `records` data records of 32 bytes from address 0 and the end record; fills
// `image` with the flash the radio should then hold.
bool write_hex(const std::string& path, int records, std::vector<std::uint8_t>* image) {
  image->assign(kFlashSize, 0xFF);
  std::string text;
  for (int r = 0; r < records; ++r) {
    std::uint8_t send[kRecordSendBytes];
    record_send(r, send);
    std::vector<std::uint8_t> data(send + 5, send + 5 + kRecordDataBytes);
    text += test_support::hex_line(r * kRecordDataBytes, 0, data) + "\r\n";
    std::copy(data.begin(), data.end(), image->begin() + r * kRecordDataBytes);
  }
  text += ":00000001FF\r\n";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

// ---- The measurements ----

struct Settings {
  std::string radprog = RADPROG_PATH;
  std::string radiosim = RADIOSIM_PATH;
  std::string work;
  int records = kMaxRecords;
  int floor_records = 512;  // records of the minimal host on a paced line
  int exchanges = 5000;
  int trials = 5;        // unpaced runs
  int paced_trials = 5;  // paced runs at each rate, each beside a minimal host
  bool output_on_pipe = false;
  double byte_wait_seconds = 5;
  double wake_seconds = 10;
  std::vector<std::string> only;

  bool wanted(const std::string& name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  }
};

std::string rerun(const std::string& part) { return "bench/run_bench.sh --only " + part; }

// Reads exactly `count` bytes from `fd`, each within `timeout_ms`. False on time-out or end.
bool read_exactly(int fd, std::uint8_t* bytes, std::size_t count, int timeout_ms) {
  std::size_t got = 0;
  while (got < count) {
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, bytes + got, count - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts `fd`, a pseudo-terminal's slave, in raw mode at `rate` (0: left as it is).
bool make_raw(int fd, int rate) {
  termios modes{};
  if (tcgetattr(fd, &modes) != 0) return false;
  cfmakeraw(&modes);
  if (rate == 9600) cfsetspeed(&modes, B9600);
  if (rate == 115200) cfsetspeed(&modes, B115200);
  return tcsetattr(fd, TCSANOW, &modes) == 0;
}

// 1. The floor: two processes ping-pong a record send and its reply over a raw
// pseudo-terminal with poll(), nothing else. With `console`, the host also writes
// radprog's progress line to a console pseudo-terminal (read by a third process) after
// each reply, as radprog does. Returns the exchange times, empty on failure.
std::vector<double> ping_pong(int exchanges, bool console) {
  std::vector<double> times;
  std::string slave_path;
  std::string console_path;
  const int master = open_pty(0, &slave_path);
  const int console_master = open_pty(0, &console_path);
  if (master < 0 || console_master < 0) return times;
  const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int console_slave = open(console_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0 || console_slave < 0 || !make_raw(slave, 0)) return times;

  const pid_t radio = fork();
  if (radio == 0) {
    // The radio: a reply for every complete record send. Only the host holds the slaves,
    // so that their close ends both children.
    close(slave);
    close(console_slave);
    close(console_master);
    const std::uint8_t reply[kReplyBytes] = {0x01};
    int pending = 0;
    for (;;) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) _exit(1);
      std::uint8_t buffer[512];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) _exit(0);  // the host closed its side
      pending += static_cast<int>(n);
      while (pending >= kRecordSendBytes) {
        pending -= kRecordSendBytes;
        if (!write_all(master, reply, sizeof reply)) _exit(1);
      }
    }
  }
  const pid_t reader = fork();
  if (reader == 0) {
    // The terminal: reads the console as it comes.
    close(slave);
    close(console_slave);
    close(master);
    for (;;) {
      char buffer[4096];
      if (read(console_master, buffer, sizeof buffer) <= 0) _exit(0);
    }
  }
  close(master);
  close(console_master);
  std::uint8_t send[kRecordSendBytes];
  record_send(0, send);
  const int warm_up = 200;
  bool ok = true;
  for (int i = 0; i < warm_up + exchanges && ok; ++i) {
    const Nanos start = monotonic_now();
    std::uint8_t reply[kReplyBytes];
    ok = write_all(slave, send, sizeof send) && read_exactly(slave, reply, sizeof reply, 5000);
    if (console) ok = ok && write_all(console_slave, kProgressLine, sizeof kProgressLine - 1);
    if (i >= warm_up) times.push_back(to_seconds(monotonic_now() - start));
  }
  close(slave);
  close(console_slave);
  waitpid(radio, nullptr, 0);
  waitpid(reader, nullptr, 0);
  if (!ok) times.clear();
  return times;
}

std::string spread_text(const Spread& spread) {
  return format("%.1f us mean, %.1f median, %.1f p99", spread.mean * 1e6, spread.median * 1e6,
                spread.p99 * 1e6);
}

// The floor's mean exchange time (-1 on failure), with its row named by `when`.
double measure_floor(const Settings& settings, const std::string& when) {
  const Spread spread = spread_of(ping_pong(settings.exchanges, false));
  if (spread.mean <= 0) {
    notes.push_back("floor: the ping-pong failed");
    return -1;
  }
  add_info(format("ping-pong floor, %s: %d bytes out, %d back", when.c_str(), kRecordSendBytes,
                  kReplyBytes),
           spread_text(spread), rerun("floor"));
  return spread.mean;
}

void measure_console_floor(const Settings& settings) {
  const Spread spread = spread_of(ping_pong(settings.exchanges, true));
  if (spread.mean <= 0) {
    notes.push_back("floor: the ping-pong with a console failed");
    return;
  }
  add_info("ping-pong floor + progress line to a console pty", spread_text(spread), rerun("floor"));
}

// What a minimal host does against radiosim: the record phase from radiosim's log, and its
// own CPU over the records and over one personality download.
struct HostFloor {
  bool ok = false;
  Spread turnaround;        // radiosim's log, as for radprog
  double records_cpu = 0;   // CPU over wall time through the records
  double record_cpu = 0;    // CPU seconds a record
  double transfer_cpu = 0;  // CPU over wall time through the download
  double transfer_wall = 0;
};

// A minimal host against radiosim started with `radiosim_args`, at `rate` (0: radiosim's
// default): "U", one "GA" download, the access code, zero, erase and `records` record
// sends, each a write and a poll() for the answer.
HostFloor measure_host_floor(const Settings& settings, const std::string& name,
                             std::vector<std::string> radiosim_args, int rate, int records) {
  HostFloor result;
  const std::string log_path = settings.work + "/" + name + ".log";
  radiosim_args.insert(radiosim_args.end(),
                       {"--slow-erase", "0", "--log-times", "--log", log_path});
  Radiosim radiosim;
  if (!radiosim.start(settings.radiosim, radiosim_args,
                      settings.work + "/" + name + ".radiosim.err")) {
    notes.push_back(name + ": radiosim did not start");
    return result;
  }
  const int fd = open(radiosim.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || !make_raw(fd, rate)) {
    notes.push_back(name + ": cannot open radiosim's line");
    return result;
  }
  usleep(100000);  // radiosim notices the open (it looks 50 times a second)
  const char* setting = std::getenv("RADPROG_ACCESS_CODE");
  const std::string code = setting != nullptr ? setting : RADPROG_BUILD_ACCESS_CODE;
  std::vector<std::uint8_t> personality(kPersonalityBytes);
  std::uint8_t reply = 0;
  bool ok = write_all(fd, "U", 1) && read_exactly(fd, &reply, 1, 5000) && reply == '>';
  const Nanos transfer_wall = monotonic_now();
  const Nanos transfer_cpu = own_cpu_now();
  ok = ok && write_all(fd, "GA", 2) &&
       read_exactly(fd, personality.data(), personality.size(), 5000);
  result.transfer_wall = to_seconds(monotonic_now() - transfer_wall);
  result.transfer_cpu = to_seconds(own_cpu_now() - transfer_cpu) / result.transfer_wall;
  const std::uint8_t zero = 0x02;
  const std::uint8_t erase = 0x01;
  ok = ok && write_all(fd, code.data(), code.size()) && read_exactly(fd, &reply, 1, 5000) &&
       reply == 0x01;
  ok = ok && write_all(fd, &zero, 1) && read_exactly(fd, &reply, 1, 5000) && reply == 0x01;
  ok = ok && write_all(fd, &erase, 1) && read_exactly(fd, &reply, 1, 5000) && reply == 0x01;
  const Nanos records_wall = monotonic_now();
  const Nanos records_cpu = own_cpu_now();
  for (int r = 0; r < records && ok; ++r) {
    std::uint8_t send[kRecordSendBytes];
    record_send(r, send);
    ok = write_all(fd, send, sizeof send) && read_exactly(fd, &reply, 1, 5000) && reply == 0x01;
  }
  result.records_cpu = static_cast<double>(own_cpu_now() - records_cpu) /
                       static_cast<double>(monotonic_now() - records_wall);
  result.record_cpu = to_seconds(own_cpu_now() - records_cpu) / records;
  close(fd);
  radiosim.wait_end();
  const RadioFacts facts = read_facts(log_path, records);
  if (!ok || !facts.complete) {
    notes.push_back(name + ": the minimal host's session failed; radiosim's log: " + log_path);
    return result;
  }
  result.turnaround = spread_of(record_turnarounds(facts));
  result.ok = true;
  return result;
}

// One radprog run against one radiosim, with the scratch paths it uses.
struct Session {
  Radiosim radiosim;
  Radprog radprog;
  std::string log_path;
  std::string flash_path;
  bool started = false;
};

void start_session(const Settings& settings, const std::string& name,
                   std::vector<std::string> radiosim_args, const std::vector<std::string>& args,
                   Session* session) {
  session->log_path = settings.work + "/" + name + ".log";
  session->flash_path = settings.work + "/" + name + ".flash";
  radiosim_args.insert(radiosim_args.end(), {"--log-times", "--log", session->log_path,
                                             "--flash-out", session->flash_path});
  if (!session->radiosim.start(settings.radiosim, radiosim_args,
                               settings.work + "/" + name + ".radiosim.err")) {
    notes.push_back(name + ": radiosim did not start");
    return;
  }
  session->started = session->radprog.start(settings.radprog, args, session->radiosim.slave(),
                                            settings.output_on_pipe);
  if (!session->started) notes.push_back(name + ": radprog did not start");
}

// Ends the session: radprog's end, then radiosim's (which writes its log). False (with a
// note) when radprog had to be killed or did not program the radio when it should have.
bool end_session(const std::string& name, double timeout_s, bool programs, Session* session) {
  const bool ended = session->radprog.finish(timeout_s);
  session->radiosim.wait_end();
  std::ofstream(session->log_path + ".console") << session->radprog.output();
  if (!ended) {
    notes.push_back(name + ": radprog did not end in time and was killed");
    return false;
  }
  if (programs && session->radprog.output().find("Radio programmed.") == std::string::npos) {
    notes.push_back(name + ": radprog did not program the radio; its console is in " +
                    session->log_path + ".console");
    return false;
  }
  return true;
}

void add_cpu_row(const std::string& figure, const Window& window, const std::string& part) {
  if (!window.valid()) {
    notes.push_back(figure + ": not measured (marker not seen)");
    return;
  }
  add_row(figure, format("%.3f%% of %.1f s", window.share() * 100, window.wall()), "<= 1%",
          window.share() / kCpuTarget, rerun(part));
}

// The stretches of a whole run, as the console shows them: the pause after the open (to the
// wake-up's answer), the personality download (to the comparison's heading), the watchdog
// wait (first to twelfth dot), the programming phase (its heading to "Radio programmed.")
// and the pause after flashing (to the wake-up's answer).
struct RunWindows {
  Window after_open, download, watchdog, programming, after_flashing;
};

// `in_watchdog` runs once the watchdog wait has begun, `after_flashing` once the pause after
// flashing has: the bench's own work fits into those waits.
bool follow_whole_run(Radprog& run, double timeout_s, RunWindows* windows,
                      const std::function<void()>& in_watchdog = {},
                      const std::function<void()>& after_flashing = {}) {
  struct Mark {
    const char* text;
    Window* begins;
    Window* ends;
  };
  const Mark marks[] = {
      {"Opening port COM1...\n", &windows->after_open, nullptr},
      {"Radio is in programming mode", nullptr, &windows->after_open},
      {"Saving current personality   ", &windows->download, nullptr},
      {"Comparing current personality   ", nullptr, &windows->download},
      {"Waiting out a couple of watchdog intervals.", nullptr, nullptr},
  };
  std::size_t pos = 0;
  Nanos at = 0;
  for (const Mark& mark : marks) {
    pos = run.wait_for(mark.text, pos, timeout_s, &at);
    if (pos == std::string::npos) return false;
    if (mark.begins != nullptr) mark.begins->begin(run, at);
    if (mark.ends != nullptr) mark.ends->end(run, at);
  }
  for (int dot = 1; dot <= 12; ++dot) {
    pos = run.wait_for(".", pos, 10, &at);
    if (pos == std::string::npos) return false;
    if (dot == 1) windows->watchdog.begin(run, at);
    if (dot == 1 && in_watchdog) in_watchdog();
    if (dot == 12) windows->watchdog.end(run, at);
  }
  const Mark later[] = {
      {"Address :\n", &windows->programming, nullptr},
      {"Radio programmed.", nullptr, &windows->programming},
      {"Turning off power with rts and dtr\n", &windows->after_flashing, nullptr},
      {"Radio is in programming mode", nullptr, &windows->after_flashing},
  };
  for (const Mark& mark : later) {
    pos = run.wait_for(mark.text, pos, timeout_s, &at);
    if (pos == std::string::npos) return false;
    if (mark.begins != nullptr) mark.begins->begin(run, at);
    if (mark.ends != nullptr) mark.ends->end(run, at);
    if (mark.begins == &windows->after_flashing && after_flashing) after_flashing();
  }
  return true;
}

bool flash_matches(const std::string& path, const std::vector<std::uint8_t>& image) {
  const std::string flash = read_text(path);
  return flash.size() == image.size() && std::memcmp(flash.data(), image.data(), image.size()) == 0;
}

double median_of(std::vector<double> values) { return spread_of(std::move(values)).median; }

// A figure over the trials: its median and its range, each value printed with `pattern`
// (a printf directive for one double), e.g. "1.37x (1.20x to 1.55x, 5 trials)".
// `figure` of each of `trials`, in trial order.
template <typename Trial, typename Figure>
std::vector<double> each_trial(const std::vector<Trial>& trials, Figure figure) {
  std::vector<double> values;
  for (const Trial& trial : trials) values.push_back(figure(trial));
  return values;
}

std::string median_range(const std::vector<double>& values, const char* pattern) {
  if (values.empty()) return "-";
  const auto bounds = std::minmax_element(values.begin(), values.end());
  const std::string text =
      std::string(pattern) + " (" + pattern + " to " + pattern + ", %zu trials)";
  return format(text.c_str(), median_of(values), *bounds.first, *bounds.second, values.size());
}

// One unpaced run and the floors measured inside its waits: the bare ping-pong during the
// watchdog wait; the minimal host against radiosim and the ping-pong with a console line
// during the pause after flashing. So all of them meet the same load on this machine.
struct ProgrammingTrial {
  bool ok = false;
  Spread radprog, floor, console_floor;
  HostFloor host;
  RunWindows windows;
  double cpu = 0, wall = 0, phase = 0;
};

ProgrammingTrial run_programming_trial(const Settings& settings, const std::string& name,
                                       const std::string& hex,
                                       const std::vector<std::uint8_t>& image) {
  ProgrammingTrial trial;
  Session session;
  start_session(settings, name, {"--unpaced", "--slow-erase", "0"}, {hex}, &session);
  if (!session.started) return trial;
  const int exchanges = std::min(settings.exchanges, 3000);  // well inside the waits
  const bool followed = follow_whole_run(
      session.radprog, 120, &trial.windows,
      [&] { trial.floor = spread_of(ping_pong(exchanges, false)); },
      [&] {
        trial.host =
            measure_host_floor(settings, "host-" + name, {"--unpaced"}, 0, settings.records);
        trial.console_floor = spread_of(ping_pong(exchanges, true));
      });
  if (!end_session(name, 120, true, &session)) return trial;
  const RadioFacts facts = read_facts(session.log_path, settings.records);
  if (!followed || !facts.complete || trial.floor.mean <= 0 || !trial.host.ok) {
    notes.push_back(name + ": a console marker, a log line or a floor is missing; see " +
                    session.log_path);
    return trial;
  }
  if (!flash_matches(session.flash_path, image)) {
    notes.push_back(name + ": the radio's flash does not hold the file");
  }
  trial.radprog = spread_of(record_turnarounds(facts));
  trial.phase = facts.record_ok.back() - facts.zero_done;
  trial.cpu = session.radprog.cpu_seconds();
  trial.wall = session.radprog.wall_seconds();
  trial.ok = true;
  return trial;
}

// 2. and 3. The unpaced runs: the record turnaround against the floors, and the CPU of the
// whole run and of the waits in it; each figure the median of the trials.
void measure_programming(const Settings& settings, const std::string& hex,
                         const std::vector<std::uint8_t>& image) {
  const std::string part = "programming";
  std::vector<ProgrammingTrial> trials;
  MachineWatch machine;
  for (int t = 1; t <= settings.trials; ++t) {
    machine.begin();
    ProgrammingTrial trial =
        run_programming_trial(settings, format("%s-%d", part.c_str(), t), hex, image);
    machine.end();
    if (!trial.ok) continue;
    add_info(format("unpaced trial %d: turnaround radprog / floor / floor+console / host", t),
             format("%.0f / %.0f / %.0f / %.0f us mean, %.0f / %.0f / %.0f / %.0f median",
                    trial.radprog.mean * 1e6, trial.floor.mean * 1e6,
                    trial.console_floor.mean * 1e6, trial.host.turnaround.mean * 1e6,
                    trial.radprog.median * 1e6, trial.floor.median * 1e6,
                    trial.console_floor.median * 1e6, trial.host.turnaround.median * 1e6),
             rerun(part));
    trials.push_back(trial);
  }
  if (trials.empty()) return;
  add_machine_row(part, machine);
  auto over = [&](auto figure) { return each_trial(trials, figure); };
  add_info(format("programming phase: zero reply to last of %d records", settings.records),
           median_range(over([](const ProgrammingTrial& t) { return t.phase; }), "%.3f s"),
           rerun(part));
  // Medians, so that a few records the machine stalled do not decide the figure.
  const std::vector<double> ratios =
      over([](const ProgrammingTrial& t) { return t.radprog.median / t.floor.median; });
  add_row("record turnaround over the ping-pong floor, medians", median_range(ratios, "%.2fx"),
          format("<= %.1fx floor", kTurnaroundTarget), median_of(ratios) / kTurnaroundTarget,
          rerun(part));
  add_info(
      "the same, means",
      median_range(over([](const ProgrammingTrial& t) { return t.radprog.mean / t.floor.mean; }),
                   "%.2fx"),
      rerun(part));
  add_info("record turnaround over the floor with a console line, medians",
           median_range(over([](const ProgrammingTrial& t) {
                          return t.radprog.median / t.console_floor.median;
                        }),
                        "%.2fx"),
           rerun(part));
  add_info("minimal host on radiosim over the ping-pong floor, medians",
           median_range(over([](const ProgrammingTrial& t) {
                          return t.host.turnaround.median / t.floor.median;
                        }),
                        "%.2fx"),
           rerun(part));
  add_info("record turnaround over the minimal host on radiosim, medians",
           median_range(over([](const ProgrammingTrial& t) {
                          return t.radprog.median / t.host.turnaround.median;
                        }),
                        "%.2fx"),
           rerun(part));
  add_info("the same, difference of medians",
           median_range(over([](const ProgrammingTrial& t) {
                          return (t.radprog.median - t.host.turnaround.median) * 1e6;
                        }),
                        "%+.1f us"),
           rerun(part));
  add_info("CPU a record, unpaced: radprog",
           median_range(over([&](const ProgrammingTrial& t) {
                          return t.windows.programming.cpu() / settings.records * 1e6;
                        }),
                        "%.1f us"),
           rerun(part));
  add_info("CPU a record, unpaced: minimal host",
           median_range(over([](const ProgrammingTrial& t) { return t.host.record_cpu * 1e6; }),
                        "%.1f us"),
           rerun(part));
  const std::vector<double> whole =
      over([](const ProgrammingTrial& t) { return t.cpu / t.wall * 100; });
  add_row("CPU, whole unpaced run", median_range(whole, "%.3f%%"), "<= 1%",
          median_of(whole) / 100 / kCpuTarget, rerun(part));
  const ProgrammingTrial& last = trials.back();
  add_cpu_row("CPU, pause after the open (36 ticks + wake-up), last trial", last.windows.after_open,
              part);
  add_cpu_row("CPU, watchdog wait (dots 1 to 12: 99 ticks), last trial", last.windows.watchdog,
              part);
  add_cpu_row("CPU, pause after flashing (90 ticks + wake-up), last trial",
              last.windows.after_flashing, part);
  if (last.windows.programming.valid()) {
    add_info("CPU, programming phase, unpaced (busy, no target), last trial",
             format("%.1f%% of %.3f s (%.1f us and %.2f sleeps a record)",
                    last.windows.programming.share() * 100, last.windows.programming.wall(),
                    last.windows.programming.cpu() / settings.records * 1e6,
                    static_cast<double>(last.windows.programming.sleeps()) / settings.records),
             rerun(part));
  }
}

// The line trace's cost: unpaced runs without and with RADPROG_TRACE, one after the other
// in each trial, so that both see the same machine. The record turnaround and radprog's CPU
// a record in the programming phase, and the whole run's CPU, each a median over trials.
void measure_trace(const Settings& settings, const std::string& hex,
                   const std::vector<std::uint8_t>& image) {
  const std::string part = "trace";
  struct Pair {
    double turnaround[2] = {0, 0};  // untraced, traced
    double record_cpu[2] = {0, 0};
    double run_cpu[2] = {0, 0};
    double trace_bytes = 0;
  };
  std::vector<Pair> pairs;
  MachineWatch machine;
  for (int t = 1; t <= settings.trials; ++t) {
    machine.begin();
    Pair pair;
    bool ok = true;
    for (int traced = 0; traced < 2 && ok; ++traced) {
      const std::string name = format("trace-%s-%d", traced ? "on" : "off", t);
      const std::string trace_path = settings.work + "/" + name + ".trace";
      if (traced) setenv("RADPROG_TRACE", trace_path.c_str(), 1);  // radprog inherits it
      Session session;
      start_session(settings, name, {"--unpaced", "--slow-erase", "0"}, {hex}, &session);
      unsetenv("RADPROG_TRACE");
      RunWindows windows;
      ok = session.started && follow_whole_run(session.radprog, 120, &windows) &&
           end_session(name, 120, true, &session) && windows.programming.valid();
      const RadioFacts facts = ok ? read_facts(session.log_path, settings.records) : RadioFacts{};
      if (!ok || !facts.complete || !flash_matches(session.flash_path, image)) {
        notes.push_back(name + ": the run did not complete or program the file; see " +
                        session.log_path);
        ok = false;
        break;
      }
      pair.turnaround[traced] = spread_of(record_turnarounds(facts)).median;
      pair.record_cpu[traced] = windows.programming.cpu() / settings.records;
      pair.run_cpu[traced] = session.radprog.cpu_seconds();
      if (traced) pair.trace_bytes = static_cast<double>(read_text(trace_path).size());
    }
    machine.end();
    if (ok) pairs.push_back(pair);
  }
  if (pairs.empty()) return;
  add_machine_row(part, machine);
  auto over = [&](auto figure) {
    std::vector<double> values;
    for (const Pair& pair : pairs) values.push_back(figure(pair));
    return values;
  };
  add_info(
      "record turnaround with the trace over without it, medians",
      median_range(over([](const Pair& p) { return p.turnaround[1] / p.turnaround[0]; }), "%.2fx"),
      rerun(part));
  add_info(
      "the same, difference of medians",
      median_range(over([](const Pair& p) { return (p.turnaround[1] - p.turnaround[0]) * 1e6; }),
                   "%+.1f us"),
      rerun(part));
  add_info(
      "CPU a record in the programming phase, with the trace minus without",
      median_range(over([](const Pair& p) { return (p.record_cpu[1] - p.record_cpu[0]) * 1e6; }),
                   "%+.1f us"),
      rerun(part));
  add_info("CPU of the whole unpaced run, with the trace minus without",
           median_range(over([](const Pair& p) { return (p.run_cpu[1] - p.run_cpu[0]) * 1e3; }),
                        "%+.1f ms"),
           rerun(part));
  add_info(format("trace size, %d records", settings.records),
           median_range(over([](const Pair& p) { return p.trace_bytes / 1024; }), "%.0f KiB"),
           rerun(part));
}

// 3. A silent radio in the byte wait: the first download stops after 100 bytes; radprog
// waits for the next byte until a key is pressed.
void measure_byte_wait(const Settings& settings, const std::string& hex) {
  const std::string part = "byte-wait";
  Session session;
  start_session(settings, part, {"--unpaced", "--ga-stop", "100"}, {hex}, &session);
  if (!session.started) return;
  Radprog& run = session.radprog;
  Window window;
  Nanos at = 0;
  const std::size_t pos = run.wait_for("Saving current personality   ", 0, 20, &at);
  if (pos != std::string::npos) {
    run.pause(0.5);  // the 100 bytes are long in
    window.begin(run, monotonic_now());
    run.pause(settings.byte_wait_seconds);
    window.end(run, monotonic_now());
    run.press_key();
  }
  if (!end_session(part, 120, true, &session)) return;
  add_cpu_row("CPU, byte wait on a silent radio (key ends it)", window, part);
}

// 3. The wake-up attempts on a loader that never answers, for a while, then a key.
void measure_wake_up(const Settings& settings, const std::string& hex) {
  const std::string part = "wake-up";
  Session session;
  start_session(settings, part, {"--unpaced", "--loader-silent"}, {hex}, &session);
  if (!session.started) return;
  Radprog& run = session.radprog;
  Window window;
  Nanos at = 0;
  std::size_t pos = run.wait_for("Radio not responding.", 0, 30, &at);
  if (pos != std::string::npos) {
    window.begin(run, at);
    run.pause(settings.wake_seconds);
    window.end(run, monotonic_now());
    run.press_key();
  }
  if (!end_session(part, 60, false, &session)) return;
  int attempts = 0;
  for (std::size_t at_text = 0;
       (at_text = run.output().find("Radio not responding.", at_text)) != std::string::npos;
       ++at_text) {
    ++attempts;
  }
  if (run.output().find("Abandoning trying to find radio") == std::string::npos) {
    notes.push_back(part + ": the key did not end the wake-up attempts");
  }
  add_cpu_row(format("CPU, wake-up attempts (%d failed, key ends them)", attempts), window, part);
}

// 4. Whole runs with the line paced both ways at `rate` (radiosim's replies in bursts of
// `fifo` bytes), each against the bound of its wire time, the program's fixed waits and the
// radio's own work; after each a minimal host on the same line, for what the line, radiosim
// and this machine cost any program. Trial by trial, so both meet the same load.
struct PacedTrial {
  double wall = 0, bound = 0, lag = 0, cpu = 0;
  double host_lag_per_record = 0, radprog_lag_per_record = 0;
  Window download, programming;
  HostFloor host;
};

void measure_paced(const Settings& settings, const std::string& hex,
                   const std::vector<std::uint8_t>& image, int rate, int fifo) {
  const std::string part =
      fifo > 1 ? format("paced-%d-fifo%d", rate, fifo) : format("paced-%d", rate);
  std::vector<std::string> pacing = {"--paced", "--paced-input"};
  if (fifo > 1) pacing.insert(pacing.end(), {"--fifo", std::to_string(fifo)});
  const double byte_seconds = 10.0 / rate;
  const double exchange_wire = (kRecordSendBytes + kReplyBytes) * byte_seconds;
  int ticks = 0;
  for (const test_support::TimingRow& wait : test_support::kTimingTable) {
    if (wait.in_sound_run) ticks += wait.ticks;
  }
  const double waits = ticks * kTickSeconds;
  std::vector<PacedTrial> trials;
  MachineWatch machine;
  for (int t = 1; t <= settings.paced_trials; ++t) {
    const std::string name = format("%s-%d", part.c_str(), t);
    Session session;
    machine.begin();
    start_session(settings, name, pacing, {hex, format("/%d", rate)}, &session);
    if (!session.started) continue;
    RunWindows windows;
    const double expected = 40 + settings.records * 45.0 * 10 / rate;
    const bool followed = follow_whole_run(session.radprog, expected * 3, &windows);
    const bool ended = end_session(name, expected * 3, true, &session);
    machine.end();
    if (!ended) continue;
    const RadioFacts facts = read_facts(session.log_path, settings.records);
    if (!followed || !facts.complete) {
      notes.push_back(name + ": a console marker or a log line is missing: " + session.log_path);
      continue;
    }
    if (!flash_matches(session.flash_path, image)) {
      notes.push_back(name + ": the radio's flash does not hold the file");
    }
    PacedTrial trial;
    const double wire = static_cast<double>(facts.bytes_in + facts.bytes_out) * byte_seconds;
    const double radio_work =
        (facts.zero_done - facts.zero_command) + (facts.erase_done - facts.erase_command);
    trial.bound = wire + waits + radio_work;
    trial.wall = session.radprog.wall_seconds();
    trial.cpu = session.radprog.cpu_seconds();
    trial.download = windows.download;
    trial.programming = windows.programming;
    trial.radprog_lag_per_record = spread_of(record_turnarounds(facts)).mean - exchange_wire;
    if (t == 1) {
      notes.push_back(format(
          "%s bound = (%lld bytes to the radio + %lld from it) x 10 / %d = %.3f s wire + %d ticks "
          "x %.6f s = %.3f s fixed waits + %.3f s radio work (zero and erase, from the log) = "
          "%.3f s",
          part.c_str(), facts.bytes_in, facts.bytes_out, rate, wire, ticks, kTickSeconds, waits,
          radio_work, trial.bound));
    }
    const int host_records = std::min(settings.records, settings.floor_records);
    trial.host = measure_host_floor(settings, "host-" + name, pacing, rate, host_records);
    if (!trial.host.ok) continue;
    // What radiosim and this machine add to every record, whoever the host, moved into the
    // bound: what is left over is radprog's own.
    trial.host_lag_per_record = trial.host.turnaround.mean - exchange_wire;
    trial.lag = std::max(0.0, trial.host_lag_per_record) * settings.records;
    trials.push_back(trial);
  }
  if (trials.empty()) return;
  add_machine_row(part, machine);
  auto over = [&](auto figure) { return each_trial(trials, figure); };
  const std::string at =
      format("paced at %d%s", rate, fifo > 1 ? format(", bursts of %d", fifo).c_str() : "");
  const std::vector<double> over_bound = over([](const PacedTrial& t) { return t.wall / t.bound; });
  add_row("whole run, " + at + ", over its bound", median_range(over_bound, "%.4f"),
          "<= 1.02 x bound", median_of(over_bound) / kPacedRunTarget, rerun(part));
  const std::vector<double> over_host =
      over([](const PacedTrial& t) { return t.wall / (t.bound + t.lag); });
  add_row("whole run, " + at + ", over its bound + the minimal host's lag",
          median_range(over_host, "%.4f"), "<= 1.02", median_of(over_host) / kPacedRunTarget,
          rerun(part));
  add_info("record over wire, " + at + ": radprog, minimal host",
           median_range(over([](const PacedTrial& t) { return t.radprog_lag_per_record * 1e6; }),
                        "%+.0f us") +
               ", " +
               median_range(over([](const PacedTrial& t) { return t.host_lag_per_record * 1e6; }),
                            "%+.0f us"),
           rerun(part));
  const double cpu_target = rate <= 9600 ? kSlowLineCpuTarget : kCpuTarget;
  const std::vector<double> cpu = over([](const PacedTrial& t) { return t.cpu / t.wall * 100; });
  add_row("CPU, whole run, " + at, median_range(cpu, "%.3f%%"),
          format("<= %.1f%%", cpu_target * 100), median_of(cpu) / 100 / cpu_target, rerun(part));
  add_info(
      "personality download window, " + at + ": radprog, minimal host (GA to last byte)",
      median_range(over([](const PacedTrial& t) { return t.download.wall(); }), "%.3f s") + ", " +
          median_range(over([](const PacedTrial& t) { return t.host.transfer_wall; }), "%.3f s"),
      rerun(part));
  add_info(
      "CPU, personality download, " + at + ": radprog, minimal host",
      median_range(over([](const PacedTrial& t) { return t.download.share() * 100; }), "%.2f%%") +
          ", " +
          median_range(over([](const PacedTrial& t) { return t.host.transfer_cpu * 100; }),
                       "%.2f%%"),
      rerun(part));
  add_info("sleeps a byte in the download, " + at,
           median_range(over([](const PacedTrial& t) {
                          return static_cast<double>(t.download.sleeps()) / kPersonalityBytes;
                        }),
                        "%.3f"),
           rerun(part));
  add_info("CPU a record, " + at + ": radprog, minimal host",
           median_range(over([&](const PacedTrial& t) {
                          return t.programming.cpu() / settings.records * 1e6;
                        }),
                        "%.1f us") +
               ", " +
               median_range(over([](const PacedTrial& t) { return t.host.record_cpu * 1e6; }),
                            "%.1f us"),
           rerun(part));
}

// 6. Many radios at once: N radprogs, each against a radiosim of its own paced at 115200
// bit/s, started together; each run's wall time over the solo run of the same round, and
// the CPU a run. The rounds interleave the counts, so that all of them meet the same load.
// A cost that grows with the runs beside it (a lock, a shared wake-up) shows here.
void measure_many(const Settings& settings, const std::string& hex,
                  const std::vector<std::uint8_t>& image) {
  const std::string part = "many";
  const int counts[] = {1, 4, 16, 64};
  std::vector<double> over_solo[4], cpu[4];
  MachineWatch machine;
  for (int round = 1; round <= settings.paced_trials; ++round) {
    double solo = 0;
    for (int c = 0; c < 4; ++c) {
      const int n = counts[c];
      std::vector<Session> sessions(static_cast<std::size_t>(n));
      machine.begin();
      for (int i = 0; i < n; ++i) {
        start_session(settings, format("%s-%d-%d-%d", part.c_str(), round, n, i),
                      {"--paced", "--paced-input"}, {hex, "/115200"}, &sessions[i]);
      }
      // Every console read and every end seen as it comes, so that each wall time is its own.
      const Nanos deadline = monotonic_now() + static_cast<Nanos>(120e9);
      for (;;) {
        std::vector<pollfd> fds;
        for (Session& session : sessions) {
          if (!session.started || session.radprog.ended()) continue;
          fds.resize(fds.size() + 2);
          session.radprog.poll_fds(&fds[fds.size() - 2]);
        }
        const Nanos left = deadline - monotonic_now();
        if (fds.empty() || left <= 0) break;
        timespec timeout{static_cast<time_t>(left / 1000000000),
                         static_cast<long>(left % 1000000000)};
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) continue;
        std::size_t at = 0;
        for (Session& session : sessions) {
          if (!session.started || session.radprog.ended()) continue;
          session.radprog.serve(&fds[at]);
          at += 2;
        }
      }
      std::vector<double> walls, cpus;
      for (int i = 0; i < n; ++i) {
        Session& session = sessions[static_cast<std::size_t>(i)];
        const std::string name = format("%s-%d-%d-%d", part.c_str(), round, n, i);
        if (!session.started || !end_session(name, 10, true, &session)) continue;
        if (!flash_matches(session.flash_path, image)) {
          notes.push_back(name + ": the radio's flash does not hold the file");
          continue;
        }
        walls.push_back(session.radprog.wall_seconds());
        cpus.push_back(session.radprog.cpu_seconds());
      }
      machine.end();
      if (static_cast<int>(walls.size()) != n) {
        notes.push_back(format("%s round %d: %zu of %d runs programmed the radio", part.c_str(),
                               round, walls.size(), n));
        continue;
      }
      if (n == 1) solo = walls[0];
      if (solo <= 0) continue;
      // The slowest run of the N: what a bench of N radios waits for.
      over_solo[c].push_back(*std::max_element(walls.begin(), walls.end()) / solo);
      cpu[c].push_back(median_of(cpus) * 1e3);
    }
  }
  add_machine_row(part, machine);
  for (int c = 0; c < 4; ++c) {
    const std::string figure =
        format("%d radio%s at once, paced at 115200: slowest run's wall over solo", counts[c],
               counts[c] == 1 ? "" : "s");
    if (counts[c] == 64) {
      add_row(figure, median_range(over_solo[c], "%.3fx"), "<= 1.07x solo",
              over_solo[c].empty() ? -1 : median_of(over_solo[c]) / kManyRadiosTarget, rerun(part));
    } else {
      add_info(figure, median_range(over_solo[c], "%.3fx"), rerun(part));
    }
    add_info(format("%d radio%s at once: CPU a run", counts[c], counts[c] == 1 ? "" : "s"),
             median_range(cpu[c], "%.0f ms"), rerun(part));
  }
}

// 5. Over RFC 2217 on the loopback interface: the floor is a bare TCP ping-pong (a record
// send out, one byte back, TCP_NODELAY on both sides, poll() for the answer), and radprog's
// record turnaround is taken from radiosim's log as for a pseudo-terminal. Returns the
// exchange times, empty on failure.
std::vector<double> tcp_ping_pong(int exchanges) {
  std::vector<double> times;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return times;
  }
  const pid_t radio = fork();
  if (radio == 0) {
    // The radio: a reply for every complete record send, until the host closes.
    const int fd = accept(listener, nullptr, nullptr);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::uint8_t reply[kReplyBytes] = {0x01};
    int pending = 0;
    for (;;) {
      std::uint8_t buffer[512];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) _exit(0);
      pending += static_cast<int>(n);
      while (pending >= kRecordSendBytes) {
        pending -= kRecordSendBytes;
        if (!write_all(fd, reply, sizeof reply)) _exit(1);
      }
    }
  }
  close(listener);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  std::uint8_t send[kRecordSendBytes];
  record_send(0, send);
  const int warm_up = 200;
  for (int i = 0; i < warm_up + exchanges && ok; ++i) {
    const Nanos start = monotonic_now();
    std::uint8_t reply[kReplyBytes];
    ok = write_all(fd, send, sizeof send) && read_exactly(fd, reply, sizeof reply, 5000);
    if (i >= warm_up) times.push_back(to_seconds(monotonic_now() - start));
  }
  close(fd);
  waitpid(radio, nullptr, 0);
  if (!ok) times.clear();
  return times;
}

// Unpaced runs over radiosim's RFC 2217 server, each followed by the TCP floor, so that
// both meet the same load; the ratio of the mean record turnaround to the floor's mean.
void measure_rfc2217(const Settings& settings, const std::string& hex,
                     const std::vector<std::uint8_t>& image) {
  const std::string part = "rfc2217";
  std::vector<double> ratios, turnarounds, floors;
  MachineWatch machine;
  for (int t = 1; t <= settings.trials; ++t) {
    const std::string name = format("%s-%d", part.c_str(), t);
    Session session;
    machine.begin();
    start_session(settings, name, {"--unpaced", "--rfc2217", "0"}, {hex}, &session);
    if (!session.started) continue;
    const bool ended = end_session(name, 120, true, &session);
    machine.end();
    if (!ended) continue;
    const RadioFacts facts = read_facts(session.log_path, settings.records);
    if (!facts.complete) {
      notes.push_back(name + ": a log line is missing: " + session.log_path);
      continue;
    }
    if (!flash_matches(session.flash_path, image)) {
      notes.push_back(name + ": the radio's flash does not hold the file");
    }
    const Spread floor = spread_of(tcp_ping_pong(settings.exchanges));
    if (floor.mean <= 0) {
      notes.push_back(name + ": the TCP ping-pong failed");
      continue;
    }
    const Spread turnaround = spread_of(record_turnarounds(facts));
    turnarounds.push_back(turnaround.mean * 1e6);
    floors.push_back(floor.mean * 1e6);
    ratios.push_back(turnaround.mean / floor.mean);
  }
  if (ratios.empty()) return;
  add_machine_row(part, machine);
  add_row("record turnaround over RFC 2217 (localhost), over a bare TCP ping-pong",
          median_range(ratios, "%.2fx"), format("<= %.1fx", kRfc2217TurnaroundTarget),
          median_of(ratios) / kRfc2217TurnaroundTarget, rerun(part));
  add_info("record turnaround over RFC 2217; TCP ping-pong (38 bytes out, 1 back)",
           median_range(turnarounds, "%.1f us") + "; " + median_range(floors, "%.1f us"),
           rerun(part));
}

// A whole run with radiosim's RFC 2217 server paced both ways at `rate`, against the bound
// of its wire time, the program's fixed waits and the radio's own work.
void measure_paced_rfc2217(const Settings& settings, const std::string& hex,
                           const std::vector<std::uint8_t>& image, int rate) {
  const std::string part = format("rfc2217-paced-%d", rate);
  const double byte_seconds = 10.0 / rate;
  int ticks = 0;
  for (const test_support::TimingRow& wait : test_support::kTimingTable) {
    if (wait.in_sound_run) ticks += wait.ticks;
  }
  const double waits = ticks * kTickSeconds;
  std::vector<double> over_bound, cpu;
  MachineWatch machine;
  for (int t = 1; t <= settings.paced_trials; ++t) {
    const std::string name = format("%s-%d", part.c_str(), t);
    Session session;
    machine.begin();
    start_session(settings, name, {"--paced", "--paced-input", "--rfc2217", "0"},
                  {hex, format("/%d", rate)}, &session);
    if (!session.started) continue;
    const double expected = 40 + settings.records * 45.0 * 10 / rate;
    const bool ended = end_session(name, expected * 3, true, &session);
    machine.end();
    if (!ended) continue;
    const RadioFacts facts = read_facts(session.log_path, settings.records);
    if (!facts.complete) {
      notes.push_back(name + ": a log line is missing: " + session.log_path);
      continue;
    }
    if (!flash_matches(session.flash_path, image)) {
      notes.push_back(name + ": the radio's flash does not hold the file");
    }
    const double wire = static_cast<double>(facts.bytes_in + facts.bytes_out) * byte_seconds;
    const double radio_work =
        (facts.zero_done - facts.zero_command) + (facts.erase_done - facts.erase_command);
    const double bound = wire + waits + radio_work;
    if (t == 1) {
      notes.push_back(
          format("%s bound = %.3f s wire + %.3f s fixed waits + %.3f s radio work = "
                 "%.3f s",
                 part.c_str(), wire, waits, radio_work, bound));
    }
    over_bound.push_back(session.radprog.wall_seconds() / bound);
    cpu.push_back(session.radprog.cpu_seconds() / session.radprog.wall_seconds() * 100);
  }
  if (over_bound.empty()) return;
  add_machine_row(part, machine);
  add_row(format("whole run over RFC 2217, paced at %d, over its bound", rate),
          median_range(over_bound, "%.4f"), "<= 1.02 x bound",
          median_of(over_bound) / kPacedRunTarget, rerun(part));
  add_info(format("CPU, whole run over RFC 2217, paced at %d", rate), median_range(cpu, "%.3f%%"),
           rerun(part));
}

const char kUsage[] =
    "usage: radprog_bench [--only PARTS] [--records N] [--trials N] [--paced-trials N]\n"
    "                     [--floor-records N] [--exchanges N] [--byte-wait S] [--wake-up S]\n"
    "                     [--work DIR] [--output-on-pipe] [--radprog PATH] [--radiosim PATH]\n"
    "Runs radprog against radiosim on pseudo-terminals and prints its figures beside their\n"
    "targets, each a median with its range over the trials. PARTS is a comma-separated list\n"
    "of: floor, programming, trace, byte-wait, wake-up, paced-115200, paced-115200-fifo16,\n"
    "paced-9600, paced-9600-fifo16, many, rfc2217, rfc2217-paced-9600, and host (the minimal host "
    "against radiosim alone; only\n"
    "when named). Default: all but host, about 40 minutes, most of it the 9600 bit/s runs\n"
    "(2.5 minutes a trial). --records: records of 32 bytes in the HEX file (default and at\n"
    "most 2048). --trials: unpaced runs, each with its floors measured in its own waits\n"
    "(default 5). --paced-trials: paced runs at each rate, each followed by a minimal host on\n"
    "the same line (default 5). --floor-records: records the minimal host sends on a paced\n"
    "line (default 512). --exchanges: ping-pong exchanges of a floor (default 5000).\n"
    "--byte-wait, --wake-up: seconds sampled in those waits (default 5, 10). --work: where the\n"
    "HEX file, radiosim's logs and radprog's console are kept (default: a new folder in\n"
    "/tmp). --output-on-pipe: radprog's standard output on a pipe, not on its terminal.\n";

bool parse_arguments(int argc, char* argv[], Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (option == "--output-on-pipe") {
      settings->output_on_pipe = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (option == "--only") {
      std::stringstream list(value);
      std::string part;
      while (std::getline(list, part, ',')) settings->only.push_back(part);
    } else if (option == "--records") {
      settings->records = std::atoi(value.c_str());
      if (settings->records < 1 || settings->records > kMaxRecords) return false;
    } else if (option == "--floor-records") {
      settings->floor_records = std::atoi(value.c_str());
      if (settings->floor_records < 1 || settings->floor_records > kMaxRecords) return false;
    } else if (option == "--trials") {
      settings->trials = std::atoi(value.c_str());
      if (settings->trials < 1) return false;
    } else if (option == "--paced-trials") {
      settings->paced_trials = std::atoi(value.c_str());
      if (settings->paced_trials < 1) return false;
    } else if (option == "--exchanges") {
      settings->exchanges = std::atoi(value.c_str());
      if (settings->exchanges < 1) return false;
    } else if (option == "--byte-wait") {
      settings->byte_wait_seconds = std::atof(value.c_str());
    } else if (option == "--wake-up") {
      settings->wake_seconds = std::atof(value.c_str());
    } else if (option == "--work") {
      settings->work = value;
    } else if (option == "--radprog") {
      settings->radprog = value;
    } else if (option == "--radiosim") {
      settings->radiosim = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  Settings settings;
  if (!parse_arguments(argc, argv, &settings)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (settings.work.empty()) {
    char pattern[] = "/tmp/radprog-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("radprog_bench: mkdtemp");
      return 1;
    }
    settings.work = pattern;
  }
  const std::string hex = settings.work + "/records.hex";
  std::vector<std::uint8_t> image;
  if (!write_hex(hex, settings.records, &image)) {
    std::fprintf(stderr, "radprog_bench: cannot write %s\n", hex.c_str());
    return 1;
  }
  // The runs that do not program take a small file: their figures are about waits.
  const std::string small_hex = settings.work + "/small.hex";
  std::vector<std::uint8_t> small_image;
  if (!write_hex(small_hex, 16, &small_image)) return 1;
  // Many radios at once take a file of 256 records: a run of about 15 s, most of it waits.
  const std::string many_hex = settings.work + "/many.hex";
  std::vector<std::uint8_t> many_image;
  if (!write_hex(many_hex, 256, &many_image)) return 1;

  std::printf("radprog_bench: %d records of %d bytes; files in %s\n", settings.records,
              kRecordDataBytes, settings.work.c_str());
  std::fflush(stdout);
  if (settings.wanted("floor")) {
    measure_floor(settings, "alone");
    measure_console_floor(settings);
  }
  if (!settings.only.empty() && settings.wanted("host")) {
    const HostFloor host = measure_host_floor(settings, "host", {"--unpaced"}, 0, settings.records);
    if (host.ok) {
      add_info("record turnaround, minimal host against radiosim", spread_text(host.turnaround),
               rerun("host"));
    }
  }
  if (settings.wanted("programming")) measure_programming(settings, hex, image);
  if (settings.wanted("trace")) measure_trace(settings, hex, image);
  if (settings.wanted("byte-wait")) measure_byte_wait(settings, small_hex);
  if (settings.wanted("wake-up")) measure_wake_up(settings, small_hex);
  for (int rate : {115200, 9600}) {
    for (int fifo : {1, 16}) {
      const std::string part =
          fifo > 1 ? format("paced-%d-fifo%d", rate, fifo) : format("paced-%d", rate);
      if (settings.wanted(part)) measure_paced(settings, hex, image, rate, fifo);
    }
  }
  if (settings.wanted("many")) measure_many(settings, many_hex, many_image);
  if (settings.wanted("rfc2217")) measure_rfc2217(settings, hex, image);
  if (settings.wanted("rfc2217-paced-9600")) measure_paced_rfc2217(settings, hex, image, 9600);
  print_table();
  return 0;
}
