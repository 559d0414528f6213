// What the benchmark's parts share: the figures' table, the machine's load, radprog and
// radiosim as processes with their clocks, radiosim's timestamped log, the HEX file the runs
// program, the floors (a bare ping-pong, a minimal host), and a whole run followed through
// its console.
#ifndef RADPROG_BENCH_BENCH_SUPPORT_H
#define RADPROG_BENCH_BENCH_SUPPORT_H

#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/processes.h"
#include "tests/support/ser2net.h"

namespace bench {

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
// tick boundary, so a wait of n ticks lasts between n - 1 and n ticks: their sum in whole
// ticks overstates a paced run's bound. The paced runs are measured against their bound to
// the tick (bench/tick_bound.h), the same sequence replayed on the tick grid; a run under
// it shows a defect, of the bound or of the program's clock.

// Targets.
constexpr double kTurnaroundTarget = 1.2;         // per-record turnaround over the ping-pong floor
constexpr double kCpuTarget = 0.01;               // CPU time over wall time
constexpr double kSlowLineCpuTarget = 0.005;      // CPU over wall time, whole run at 9600 bit/s
constexpr double kPacedRunTarget = 1.02;          // paced whole run over its bound
constexpr double kRfc2217TurnaroundTarget = 1.5;  // over RFC 2217, over a bare TCP ping-pong
constexpr double kManyRadiosTarget = 1.07;        // 64 runs at once, the slowest over a solo run
constexpr double kSer2netTurnaroundTarget = 2.0;  // through ser2net, over a bare TCP ping-pong
constexpr double kTlsTurnaroundTarget = 1.2;      // through ser2net over TLS, over plain through it
constexpr double kPipeOverFileTarget = 1.05;      // output on a pipe over output in a file

Nanos monotonic_now();

double to_seconds(Nanos nanos);

Nanos timeval_nanos(const timeval& tv);

Nanos own_cpu_now();

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

struct Spread {
  double mean = 0;  // seconds
  double median = 0;
  double p99 = 0;
};

Spread spread_of(std::vector<double> values);

// ---- The table ----

struct Row {
  std::string figure;
  std::string measured;
  std::string target;
  double of_target = -1;  // measured / target; -1 for a figure without a target
  std::string rerun;
};

extern std::vector<Row> table;
extern std::vector<std::string> notes;

void add_row(const std::string& figure, const std::string& measured, const std::string& target,
             double of_target, const std::string& rerun);

void add_info(const std::string& figure, const std::string& measured, const std::string& rerun);

void print_table();

// ---- The machine's load while a part runs ----

// The machine's state at one moment: the load average over the last minute and the CPU
// counters (in clock ticks) of /proc/stat, whose steal column is the time the hypervisor
// gave this VM's processors to others.
struct MachineSample {
  double load = -1;
  long long total = 0, steal = 0;
};

MachineSample sample_machine();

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

void add_machine_row(const std::string& part, const MachineWatch& watch);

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

// Where radprog's standard output and error go: its terminal, a pipe the bench reads as the
// bytes come, or a file the bench reads at the end.
enum class Output { kTerminal, kPipe, kFile };

// radprog on a pseudo-terminal of its own as keyboard and console (or with its output on a
// pipe or in a file instead): its output as it comes, keystrokes typed into it, its CPU
// clock while it runs, and its rusage at the end.
class Radprog {
 public:
  ~Radprog();

  // With Output::kFile, the output goes to `file`.
  bool start(const std::string& path, const std::vector<std::string>& args, const std::string& com1,
             Output output, const std::string& file = "");

  // How often radprog has gone to sleep so far (its voluntary context switches), or -1.
  long sleeps_now() const;

  // radprog's CPU time so far (user and system), while it runs.
  Nanos cpu_now() const;

  // Reads the console until `text` shows at or after `from`. Returns the offset just past
  // it, or npos when radprog ended first or `timeout_s` passed. `*seen` gets the time.
  std::size_t wait_for(const std::string& text, std::size_t from, double timeout_s,
                       Nanos* seen = nullptr);

  // Keeps reading the console for `seconds`.
  void pause(double seconds) {
    const Nanos deadline = monotonic_now() + static_cast<Nanos>(seconds * 1e9);
    while (ended_ < 0 && monotonic_now() < deadline) pump(deadline);
  }

  void press_key() { write_all(master_, "x", 1); }

  // Waits up to `timeout_s` for radprog to end (killing it after that), then reaps it.
  // False when it had to be killed.
  bool finish(double timeout_s);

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
  void serve(const pollfd* two);
  bool ended() const { return ended_ >= 0; }

 private:
  // One wait for console output or radprog's end, up to `deadline`.
  void pump(Nanos deadline);

  void drain();

  pid_t pid_ = -1;
  int master_ = -1;     // the keyboard's pseudo-terminal
  int output_fd_ = -1;  // where the console is read: that terminal, a pipe, or -1 (a file)
  std::string output_file_;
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

std::vector<LogLine> read_log(const std::string& path);

// The first line that holds `text`, or null.
const LogLine* find_line(const std::vector<LogLine>& log, const std::string& text);

// What a run's log tells.
struct RadioFacts {
  bool complete = false;  // zero, erase and every record accepted, byte counts there
  double zero_command = 0, zero_done = 0, erase_command = 0, erase_done = 0;
  std::vector<double> record_ok;  // when each record was accepted
  long long bytes_in = 0;         // received by the radio
  long long bytes_out = 0;        // sent by the radio
};

RadioFacts read_facts(const std::string& log_path, int records);

// The time from the erase reply to each record's acceptance, record by record.
std::vector<double> record_turnarounds(const RadioFacts& facts);

// ---- The HEX file ----

std::uint8_t data_byte(int record, int index);

// Record `r` as the loader takes it, behind the program command: length, address, type 0,
// 32 data bytes from address r * 32, checksum.
void record_send(int r, std::uint8_t (&send)[kRecordSendBytes]);

// Writes `records` data records of 32 bytes from address 0 and the end record; fills
// `image` with the flash the radio should then hold.
bool write_hex(const std::string& path, int records, std::vector<std::uint8_t>* image);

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
  Output output = Output::kTerminal;
  double byte_wait_seconds = 5;
  double wake_seconds = 10;
  std::vector<std::string> only;

  bool wanted(const std::string& name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  }
};

std::string rerun(const std::string& part);

// Reads exactly `count` bytes from `fd`, each within `timeout_ms`. False on time-out or end.
bool read_exactly(int fd, std::uint8_t* bytes, std::size_t count, int timeout_ms);

// Puts `fd`, a pseudo-terminal's slave, in raw mode at `rate` (0: left as it is).
bool make_raw(int fd, int rate);

// 1. The floor: two processes ping-pong a record send and its reply over a raw
// pseudo-terminal with poll(), nothing else. With `console`, the host also writes
// radprog's progress line to a console pseudo-terminal (read by a third process) after
// each reply, as radprog does. Returns the exchange times, empty on failure.
std::vector<double> ping_pong(int exchanges, bool console);

std::string spread_text(const Spread& spread);

using test_support::connect_loopback;
using test_support::find_ser2net;
using test_support::free_tcp_port;
using test_support::loopback_address;

// ser2net in front of a line on the configuration `config` (YAML, its accepter on
// 127.0.0.1:`port`), its files named after `name` in the work folder. True once it listens;
// false, with a note, when it does not.
bool run_ser2net(const Settings& settings, const std::string& name, const std::string& config,
                 int port, test_support::Child* server);

// The floor's mean exchange time (-1 on failure), with its row named by `when`.
double measure_floor(const Settings& settings, const std::string& when);

void measure_console_floor(const Settings& settings);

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

// The line a minimal host talks over: send() writes `count` bytes; receive() takes exactly
// `count` bytes, each within `timeout_ms`. False on an error, an end or a time-out.
class HostLink {
 public:
  virtual bool send(const void* bytes, std::size_t count) = 0;
  virtual bool receive(std::uint8_t* bytes, std::size_t count, int timeout_ms) = 0;

 protected:
  ~HostLink() = default;
};

// The minimal host's session over `link`: "U", one "GA" download, the access code, zero,
// erase and `records` record sends, each a write and a wait for the answer. Its own CPU
// over the download and over the records go into `result`. True when every answer came and
// was the right one.
bool host_session(HostLink& link, int records, HostFloor* result);

// Ends a minimal host's result: the record turnaround from radiosim's log at `log_path`
// once radiosim has ended, when the session (`session_ok`) and the log are whole; else a
// note that names `name` and the log.
void finish_host_floor(const std::string& name, const std::string& log_path, int records,
                       bool session_ok, HostFloor* result);

// A minimal host against radiosim started with `radiosim_args`, at `rate` (0: radiosim's
// default): host_session on radiosim's line, each answer waited for with poll().
HostFloor measure_host_floor(const Settings& settings, const std::string& name,
                             std::vector<std::string> radiosim_args, int rate, int records);

// One radprog run against one radiosim, with the scratch paths it uses.
struct Session {
  Radiosim radiosim;
  Radprog radprog;
  std::string log_path;
  std::string flash_path;
  bool started = false;
};

// radprog's output goes where `settings` says unless `output` is given; its COM1 is
// radiosim's line unless `com1_for` makes another of it (a server in front of the line; ""
// when that failed).
void start_session(const Settings& settings, const std::string& name,
                   std::vector<std::string> radiosim_args, const std::vector<std::string>& args,
                   Session* session, const Output* output = nullptr,
                   const std::function<std::string(const std::string&)>& com1_for = {});

// Ends the session: radprog's end, then radiosim's (which writes its log). False (with a
// note) when radprog had to be killed or did not program the radio when it should have.
bool end_session(const std::string& name, double timeout_s, bool programs, Session* session);

void add_cpu_row(const std::string& figure, const Window& window, const std::string& part);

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
                      const std::function<void()>& after_flashing = {});

bool flash_matches(const std::string& path, const std::vector<std::uint8_t>& image);

// What the log of session `name` tells, for `settings.records` records. Notes a missing line
// (the facts are then not complete) and a flash that does not hold the file (the run still
// counts: its timing is as good).
RadioFacts session_facts(const Settings& settings, const std::string& name, const Session& session,
                         const std::vector<std::uint8_t>& image);

// The program's fixed waits in a run that goes through without a fault, in ticks: the sum
// of the timing table's rows for such a run.
int sound_run_wait_ticks();

// A paced run's bound in whole ticks: its wire time (ten bit times a byte at the rate, the
// log's byte counts both ways), the program's fixed waits and the radio's own work (the zero
// and the erase, from the log).
struct WholeTicksBound {
  double wire = 0, waits = 0, radio_work = 0;
  double seconds() const { return wire + waits + radio_work; }
};

WholeTicksBound whole_ticks_bound(const RadioFacts& facts, int rate);

double median_of(std::vector<double> values);

// A figure over the trials: its median and its range, each value printed with `pattern`
// (a printf directive for one double), e.g. "1.37x (1.20x to 1.55x, 5 trials)".
// `figure` of each of `trials`, in trial order.
template <typename Trial, typename Figure>
std::vector<double> each_trial(const std::vector<Trial>& trials, Figure figure) {
  std::vector<double> values;
  for (const Trial& trial : trials) values.push_back(figure(trial));
  return values;
}

std::string median_range(const std::vector<double>& values, const char* pattern);

}  // namespace bench

#endif
