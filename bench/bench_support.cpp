// The benchmark's shared support: see bench_support.h.
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "build_config.h"
#include "tests/support/hex_text.h"
#include "tests/support/timing_table.h"

namespace bench {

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

std::string format(const char* pattern, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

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

void add_machine_row(const std::string& part, const MachineWatch& watch) {
  table.push_back({"  the machine during " + part, watch.text(), "-", -1, "-"});
}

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

bool host_session(HostLink& link, int records, HostFloor* result) {
  const char* setting = std::getenv("RADPROG_ACCESS_CODE");
  const std::string code = setting != nullptr ? setting : RADPROG_BUILD_ACCESS_CODE;
  std::vector<std::uint8_t> personality(kPersonalityBytes);
  std::uint8_t reply = 0;
  bool ok = link.send("U", 1) && link.receive(&reply, 1, 5000) && reply == '>';
  const Nanos transfer_wall = monotonic_now();
  const Nanos transfer_cpu = own_cpu_now();
  ok = ok && link.send("GA", 2) && link.receive(personality.data(), personality.size(), 5000);
  result->transfer_wall = to_seconds(monotonic_now() - transfer_wall);
  result->transfer_cpu = to_seconds(own_cpu_now() - transfer_cpu) / result->transfer_wall;
  const std::uint8_t zero = 0x02;
  const std::uint8_t erase = 0x01;
  ok = ok && link.send(code.data(), code.size()) && link.receive(&reply, 1, 5000) && reply == 0x01;
  ok = ok && link.send(&zero, 1) && link.receive(&reply, 1, 5000) && reply == 0x01;
  ok = ok && link.send(&erase, 1) && link.receive(&reply, 1, 5000) && reply == 0x01;
  const Nanos records_wall = monotonic_now();
  const Nanos records_cpu = own_cpu_now();
  for (int r = 0; r < records && ok; ++r) {
    std::uint8_t send[kRecordSendBytes];
    record_send(r, send);
    ok = link.send(send, sizeof send) && link.receive(&reply, 1, 5000) && reply == 0x01;
  }
  result->records_cpu = static_cast<double>(own_cpu_now() - records_cpu) /
                        static_cast<double>(monotonic_now() - records_wall);
  result->record_cpu = to_seconds(own_cpu_now() - records_cpu) / records;
  return ok;
}

namespace {

// A raw pseudo-terminal as a minimal host's link: plain writes, reads that wait with poll().
class LineLink final : public HostLink {
 public:
  explicit LineLink(int fd) : fd_(fd) {}
  bool send(const void* bytes, std::size_t count) override { return write_all(fd_, bytes, count); }
  bool receive(std::uint8_t* bytes, std::size_t count, int timeout_ms) override {
    return read_exactly(fd_, bytes, count, timeout_ms);
  }

 private:
  int fd_;
};

}  // namespace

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
  LineLink link(fd);
  const bool ok = host_session(link, records, &result);
  close(fd);
  radiosim.wait_end();
  finish_host_floor(name, log_path, records, ok, &result);
  return result;
}

void finish_host_floor(const std::string& name, const std::string& log_path, int records,
                       bool session_ok, HostFloor* result) {
  const RadioFacts facts = read_facts(log_path, records);
  if (!session_ok || !facts.complete) {
    notes.push_back(name + ": the minimal host's session failed; radiosim's log: " + log_path);
    return;
  }
  result->turnaround = spread_of(record_turnarounds(facts));
  result->ok = true;
}

void start_session(const Settings& settings, const std::string& name,
                   std::vector<std::string> radiosim_args, const std::vector<std::string>& args,
                   Session* session, const Output* output,
                   const std::function<std::string(const std::string&)>& com1_for) {
  session->log_path = settings.work + "/" + name + ".log";
  session->flash_path = settings.work + "/" + name + ".flash";
  radiosim_args.insert(radiosim_args.end(), {"--log-times", "--log", session->log_path,
                                             "--flash-out", session->flash_path});
  if (!session->radiosim.start(settings.radiosim, radiosim_args,
                               settings.work + "/" + name + ".radiosim.err")) {
    notes.push_back(name + ": radiosim did not start");
    return;
  }
  const std::string com1 =
      com1_for ? com1_for(session->radiosim.slave()) : session->radiosim.slave();
  if (com1.empty()) return;
  session->started =
      session->radprog.start(settings.radprog, args, com1, output ? *output : settings.output,
                             settings.work + "/" + name + ".out");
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

// `in_watchdog` runs once the watchdog wait has begun, `after_flashing` once the pause after
// flashing has: the bench's own work fits into those waits.
bool follow_whole_run(Radprog& run, double timeout_s, RunWindows* windows,
                      const std::function<void()>& in_watchdog,
                      const std::function<void()>& after_flashing) {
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

std::string median_range(const std::vector<double>& values, const char* pattern) {
  if (values.empty()) return "-";
  const auto bounds = std::minmax_element(values.begin(), values.end());
  const std::string text =
      std::string(pattern) + " (" + pattern + " to " + pattern + ", %zu trials)";
  return format(text.c_str(), median_of(values), *bounds.first, *bounds.second, values.size());
}

Radprog::~Radprog() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (output_fd_ >= 0 && output_fd_ != master_) close(output_fd_);
  if (pidfd_ >= 0) close(pidfd_);
}

bool Radprog::start(const std::string& path, const std::vector<std::string>& args,
                    const std::string& com1, Output output, const std::string& file) {
  std::string console_path;
  master_ = open_pty(O_NONBLOCK, &console_path);
  if (master_ < 0) return false;
  const bool output_on_pipe = output == Output::kPipe;
  int output_pipe[2] = {-1, -1};
  if (output_on_pipe && pipe2(output_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (output == Output::kFile) {
    output_pipe[1] = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output_pipe[1] < 0) return false;
    output_file_ = file;
  }
  // A file is read at the end: a poll would find it readable at every look.
  output_fd_ = output_on_pipe ? output_pipe[0] : output == Output::kFile ? -1 : master_;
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
    dup2(output_pipe[1] >= 0 ? output_pipe[1] : console, 1);
    dup2(output_pipe[1] >= 0 ? output_pipe[1] : console, 2);
    if (output_on_pipe) fcntl(1, F_SETFL, 0);  // blocking, as a terminal would be
    if (console > 2) close(console);
    setenv("RADPROG_COM1", com1.c_str(), 1);
    // The benchmark's runs keep no copy of the personality (and write no note about one).
    setenv("RADPROG_PERSONALITY_DIR", "off", 1);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  if (output_pipe[1] >= 0) close(output_pipe[1]);
  if (pid_ < 0) return false;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (clock_getcpuclockid(pid_, &cpu_clock_) != 0) return false;
  return pidfd_ >= 0;
}

long Radprog::sleeps_now() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  }
  return -1;
}

Nanos Radprog::cpu_now() const {
  timespec used{};
  if (clock_gettime(cpu_clock_, &used) != 0) return -1;
  return static_cast<Nanos>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

std::size_t Radprog::wait_for(const std::string& text, std::size_t from, double timeout_s,
                              Nanos* seen) {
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

bool Radprog::finish(double timeout_s) {
  const Nanos deadline = monotonic_now() + static_cast<Nanos>(timeout_s * 1e9);
  while (ended_ < 0 && monotonic_now() < deadline) pump(deadline);
  const bool ended = ended_ >= 0;
  if (!ended) kill(pid_, SIGKILL);
  wait4(pid_, &status_, 0, &usage_);
  if (ended_ < 0) ended_ = monotonic_now();
  pid_ = -1;
  drain();
  if (!output_file_.empty()) output_ = read_text(output_file_);
  return ended;
}

void Radprog::serve(const pollfd* two) {
  const Nanos now = monotonic_now();
  if (two[0].revents & POLLIN) drain();
  if ((two[1].revents & POLLIN) && ended_ < 0) {
    ended_ = now;
    drain();
  }
}

void Radprog::pump(Nanos deadline) {
  pollfd fds[2];
  poll_fds(fds);
  Nanos left = std::max<Nanos>(0, deadline - monotonic_now());
  timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  if (ppoll(fds, 2, &timeout, nullptr) > 0) serve(fds);
}

void Radprog::drain() {
  if (output_fd_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    output_.append(buffer, static_cast<std::size_t>(n));
    last_read_ = monotonic_now();
  }
}

bool run_ser2net(const Settings& settings, const std::string& name, const std::string& config,
                 int port, test_support::Child* server) {
  const std::string files = settings.work + "/" + name + ".ser2net";
  std::ofstream(files + ".yaml") << config;
  if (test_support::start_ser2net(server, find_ser2net(), files + ".yaml", files + ".pid",
                                  files + ".err", port)) {
    return true;
  }
  notes.push_back(name + ": ser2net did not listen; see " + files + ".err");
  return false;
}

RadioFacts session_facts(const Settings& settings, const std::string& name, const Session& session,
                         const std::vector<std::uint8_t>& image) {
  const RadioFacts facts = read_facts(session.log_path, settings.records);
  if (!facts.complete) {
    notes.push_back(name + ": a log line is missing: " + session.log_path);
  } else if (!flash_matches(session.flash_path, image)) {
    notes.push_back(name + ": the radio's flash does not hold the file");
  }
  return facts;
}

int sound_run_wait_ticks() {
  int ticks = 0;
  for (const test_support::TimingRow& wait : test_support::kTimingTable) {
    if (wait.in_sound_run) ticks += wait.ticks;
  }
  return ticks;
}

WholeTicksBound whole_ticks_bound(const RadioFacts& facts, int rate) {
  WholeTicksBound bound;
  bound.wire = static_cast<double>(facts.bytes_in + facts.bytes_out) * 10.0 / rate;
  bound.waits = sound_run_wait_ticks() * kTickSeconds;
  bound.radio_work =
      (facts.zero_done - facts.zero_command) + (facts.erase_done - facts.erase_command);
  return bound;
}

}  // namespace bench
