// Over RFC 2217 on the loopback interface: the record turnaround over a bare TCP
// ping-pong, and a whole run paced by radiosim's server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"
#include "tests/support/timing_table.h"

namespace bench {

namespace {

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

}  // namespace bench
