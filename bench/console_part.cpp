// radprog's standard output on a pipe and in a file: what the console costs a record.
#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"

namespace bench {

namespace {

// Measures what radprog's choice of output, a pipe or a file, does to the time and CPU of an
// unpaced run. A trial runs radprog once with either output and follows each run with a minimal
// host on the same kind of unpaced line, so that dividing by the host takes out the load of that
// moment. Index 0 holds the pipe and index 1 the file throughout. A trial counts only when both
// halves succeed, since the table's ratios need both, and the rows are medians over the trials
// kept.
struct ConsoleTrial {
  double run[2] = {0, 0}, host[2] = {0, 0}, cpu[2] = {0, 0};  // [0] a pipe, [1] a file
};

}  // namespace

void measure_console(const Settings& settings, const std::string& hex,
                     const std::vector<std::uint8_t>& image) {
  const std::string part = "console";
  std::vector<ConsoleTrial> trials;
  MachineWatch machine;
  for (int t = 1; t <= settings.trials; ++t) {
    ConsoleTrial trial;
    bool ok = true;
    machine.begin();
    for (int turn = 0; turn < 2 && ok; ++turn) {
      // Trial 1 starts with the file (0 + 1 = 1), trial 2 with the pipe, so a drift in load does
      // not always fall on the same output.
      const int which = (turn + t) % 2;  // the order turns each trial
      const Output output = which == 0 ? Output::kPipe : Output::kFile;
      const std::string name = format("%s-%s-%d", part.c_str(), which == 0 ? "pipe" : "file", t);
      Session session;
      start_session(settings, name, {"--unpaced", "--slow-erase", "0"}, {hex}, &session, &output);
      // The session must end before its log is read, because radiosim writes the log as it ends.
      ok = session.started && end_session(name, 120, true, &session);
      const RadioFacts facts = ok ? read_facts(session.log_path, settings.records) : RadioFacts{};
      const HostFloor host =
          ok ? measure_host_floor(settings, "host-" + name, {"--unpaced"}, 0, settings.records)
             : HostFloor{};
      ok = ok && facts.complete && host.ok;
      if (!ok) {
        notes.push_back(name + ": a log line or the minimal host is missing: " + session.log_path);
        // Leaves the trial with ok false, so a half already measured is dropped as well.
        break;
      }
      if (!flash_matches(session.flash_path, image)) {
        notes.push_back(name + ": the radio's flash does not hold the file");
      }
      trial.run[which] = spread_of(record_turnarounds(facts)).median;
      trial.host[which] = host.turnaround.median;
      trial.cpu[which] = session.radprog.cpu_seconds();
    }
    machine.end();
    if (ok) trials.push_back(trial);
  }
  if (trials.empty()) return;
  add_machine_row(part, machine);
  auto over = [&](auto figure) { return each_trial(trials, figure); };
  // A run of 60 us over a host of 50 on the pipe, and 55 over 50 in the file, gives 1.2 / 1.1 =
  // 1.091, which is 1.039 of the 1.05 target.
  const std::vector<double> pipe_over_file = over([](const ConsoleTrial& t) {
    return (t.run[0] / t.host[0]) / (t.run[1] / t.host[1]);
  });
  add_row("unpaced record turnaround, output on a pipe over in a file, each over its host",
          median_range(pipe_over_file, "%.3fx"), format("<= %.2fx", kPipeOverFileTarget),
          median_of(pipe_over_file) / kPipeOverFileTarget, rerun(part));
  add_info("record turnaround over the minimal host, medians: output on a pipe; in a file",
           median_range(over([](const ConsoleTrial& t) { return t.run[0] / t.host[0]; }),
                        "%.3fx") +
               "; " +
               median_range(over([](const ConsoleTrial& t) { return t.run[1] / t.host[1]; }),
                            "%.3fx"),
           rerun(part));
  add_info("the same, pipe over file without the hosts",
           median_range(over([](const ConsoleTrial& t) { return t.run[0] / t.run[1]; }), "%.3fx"),
           rerun(part));
  add_info("CPU, whole unpaced run: output on a pipe; in a file",
           median_range(over([](const ConsoleTrial& t) { return t.cpu[0] * 1e3; }), "%.1f ms") +
               "; " +
               median_range(over([](const ConsoleTrial& t) { return t.cpu[1] * 1e3; }), "%.1f ms"),
           rerun(part));
}

}  // namespace bench
