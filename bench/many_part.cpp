// Many radios at once: radprogs side by side, each against a radiosim of its own.
#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"

namespace bench {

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

}  // namespace bench
