// Over RFC 2217 on the loopback interface: the record turnaround over a bare TCP
// ping-pong, against radiosim's own server and through ser2net, and a whole run paced by
// radiosim's server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"
#include "bench/tick_bound.h"

namespace bench {

namespace {

// 5. Over RFC 2217 on the loopback interface: the floor is a bare TCP ping-pong (a record
// send out, one byte back, TCP_NODELAY on both sides, poll() for the answer), and radprog's
// record turnaround is taken from radiosim's log as for a pseudo-terminal. Returns the
// exchange times, empty on failure.
std::vector<double> tcp_ping_pong(int exchanges) {
  std::vector<double> times;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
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
  const int fd = connect_loopback(ntohs(address.sin_port));
  bool ok = fd >= 0;
  std::uint8_t send[kRecordSendBytes];
  record_send(0, send);
  const int warm_up = 200;
  for (int i = 0; i < warm_up + exchanges && ok; ++i) {
    const Nanos start = monotonic_now();
    std::uint8_t reply[kReplyBytes];
    ok = write_all(fd, send, sizeof send) && read_exactly(fd, reply, sizeof reply, 5000);
    if (i >= warm_up) times.push_back(to_seconds(monotonic_now() - start));
  }
  if (fd >= 0) close(fd);
  waitpid(radio, nullptr, 0);
  if (!ok) times.clear();
  return times;
}

// ser2net in front of radiosim's line `line`, configured as docs/rfc2217.md says (chardelay
// off) or with its default chardelay. Returns the COM1 for radprog, "" when it did not listen.
std::string start_ser2net(const Settings& settings, const std::string& name,
                          const std::string& line, bool chardelay, test_support::Child* server) {
  const int port = free_tcp_port();
  std::ostringstream config;
  config << "connection: &radio\n"
         << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
         << "  connector: serialdev," << line << ",115200n81,local\n"
         << "  options:\n"
         << "    kickolduser: false\n"
         << (chardelay ? "" : "    chardelay: false\n");
  if (!run_ser2net(settings, name, config.str(), port, server)) return "";
  return "rfc2217://127.0.0.1:" + std::to_string(port);
}

// The data of a Telnet stream as a minimal host through ser2net sees it: 0xFF doubled on the
// way out, the server's option negotiations and subnegotiations skipped on the way in.
class TelnetLink final : public HostLink {
 public:
  explicit TelnetLink(int fd) : fd_(fd) {}

  bool send(const void* bytes, std::size_t length) override {
    std::string escaped;
    for (std::size_t i = 0; i < length; ++i) {
      const char c = static_cast<const char*>(bytes)[i];
      escaped += c;
      if (static_cast<std::uint8_t>(c) == kIac) escaped += c;
    }
    return write_all(fd_, escaped.data(), escaped.size());
  }

  // Exactly `count` data bytes, each read within `timeout_ms`.
  bool receive(std::uint8_t* bytes, std::size_t count, int timeout_ms) override {
    std::size_t got = 0;
    while (got < count) {
      while (at_ < end_ && got < count) {
        const std::uint8_t b = buffer_[at_++];
        switch (state_) {
          case State::kData:
            if (b == kIac) {
              state_ = State::kIacSeen;
            } else {
              bytes[got++] = b;
            }
            break;
          case State::kIacSeen:
            if (b == kIac) {
              bytes[got++] = b;
              state_ = State::kData;
            } else if (b == kSb) {
              state_ = State::kSub;
            } else if (b >= kWill && b <= kDont) {
              state_ = State::kOption;
            } else {
              state_ = State::kData;
            }
            break;
          case State::kOption:
            state_ = State::kData;
            break;
          case State::kSub:
            if (b == kIac) state_ = State::kSubIac;
            break;
          case State::kSubIac:
            state_ = b == kSe ? State::kData : State::kSub;
            break;
        }
      }
      if (got == count) break;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, timeout_ms) != 1) return false;
      const ssize_t n = read(fd_, buffer_, sizeof buffer_);
      if (n <= 0) return false;
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  static constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDont = 254;
  enum class State { kData, kIacSeen, kOption, kSub, kSubIac };
  int fd_;
  State state_ = State::kData;
  std::uint8_t buffer_[4096];
  std::size_t at_ = 0, end_ = 0;
};

// The minimal host of the pseudo-terminal runs, through ser2net (chardelay off) in front of
// radiosim: "U", one "GA" download, the access code, zero, erase and `records` record
// sends, each a write and a poll() for the answer; the turnaround from radiosim's log.
HostFloor ser2net_host_floor(const Settings& settings, const std::string& name, int records) {
  HostFloor result;
  const std::string log_path = settings.work + "/" + name + ".log";
  Radiosim radiosim;
  if (!radiosim.start(settings.radiosim,
                      {"--unpaced", "--slow-erase", "0", "--log-times", "--log", log_path},
                      settings.work + "/" + name + ".radiosim.err")) {
    notes.push_back(name + ": radiosim did not start");
    return result;
  }
  test_support::Child server;
  const std::string com1 = start_ser2net(settings, name, radiosim.slave(), false, &server);
  if (com1.empty()) return result;
  const int fd = connect_loopback(std::atoi(com1.c_str() + com1.rfind(':') + 1));
  bool ok = fd >= 0;
  usleep(200000);  // ser2net opens the line, radiosim notices (it looks 50 times a second)
  TelnetLink link(fd);
  ok = ok && host_session(link, records, &result);
  if (fd >= 0) close(fd);
  radiosim.wait_end();
  server.stop();
  finish_host_floor(name + " (through ser2net)", log_path, records, ok, &result);
  return result;
}

}  // namespace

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
    const RadioFacts facts = session_facts(settings, name, session, image);
    if (!facts.complete) continue;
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

// Unpaced runs over RFC 2217 through ser2net in front of radiosim's pseudo-terminal, each
// trial once with chardelay off (the documented configuration) and once with ser2net's
// default, each run followed by the bare TCP and pseudo-terminal ping-pongs (and, with
// chardelay off, by a minimal host through ser2net), so that each meets the load its floor
// meets.
void measure_ser2net(const Settings& settings, const std::string& hex,
                     const std::vector<std::uint8_t>& image) {
  const std::string part = "ser2net";
  if (find_ser2net().empty()) {
    notes.push_back(part + ": ser2net is not installed (Debian package ser2net)");
    return;
  }
  std::vector<double> ratios[2], turnarounds[2], floors[2], over_hops[2];  // [chardelay]
  std::vector<double> over_host, host_turnarounds;
  MachineWatch machine;
  for (int t = 1; t <= settings.trials; ++t) {
    for (int chardelay = 0; chardelay < 2; ++chardelay) {
      const std::string name = format("%s%s-%d", part.c_str(), chardelay ? "-chardelay" : "", t);
      Session session;
      test_support::Child server;
      machine.begin();
      start_session(settings, name, {"--unpaced", "--slow-erase", "0"}, {hex, "/115200"}, &session,
                    nullptr, [&](const std::string& line) {
                      return start_ser2net(settings, name, line, chardelay != 0, &server);
                    });
      if (!session.started) continue;
      const bool ended = end_session(name, 300, true, &session);
      server.stop();
      const Spread floor = spread_of(tcp_ping_pong(settings.exchanges));
      // The other hop ser2net adds: its pseudo-terminal to radiosim.
      const Spread pty_floor = spread_of(ping_pong(std::min(settings.exchanges, 3000), false));
      machine.end();
      if (!ended) continue;
      const RadioFacts facts = session_facts(settings, name, session, image);
      if (!facts.complete) continue;
      if (floor.mean <= 0) {
        notes.push_back(name + ": the TCP ping-pong failed");
        continue;
      }
      const Spread turnaround = spread_of(record_turnarounds(facts));
      turnarounds[chardelay].push_back(turnaround.median * 1e6);
      floors[chardelay].push_back(floor.median * 1e6);
      ratios[chardelay].push_back(turnaround.median / floor.median);
      if (pty_floor.median > 0) {
        over_hops[chardelay].push_back(turnaround.median / (floor.median + pty_floor.median));
      }
      if (chardelay == 0) {
        const HostFloor host = ser2net_host_floor(settings, "host-" + name, settings.records);
        if (host.ok) {
          over_host.push_back(turnaround.median / host.turnaround.median);
          host_turnarounds.push_back(host.turnaround.median * 1e6);
        }
      }
    }
  }
  if (ratios[0].empty()) return;
  add_machine_row(part, machine);
  add_row("record turnaround through ser2net (chardelay off) over a bare TCP ping-pong, medians",
          median_range(ratios[0], "%.2fx"), format("<= %.1fx", kSer2netTurnaroundTarget),
          median_of(ratios[0]) / kSer2netTurnaroundTarget, rerun(part));
  add_info("record turnaround through ser2net (chardelay off); TCP ping-pong",
           median_range(turnarounds[0], "%.1f us") + "; " + median_range(floors[0], "%.1f us"),
           rerun(part));
  add_info("the same, over the TCP and the pseudo-terminal ping-pongs added (its two hops)",
           median_range(over_hops[0], "%.2fx"), rerun(part));
  add_info("the same, over the minimal host through the same ser2net run after it; the host's",
           median_range(over_host, "%.2fx") + "; " + median_range(host_turnarounds, "%.1f us"),
           rerun(part));
  add_info("the same with ser2net's default chardelay, over the ping-pong; its turnaround",
           median_range(ratios[1], "%.2fx") + "; " + median_range(turnarounds[1], "%.1f us"),
           rerun(part));
}

// A whole run with radiosim's RFC 2217 server paced both ways at `rate`, against the bound
// of its wire time, the program's fixed waits and the radio's own work.
void measure_paced_rfc2217(const Settings& settings, const std::string& hex,
                           const std::vector<std::uint8_t>& image, int rate) {
  const std::string part = format("rfc2217-paced-%d", rate);
  const TickBound tick_bound = tick_grid_bound(hex, rate);
  if (!tick_bound.ok) {
    notes.push_back(part + ": no bound to the tick: " + tick_bound.problem);
    return;
  }
  std::vector<double> over_bound, over_whole_ticks, cpu;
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
    const RadioFacts facts = session_facts(settings, name, session, image);
    if (!facts.complete) continue;
    const WholeTicksBound whole = whole_ticks_bound(facts, rate);
    if (t == 1) {
      notes.push_back(
          format("%s bound = %.3f s wire + %.3f s fixed waits + %.3f s radio work = "
                 "%.3f s in whole ticks; to the tick: %.3f s",
                 part.c_str(), whole.wire, whole.waits, whole.radio_work, whole.seconds(),
                 tick_bound.seconds));
    }
    const double wall = session.radprog.wall_seconds();
    if (wall < tick_bound.seconds) {
      notes.push_back(format("%s: %.4f of its bound to the tick: under it, a defect to find",
                             name.c_str(), wall / tick_bound.seconds));
    }
    over_bound.push_back(wall / tick_bound.seconds);
    over_whole_ticks.push_back(wall / whole.seconds());
    cpu.push_back(session.radprog.cpu_seconds() / session.radprog.wall_seconds() * 100);
  }
  if (over_bound.empty()) return;
  add_machine_row(part, machine);
  add_row(format("whole run over RFC 2217, paced at %d, over its bound to the tick", rate),
          median_range(over_bound, "%.4f"), "<= 1.02 x bound",
          median_of(over_bound) / kPacedRunTarget, rerun(part));
  add_info("the same, over the bound in whole ticks", median_range(over_whole_ticks, "%.4f"),
           rerun(part));
  add_info(format("CPU, whole run over RFC 2217, paced at %d", rate), median_range(cpu, "%.3f%%"),
           rerun(part));
}

}  // namespace bench
