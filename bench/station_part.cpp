// radprog-station: 16 slots at once against one, each slot paced at 115200 bit/s; each
// slot's time to its result over the solo slot's, and the station's own CPU.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"
#include "tests/support/processes.h"

namespace bench {
namespace {

// The station's own CPU seconds (not its runs'), read while it is a zombie.
double own_cpu_of_zombie(pid_t pid) {
  // /proc/<pid>/stat can still be read after the process has ended, as long as nobody has reaped
  // it, so the caller must come here before it waits for the child.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last ')'; close + 2 then skips it and the space.
  const std::size_t close = text.rfind(')');
  // An unreadable stat gives an empty text and ends here with -1, which no real CPU time can be.
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::atof(field.c_str());
  }
  // The sum is in clock ticks: at 100 ticks a second, utime 30 and stime 20 give 0.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct StationRun {
  // Stays false on each early return, so a run that was cut short is not counted.
  bool ok = false;
  std::vector<double> slot_seconds;  // each slot's start to its result event
  double wall = 0;
  double cpu = 0;
};

StationRun run_station(const Settings& settings, const std::string& hex, int n,
                       const std::string& name) {
  StationRun run;
  // Each Child is held by pointer so that it keeps its address while the vector grows.
  std::vector<std::unique_ptr<test_support::Child>> radios;
  std::vector<std::string> argv = {RADPROG_STATION_PATH, "--rate",         "115200",
                                   "--radprog",          settings.radprog, hex};
  for (int i = 0; i < n; ++i) {
    radios.push_back(std::make_unique<test_support::Child>());
    const std::string line = test_support::start_radiosim(
        radios.back().get(), {settings.radiosim, "--paced", "--paced-input"},
        format("%s/%s-radio%d.err", settings.work.c_str(), name.c_str(), i));
    if (line.empty()) return run;
    argv.push_back(format("s%d=%s", i, line.c_str()));
  }
  test_support::Pipe out;
  test_support::Child station;
  // The clock starts once the simulators have given their lines, so their start-up is not in the
  // figures.
  const Nanos start = monotonic_now();
  station.start(argv, -1, out.write_end(), format("%s/%s.err", settings.work.c_str(), name.c_str()),
                {"RADPROG_PERSONALITY_DIR=" + settings.work + "/" + name, "RADPROG_RUN_LOG=off",
                 "RADPROG_TRACE"});
  // Without this the parent's own write end would keep the pipe open, and read would never see the
  // end of the station's output.
  out.close_write();
  std::string text;
  std::size_t seen = 0;
  // One limit of 300 s for the whole run, not for each read.
  const Nanos deadline = start + static_cast<Nanos>(300e9);
  for (;;) {
    const Nanos left = deadline - monotonic_now();
    if (left <= 0) break;
    pollfd p = {out.read_end(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left / 1000000)) <= 0) continue;
    char buffer[8192];
    const ssize_t got = read(out.read_end(), buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // `seen` is the start of the first line not yet complete; half a line stays in `text` until a
    // later read brings its newline.
    for (std::size_t end; (end = text.find('\n', seen)) != std::string::npos; seen = end + 1) {
      const std::string line = text.substr(seen, end - seen);
      if (line.find(" result programmed exit 0") != std::string::npos) {
        // Times are stored in the order the results arrive, so an index here is not a slot number.
        run.slot_seconds.push_back(to_seconds(monotonic_now() - start));
      }
    }
  }
  siginfo_t info;
  // WNOWAIT waits for the exit but leaves the zombie in place; its stat is read next, and only
  // then does station.wait collect it.
  if (waitid(P_PID, static_cast<id_t>(station.pid()), &info, WEXITED | WNOWAIT) != 0) return run;
  run.wall = to_seconds(monotonic_now() - start);
  run.cpu = own_cpu_of_zombie(station.pid());
  const int status = station.wait(std::chrono::seconds(5));
  run.ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           static_cast<int>(run.slot_seconds.size()) == n;
  if (!run.ok) notes.push_back(name + ": not every slot programmed its radio");
  return run;
}

}  // namespace

void measure_station(const Settings& settings, const std::string& hex) {
  const std::string part = "station";
  std::vector<double> over_solo, cpu_share;
  MachineWatch machine;
  for (int round = 1; round <= settings.paced_trials; ++round) {
    machine.begin();
    const StationRun solo = run_station(settings, hex, 1, format("station-%d-1", round));
    const StationRun many = run_station(settings, hex, 16, format("station-%d-16", round));
    machine.end();
    // A round counts only when both runs are whole, which also ensures that the two slot lists
    // used below are not empty.
    if (!solo.ok || !many.ok) continue;
    // With a slowest slot of 10.3 s and a solo slot of 10.0 s the round gives 1.03.
    over_solo.push_back(*std::max_element(many.slot_seconds.begin(), many.slot_seconds.end()) /
                        solo.slot_seconds[0]);
    cpu_share.push_back(100 * many.cpu / many.wall);
  }
  add_machine_row(part, machine);
  // The figure before rerun is the median over its target, so 1.03 against 1.05 gives about 0.98;
  // -1 stands for no counted round.
  add_row("radprog-station, 16 slots paced at 115200: slowest slot over a solo slot",
          median_range(over_solo, "%.3fx"), "<= 1.05x solo",
          over_solo.empty() ? -1 : median_of(over_solo) / 1.05, rerun(part));
  add_row("radprog-station, 16 slots: the station's own CPU, share of one core",
          median_range(cpu_share, "%.2f %%"), "< 1 %",
          cpu_share.empty() ? -1 : median_of(cpu_share) / 1.0, rerun(part));
}

}  // namespace bench
