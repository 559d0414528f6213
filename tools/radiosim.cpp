// radiosim: the radio model run in real time on the master side of a pseudo-terminal, so
// that the real radprog can flash a simulated radio: RADPROG_COM1=<slave path> radprog f.hex.
// It prints the slave's path as its first line, serves one session and writes its results.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "sim/radio_model.h"
#include "tools/line_settings.h"
#include "tools/radiosim_options.h"
#include "tools/rfc2217_server.h"

namespace {

using radiosim::Options;
using radiosim::parse_options;

constexpr std::int32_t kDefaultRate = 9600;
// While radiosim still holds its own slave descriptor, how often it looks whether a program
// has opened the line (the program's open changes the slave's settings).
constexpr sim::Time kOpenCheckPeriod = sim::kUnitsPerSecond / 50;
// Paced output: how long after the line fell idle a byte still counts as part of a stream.
constexpr sim::Time kStreamGap = sim::kUnitsPerSecond / 100;

bool write_file(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  out.close();
  return static_cast<bool>(out);
}

// The self-pipe through which SIGINT, SIGTERM and SIGHUP reach the main loop, and the one
// through which SIGUSR1 and SIGUSR2 (a radio taken off the line, a new one put on) reach a
// session, in the order they came.
int g_signal_pipe[2] = {-1, -1};
int g_bench_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  const bool bench = signal_number == SIGUSR1 || signal_number == SIGUSR2;
  ssize_t ignored = write(bench ? g_bench_pipe[1] : g_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

bool install_signals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (pipe2(g_bench_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    if (sigaction(signal_number, &action, nullptr) != 0) return false;
  }
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// Elapsed CLOCK_MONOTONIC since construction, in model time units.
class Clock {
 public:
  Clock() { clock_gettime(CLOCK_MONOTONIC, &start_); }
  sim::Time now() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return at(ts.tv_sec * 1000000000LL + ts.tv_nsec);
  }
  // A CLOCK_MONOTONIC time in nanoseconds as elapsed time since construction.
  sim::Time at(std::int64_t monotonic_ns) const {
    const std::int64_t ns = monotonic_ns - (start_.tv_sec * 1000000000LL + start_.tv_nsec);
    return ns / 1000000000LL * sim::kUnitsPerSecond +
           ns % 1000000000LL * sim::kUnitsPerSecond / 1000000000LL;
  }

 private:
  timespec start_;
};

// The model's time, one for every session: a radio that lives through several connections
// keeps its clock (a restart begun in one session ends on time in the next).
const Clock g_clock;

// A duration in model units as a timespec, rounded up so that a wait never ends early.
timespec to_timespec(sim::Time units) {
  if (units < 0) units = 0;
  const std::int64_t seconds = units / sim::kUnitsPerSecond;
  const std::int64_t rest = units % sim::kUnitsPerSecond;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec =
      static_cast<long>((rest * 1000000000LL + sim::kUnitsPerSecond - 1) / sim::kUnitsPerSecond);
  return ts;
}

// The log file, if any; with `times`, each line starts with the CLOCK_MONOTONIC time at which
// it was written, so that other processes' clocks can be set against it.
struct Log {
  std::FILE* file = nullptr;
  bool times = false;

  void line(const std::string& text) const {
    if (file == nullptr) return;
    if (times) {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      std::fprintf(file, "%lld.%09ld ", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
    }
    std::fprintf(file, "%s\n", text.c_str());
  }
};

// A line with no radio on it: what reaches it is lost, and it says nothing.
class NoRadio : public sim::Radio {
 public:
  void on_byte(std::uint8_t, sim::Time) override {}
  void on_lines(bool, bool, sim::Time) override {}
  void on_break(bool, sim::Time) override {}
  sim::Time next_event() const override { return sim::kNever; }
  void advance(sim::Time) override {}
  bool pop_output(std::uint8_t*) override { return false; }
};

// What is on the line: the radio the options make, until SIGUSR1 takes it away (the line
// then carries nothing to anyone: a cable with no radio on it) and SIGUSR2 puts a new one
// on, made afresh from the same options. The last radio's results are the ones written.
class Bench {
 public:
  Bench(const sim::RadioSettings& settings, const Log* log) : settings_(settings), log_(log) {
    make_radio();
  }
  // The radio on the line, or null.
  sim::RadioModel* radio() const { return present_ ? radio_.get() : nullptr; }
  const sim::RadioModel& last() const { return *radio_; }
  void take_away() {
    if (!present_) return;
    present_ = false;
    log_->line("radiosim: radio taken off the line");
  }
  void put_new() {
    make_radio();
    present_ = true;
    log_->line("radiosim: a new radio on the line");
  }

 private:
  void make_radio() {
    radio_ = std::make_unique<sim::RadioModel>(settings_);
    if (log_->file != nullptr) {
      const Log* log = log_;
      radio_->set_log([log](const std::string& line) { log->line(line); });
    }
  }

  const sim::RadioSettings settings_;
  const Log* log_;
  std::unique_ptr<sim::RadioModel> radio_;
  bool present_ = true;
};

enum class EndReason { kLineClosed, kSignal, kError };

// One session on one pseudo-terminal: the line between the master and the model.
class Session {
 public:
  Session(Bench* bench, bool paced, bool paced_input, std::size_t fifo, int master, int held_slave,
          int line_events, const Log* log)
      : bench_(bench),
        paced_(paced),
        paced_input_(paced_input),
        fifo_(fifo),
        master_(master),
        held_slave_(held_slave),
        line_events_(line_events),
        log_(log) {
    read_line_settings(master_, &initial_settings_);
  }

  // A session over an RFC 2217 connection whose client is already there.
  Session(Bench* bench, bool paced, bool paced_input, std::size_t fifo, Rfc2217Server* server,
          const Log* log)
      : bench_(bench),
        paced_(paced),
        paced_input_(paced_input),
        fifo_(fifo),
        master_(server->fd()),
        held_slave_(-1),
        line_events_(-1),
        log_(log),
        server_(server) {}

  // Runs until the line is closed, a signal arrives, or the pseudo-terminal fails.
  EndReason run() {
    sim::Time next_open_check = 0;
    for (;;) {
      sim::Time now = clock_.now();
      last_now_ = now;
      deliver_arrived(now);
      radio()->advance(now);
      if (!send_due(now)) return EndReason::kError;
      if (held_slave_ >= 0 && now >= next_open_check) {
        LineSettings settings;
        if (read_line_settings(master_, &settings) && settings != initial_settings_) {
          line_in_use(settings);
        }
        next_open_check = now + kOpenCheckPeriod;
      }

      sim::Time wake = radio()->next_event();
      if (in_flight_) wake = std::min(wake, in_flight_arrival_);
      if (!arriving_.empty()) wake = std::min(wake, arriving_.front().at);
      if (held_slave_ >= 0) wake = std::min(wake, next_open_check);
      const bool wait_out = blocked_ || (server_ != nullptr && server_->pending());
      pollfd fds[4] = {{master_, static_cast<short>(POLLIN | (wait_out ? POLLOUT : 0)), 0},
                       {g_signal_pipe[0], POLLIN, 0},
                       {g_bench_pipe[0], POLLIN, 0},
                       {line_events_, POLLIN, 0}};
      timespec timeout = to_timespec(wake == sim::kNever ? sim::kUnitsPerSecond : wake - now);
      const int ready = ppoll(fds, line_events_ >= 0 ? 4 : 3, &timeout, nullptr);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::perror("radiosim: poll");
        return EndReason::kError;
      }
      if (fds[1].revents != 0) return EndReason::kSignal;
      if (fds[2].revents & POLLIN) take_bench_changes();
      if (line_events_ >= 0 && (fds[3].revents & POLLIN)) take_line_events();
      if (fds[0].revents & POLLOUT) {
        blocked_ = false;
        if (server_ != nullptr && !server_->Flush()) return EndReason::kLineClosed;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!receive()) {
          // What was already on the line still reaches the radio.
          if (!arriving_.empty()) deliver_arrived(arriving_.back().at);
          return EndReason::kLineClosed;
        }
      }
    }
  }

  std::int64_t bytes_received() const { return bytes_received_; }
  std::int64_t bytes_sent() const { return bytes_sent_; }

 private:
  // A program has opened the line: from now on the line's hang-up (every slave descriptor
  // closed) ends the session, so radiosim's own descriptor goes.
  void line_in_use(const LineSettings& settings) {
    if (held_slave_ >= 0) {
      close(held_slave_);
      held_slave_ = -1;
    }
    take_rate(settings);
    log_->line("radiosim: line in use at " + std::to_string(rate_) + " bit/s");
  }

  void take_rate(const LineSettings& settings) {
    const std::int32_t rate = settings.rate > 0 ? settings.rate : kDefaultRate;
    if (rate != rate_) {
      rate_ = rate;
      radio()->on_rate(rate_);
    }
  }

  // The line logger's datagrams: each RTS and DTR setting and each break, at the time the
  // emulator made it. Bytes already on the terminal reach the radio first.
  void take_line_events() {
    char text[128];
    for (;;) {
      const ssize_t n = recv(line_events_, text, sizeof text - 1, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text[n] = '\0';
      long long ns = 0;
      char what[16] = "";
      int rts = 0;
      int dtr = 0;
      if (std::sscanf(text, "%lld %15s %d %d", &ns, what, &rts, &dtr) < 2) continue;
      receive();
      const sim::Time t = std::max(last_now_, std::min(clock_.at(ns), clock_.now()));
      radio()->advance(t);
      if (std::strcmp(what, "lines") == 0) {
        if (lines_known_ && (rts != 0) == line_rts_ && (dtr != 0) == line_dtr_) continue;
        lines_known_ = true;
        line_rts_ = rts != 0;
        line_dtr_ = dtr != 0;
        std::string change = std::string("line: RTS ") + (line_rts_ ? "on" : "off") + ", DTR " +
                             (line_dtr_ ? "on" : "off");
        if (!plugged_in_ && line_rts_ && line_dtr_) {
          plugged_in_ = true;
          log_->line("radiosim: radio plugged in");
        }
        if (!plugged_in_) {
          log_->line(change + " (radio not plugged in yet)");
          continue;
        }
        log_->line(change);
        radio()->on_lines(line_rts_, line_dtr_, t);
      } else if (std::strcmp(what, "rate") == 0) {
        if (rts == logged_rate_) continue;
        logged_rate_ = rts;
        log_->line("line: rate " + std::to_string(rts) + " bit/s, " +
                   std::to_string(bytes_received_) + " bytes received before it");
      } else if (std::strcmp(what, "break") == 0) {
        log_->line(plugged_in_ ? "line: break" : "line: break (radio not plugged in yet)");
        if (plugged_in_) radio()->on_break(true, t);
      }
    }
  }

  // Reads what the program sent and hands it to the model. Returns false once the line has
  // hung up and nothing more is left to read.
  bool receive() {
    if (server_ != nullptr) return receive_from_server();
    std::uint8_t buffer[512];
    for (;;) {
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) {
        LineSettings settings;
        if (read_line_settings(master_, &settings)) {
          if (held_slave_ >= 0) {
            line_in_use(settings);
          } else {
            take_rate(settings);
          }
        }
        take_bytes(buffer, static_cast<std::size_t>(n), clock_.now());
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      // EIO (or end of file): every slave descriptor is closed. That ends the session only
      // once radiosim no longer holds its own.
      return held_slave_ >= 0;
    }
  }

  // Hands what the program sent to the model: at once, or with paced input each byte when
  // the line is free and one byte time later.
  void take_bytes(const std::uint8_t* bytes, std::size_t n, sim::Time now) {
    bytes_received_ += static_cast<std::int64_t>(n);
    if (paced_input_) {
      const sim::Time byte_time = sim::byte_time(rate_);
      for (std::size_t i = 0; i < n; ++i) {
        input_free_at_ = std::max(input_free_at_, now) + byte_time;
        arriving_.push_back({bytes[i], input_free_at_});
      }
      return;
    }
    radio()->advance(now);
    for (std::size_t i = 0; i < n; ++i) radio()->on_byte(bytes[i], now);
  }

  // The RFC 2217 connection: data, rate, modem lines and breaks reach the model in the order
  // the program sent them. Returns false once the program has closed the connection.
  bool receive_from_server() {
    const sim::Time now = clock_.now();
    Rfc2217Server::Handlers handlers;
    handlers.data = [&](const std::uint8_t* bytes, std::size_t n) { take_bytes(bytes, n, now); };
    handlers.rate = [&](std::int32_t rate) {
      if (!rate_set_) log_->line("radiosim: line in use at " + std::to_string(rate) + " bit/s");
      rate_set_ = true;
      if (rate != rate_) {
        rate_ = rate;
        radio()->on_rate(rate_);
      }
    };
    handlers.lines = [&](bool rts, bool dtr) {
      lines_known_ = true;
      line_rts_ = rts;
      line_dtr_ = dtr;
      if (!arriving_.empty()) deliver_arrived(arriving_.back().at);
      radio()->on_lines(rts, dtr, std::max(now, last_arrival_));
    };
    handlers.brk = [&](bool on) {
      if (!arriving_.empty()) deliver_arrived(arriving_.back().at);
      radio()->on_break(on, std::max(now, last_arrival_));
    };
    handlers.note = [&](const std::string& text) { log_->line(text); };
    if (server_->Read(handlers)) return true;
    if (!arriving_.empty()) deliver_arrived(arriving_.back().at);
    return false;
  }

  // Writes the radio's bytes to the pseudo-terminal, or queues them for the connection.
  ssize_t put(const std::uint8_t* bytes, std::size_t n) {
    if (server_ == nullptr) return write(master_, bytes, n);
    if (!server_->Write(bytes, n)) {
      errno = EIO;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }

  // Paced input: hands the model every byte whose arrival time has come, at that time.
  void deliver_arrived(sim::Time now) {
    while (!arriving_.empty() && arriving_.front().at <= now) {
      const Arriving byte = arriving_.front();
      arriving_.pop_front();
      radio()->advance(byte.at);
      radio()->on_byte(byte.value, byte.at);
      last_arrival_ = byte.at;
    }
  }

  // Writes the radio's output that is due at `now`. Paced: one byte on the line at a time,
  // each arriving one byte time after it started, handed over in bursts of up to `fifo_`
  // bytes; unpaced: all of it at once. Returns false
  // on a write error other than a full or hung-up terminal.
  bool send_due(sim::Time now) {
    if (blocked_) return true;
    if (!paced_) {
      std::uint8_t byte;
      while (radio()->pop_output(&byte)) unsent_.push_back(byte);
      return write_unsent();
    }
    // A burst the terminal took only in part goes first.
    if (!write_unsent()) return false;
    if (blocked_) return true;
    const sim::Time byte_time = sim::byte_time(rate_);
    for (;;) {
      if (!in_flight_) {
        // The line falls idle: what it carried goes to the program now.
        if (!radio()->pop_output(&in_flight_byte_)) return burst_.empty() || release_burst();
        // A byte taken soon after the line fell idle continues the stream back to back, so
        // that late wake-ups do not slow the line down (the model does not say when a byte
        // became ready; this sends such a byte at most one byte time early). Otherwise the
        // byte starts now.
        sim::Time start = line_free_at_ >= now - kStreamGap ? line_free_at_ : now;
        // With paced input the time the program's last byte arrived is known, and no answer
        // starts before what it answers.
        if (paced_input_) start = std::max(start, last_arrival_);
        in_flight_arrival_ = start + byte_time;
        in_flight_ = true;
      }
      if (now < in_flight_arrival_) return true;
      in_flight_ = false;
      line_free_at_ = in_flight_arrival_;
      burst_.push_back(in_flight_byte_);
      if (burst_.size() >= fifo_ && !release_burst()) return false;
      if (blocked_) return true;
    }
  }

  // Hands the held burst to the terminal. False on a write error as in send_due.
  bool release_burst() {
    unsent_.insert(unsent_.end(), burst_.begin(), burst_.end());
    burst_.clear();
    return write_unsent();
  }

  // Writes what the terminal has not yet taken, until it takes no more.
  bool write_unsent() {
    while (!unsent_.empty()) {
      const ssize_t n = put(unsent_.data(), unsent_.size());
      if (n > 0) {
        bytes_sent_ += n;
        unsent_.erase(unsent_.begin(), unsent_.begin() + n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return write_failed();
      }
    }
    return true;
  }

  bool write_failed() {
    if (errno == EAGAIN) {
      blocked_ = true;
      return true;
    }
    if (errno == EIO) {
      // Nobody has the line open: what the radio says is lost, as on a cable pulled out.
      unsent_.clear();
      burst_.clear();
      in_flight_ = false;
      return true;
    }
    std::perror("radiosim: write");
    return false;
  }

  // A byte the program sent and the time its last bit reaches the radio.
  struct Arriving {
    std::uint8_t value;
    sim::Time at;
  };

  // The radio on the line now (a line with none when it was taken away).
  sim::Radio* radio() {
    sim::Radio* radio = bench_->radio();
    return radio != nullptr ? radio : &no_radio_;
  }

  // SIGUSR1 and SIGUSR2, in the order they came. A new radio starts at the line's rate and
  // sees the modem lines as the program left them.
  void take_bench_changes() {
    char signals[64];
    const ssize_t n = read(g_bench_pipe[0], signals, sizeof signals);
    for (ssize_t i = 0; i < n; ++i) {
      if (signals[i] == SIGUSR1) {
        bench_->take_away();
        continue;
      }
      bench_->put_new();
      radio()->on_rate(rate_);
      if (lines_known_ && (server_ != nullptr || plugged_in_)) {
        radio()->on_lines(line_rts_, line_dtr_, clock_.now());
      }
    }
  }

  Bench* bench_;
  NoRadio no_radio_;
  const bool paced_;
  const bool paced_input_;
  const std::size_t fifo_;  // bytes a paced burst holds at most
  const int master_;
  int held_slave_;
  const int line_events_;  // the line logger's socket, or -1
  bool lines_known_ = false;
  bool line_rts_ = false;
  bool line_dtr_ = false;
  bool plugged_in_ = false;  // the first setting with RTS and DTR on has come
  int logged_rate_ = 0;      // the last rate the line logger reported
  sim::Time last_now_ = 0;
  const Log* log_;
  const Clock& clock_ = g_clock;
  LineSettings initial_settings_;
  std::int32_t rate_ = kDefaultRate;
  bool blocked_ = false;              // the terminal took no more: wait for POLLOUT
  std::vector<std::uint8_t> unsent_;  // unpaced, or a paced burst the terminal has not taken
  std::vector<std::uint8_t> burst_;   // paced bytes that have crossed the line, held back
  bool in_flight_ = false;
  std::uint8_t in_flight_byte_ = 0;
  sim::Time in_flight_arrival_ = 0;
  sim::Time line_free_at_ = 0;
  std::deque<Arriving> arriving_;  // paced input not yet handed to the model
  sim::Time input_free_at_ = 0;    // when the last byte sent to the radio arrives
  sim::Time last_arrival_ = 0;     // when the last byte handed to the model arrived
  std::int64_t bytes_received_ = 0;
  std::int64_t bytes_sent_ = 0;
  Rfc2217Server* server_ = nullptr;  // the connection, when not a pseudo-terminal
  bool rate_set_ = false;            // the connection has set a rate
};

// How a session ended, and the bytes it carried.
struct SessionEnd {
  EndReason reason = EndReason::kError;
  std::int64_t bytes_received = 0;
  std::int64_t bytes_sent = 0;
};

// Serves sessions on a new pseudo-terminal, up to --connections of them one after the other
// (each a program opening the line and closing it). False (after saying why) when none
// could be made.
bool serve_pseudo_terminal(const Options& options, Bench* bench, const Log* log, SessionEnd* end) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("radiosim: pseudo-terminal");
    return false;
  }
  const char* slave_name = ptsname(master);
  if (slave_name == nullptr) {
    std::perror("radiosim: ptsname");
    return false;
  }
  const std::string slave_path = slave_name;
  // Held until a program opens the line, so that the line does not count as hung up before.
  int held_slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (held_slave < 0) {
    std::perror("radiosim: opening the slave");
    return false;
  }

  int line_events = -1;
  if (!options.line_events.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options.line_events.size() >= sizeof address.sun_path) {
      std::cerr << "radiosim: the socket path " << options.line_events << " is too long\n";
      return false;
    }
    std::memcpy(address.sun_path, options.line_events.c_str(), options.line_events.size() + 1);
    unlink(address.sun_path);
    line_events = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (line_events < 0 ||
        bind(line_events, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::perror("radiosim: the line events socket");
      return false;
    }
  }

  std::cout << slave_path << std::endl;

  for (long connection = 1;; ++connection) {
    if (connection > 1) log->line("radiosim: connection " + std::to_string(connection));
    Session session(bench, options.paced, options.paced_input,
                    static_cast<std::size_t>(options.fifo), master, held_slave, line_events, log);
    end->reason = session.run();
    end->bytes_received += session.bytes_received();
    end->bytes_sent += session.bytes_sent();
    if (connection >= options.connections || end->reason != EndReason::kLineClosed) break;
    // The next program finds the line as a new one: held again until it opens it.
    held_slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held_slave < 0) {
      std::perror("radiosim: opening the slave again");
      end->reason = EndReason::kError;
      break;
    }
  }
  close(master);
  if (line_events >= 0) {
    close(line_events);
    unlink(options.line_events.c_str());
  }
  return true;
}

// Serves one session as an RFC 2217 server on the loopback interface: prints the setting
// for radprog, waits for its connection, and runs the session over it. False (after saying
// why) when the port cannot be had.
bool serve_rfc2217(const Options& options, Bench* bench, const Log* log, SessionEnd* end) {
  Rfc2217Server server;
  if (!server.Listen(static_cast<std::uint16_t>(options.rfc2217_port))) {
    std::perror("radiosim: listening");
    return false;
  }
  if (options.loop_lines) server.LoopLines();
  std::cout << "rfc2217://127.0.0.1:" << server.port() << std::endl;
  for (long connection = 1;; ++connection) {
    const bool last = connection >= options.connections;
    if (!server.Accept(g_signal_pipe[0], !last)) {
      end->reason = EndReason::kSignal;
      return true;
    }
    if (connection > 1) log->line("radiosim: connection " + std::to_string(connection));
    Session session(bench, options.paced, options.paced_input,
                    static_cast<std::size_t>(options.fifo), &server, log);
    end->reason = session.run();
    end->bytes_received += session.bytes_received();
    end->bytes_sent += session.bytes_sent();
    if (last || end->reason != EndReason::kLineClosed) return true;
    server.Disconnect();
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  const int status = parse_options(argc, argv, &options);
  if (status >= 0) return status;

  Log log;
  log.times = options.log_times;
  if (!options.log.empty()) {
    log.file = std::fopen(options.log.c_str(), "w");
    if (log.file == nullptr) {
      std::cerr << "radiosim: cannot write " << options.log << "\n";
      return 2;
    }
    std::setvbuf(log.file, nullptr, _IOLBF, 0);
  }
  // Paced bytes are due at exact instants: the default timer slack (50 us) would make each
  // wake-up, and so each byte, later.
  if (options.paced || options.paced_input) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (!install_signals()) {
    std::perror("radiosim: signals");
    return 1;
  }

  Bench bench(options.settings, &log);
  SessionEnd end;
  if (options.rfc2217_port >= 0) {
    if (!serve_rfc2217(options, &bench, &log, &end)) return 1;
  } else if (!serve_pseudo_terminal(options, &bench, &log, &end)) {
    return 1;
  }
  const sim::RadioModel& model = bench.last();
  const EndReason reason = end.reason;
  log.line(std::string("radiosim: ") + (reason == EndReason::kLineClosed ? "line closed"
                                        : reason == EndReason::kSignal   ? "stopped by a signal"
                                                                         : "stopped by an error"));
  log.line("radiosim: " + std::to_string(end.bytes_received) + " bytes received, " +
           std::to_string(end.bytes_sent) + " bytes sent");

  int result = reason == EndReason::kError ? 1 : 0;
  if (!options.eeprom_out.empty() &&
      !write_file(options.eeprom_out, model.eeprom().data(), model.eeprom().size())) {
    std::cerr << "radiosim: cannot write " << options.eeprom_out << "\n";
    result = 1;
  }
  if (!options.flash_out.empty() &&
      !write_file(options.flash_out, model.flash().data(), model.flash().size())) {
    std::cerr << "radiosim: cannot write " << options.flash_out << "\n";
    result = 1;
  }
  if (log.file != nullptr) std::fclose(log.file);
  std::cerr << "radiosim: " << model.zero_commands() << " zero, " << model.erase_commands()
            << " erase, " << model.records_programmed() << " records programmed ("
            << model.record_sends() << " sends), " << model.restores_started() << " restores, "
            << model.shutdown_commands() << " G9\n";
  return result;
}
