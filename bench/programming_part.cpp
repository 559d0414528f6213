// The unpaced runs: the record turnaround against the floors measured in the run's own
// waits, the CPU of the whole run and of its waits, and the line trace's cost.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"

namespace bench {

namespace {

// One unpaced run and the floors measured inside its waits: the bare ping-pong during the
// watchdog wait; the minimal host against radiosim and the ping-pong with a console line
// during the pause after flashing. So all of them meet the same load on this machine.
struct ProgrammingTrial {
  // Stays false on every early return of run_programming_trial and is set last, once all the other
  // fields are filled, so a trial with ok true is a whole one. measure_programming drops the
  // others.
  bool ok = false;
  Spread radprog, floor, console_floor;
  HostFloor host;
  RunWindows windows;
  // All three are in seconds. cpu and wall cover radprog's whole run; phase runs from the zero
  // reply to the last record's reply, both taken from radiosim's log.
  double cpu = 0, wall = 0, phase = 0;
};

// Starts a session, follows radprog through its run while the two callbacks measure the floors,
// ends the session, then reads the turnarounds from the log. Whatever goes wrong on the way
// returns a trial with ok still false.
ProgrammingTrial run_programming_trial(const Settings& settings, const std::string& name,
                                       const std::string& hex,
                                       const std::vector<std::uint8_t>& image) {
  ProgrammingTrial trial;
  Session session;
  start_session(settings, name, {"--unpaced", "--slow-erase", "0"}, {hex}, &session);
  if (!session.started) return trial;
  // With 5000 exchanges asked for, the floor takes 3000; with 100 asked for, it takes 100.
  const int exchanges = std::min(settings.exchanges, 3000);  // well inside the waits
  // The first callback fills floor, the second host and console_floor. They write into trial by
  // reference, so trial must outlive this call. The result is kept and judged only after the
  // session has ended.
  const bool followed = follow_whole_run(
      session.radprog, 120, &trial.windows,
      [&] { trial.floor = spread_of(ping_pong(exchanges, false)); },
      [&] {
        trial.host =
            measure_host_floor(settings, "host-" + name, {"--unpaced"}, 0, settings.records);
        trial.console_floor = spread_of(ping_pong(exchanges, true));
      });
  // Comes before the check of followed, so that the session is ended even when following it
  // failed, and before the log is read.
  if (!end_session(name, 120, true, &session)) return trial;
  const RadioFacts facts = read_facts(session.log_path, settings.records);
  // floor.mean must be above zero because measure_programming divides by the floor's figures.
  if (!followed || !facts.complete || trial.floor.mean <= 0 || !trial.host.ok) {
    notes.push_back(name + ": a console marker, a log line or a floor is missing; see " +
                    session.log_path);
    return trial;
  }
  // A mismatch only leaves a note: the trial still counts for its timings. measure_trace is
  // stricter and drops such a run.
  if (!flash_matches(session.flash_path, image)) {
    notes.push_back(name + ": the radio's flash does not hold the file");
  }
  trial.radprog = spread_of(record_turnarounds(facts));
  // back() needs at least one logged record, so this must stay below the check of facts.complete.
  trial.phase = facts.record_ok.back() - facts.zero_done;
  trial.cpu = session.radprog.cpu_seconds();
  trial.wall = session.radprog.wall_seconds();
  trial.ok = true;
  return trial;
}

}  // namespace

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
    // Ends the watch before the check of ok, so each begin() has its end() for a failed trial too.
    machine.end();
    // A failed trial is not repeated; the medians are then taken over fewer trials.
    if (!trial.ok) continue;
    // Times are kept in seconds and scaled only for print: 0.00005 s times 1e6 shows as 50 us.
    add_info(format("unpaced trial %d: turnaround radprog / floor / floor+console / host", t),
             format("%.0f / %.0f / %.0f / %.0f us mean, %.0f / %.0f / %.0f / %.0f median",
                    trial.radprog.mean * 1e6, trial.floor.mean * 1e6,
                    trial.console_floor.mean * 1e6, trial.host.turnaround.mean * 1e6,
                    trial.radprog.median * 1e6, trial.floor.median * 1e6,
                    trial.console_floor.median * 1e6, trial.host.turnaround.median * 1e6),
             rerun(part));
    trials.push_back(trial);
  }
  // With no complete trial the part adds no rows. The code below relies on this, as trials.back()
  // needs an element.
  if (trials.empty()) return;
  add_machine_row(part, machine);
  // Takes one value from each trial. Ratios are so formed inside a trial before the median:
  // turnarounds of 60 and 90 us over floors of 40 and 60 us give 1.5 twice, though the load
  // differed.
  auto over = [&](auto figure) { return each_trial(trials, figure); };
  add_info(format("programming phase: zero reply to last of %d records", settings.records),
           median_range(over([](const ProgrammingTrial& t) { return t.phase; }), "%.3f s"),
           rerun(part));
  // Medians, so that a few records the machine stalled do not decide the figure.
  const std::vector<double> ratios =
      over([](const ProgrammingTrial& t) { return t.radprog.median / t.floor.median; });
  // The fourth argument is the figure as a share of its target: a median ratio of 1.5 against a
  // target of 2.0 would give 0.75, and anything above 1 misses the target.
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
  // radprog has no part in this ratio: it shows what answering from radiosim costs over the bare
  // exchange.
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
  // Signed, so a radprog faster than the minimal host shows as negative: 62 us against 55 us gives
  // +7.0 us.
  add_info("the same, difference of medians",
           median_range(over([](const ProgrammingTrial& t) {
                          return (t.radprog.median - t.host.turnaround.median) * 1e6;
                        }),
                        "%+.1f us"),
           rerun(part));
  add_info("CPU a record, unpaced: radprog",
           median_range(over([&](const ProgrammingTrial& t) {
                          // CPU of the programming window alone, shared over the records: 0.1 s
                          // over 2048 records is 48.8 us.
                          return t.windows.programming.cpu() / settings.records * 1e6;
                        }),
                        "%.1f us"),
           rerun(part));
  add_info("CPU a record, unpaced: minimal host",
           median_range(over([](const ProgrammingTrial& t) { return t.host.record_cpu * 1e6; }),
                        "%.1f us"),
           rerun(part));
  // In percent: 0.05 s of CPU in a run of 10 s gives 0.5.
  const std::vector<double> whole =
      over([](const ProgrammingTrial& t) { return t.cpu / t.wall * 100; });
  // Dividing by 100 turns the percentage back into a fraction before it meets the target: 0.5
  // becomes 0.005.
  add_row("CPU, whole unpaced run", median_range(whole, "%.3f%%"), "<= 1%",
          median_of(whole) / 100 / kCpuTarget, rerun(part));
  // The last trial that succeeded, which need not be the last one run. The rows below show it
  // alone, not a median.
  const ProgrammingTrial& last = trials.back();
  add_cpu_row("CPU, pause after the open (36 ticks + wake-up), last trial", last.windows.after_open,
              part);
  add_cpu_row("CPU, watchdog wait (dots 1 to 12: 99 ticks), last trial", last.windows.watchdog,
              part);
  add_cpu_row("CPU, pause after flashing (90 ticks + wake-up), last trial",
              last.windows.after_flashing, part);
  if (last.windows.programming.valid()) {
    // The cast keeps the fraction of the sleeps a record: 3072 sleeps over 2048 records is 1.50,
    // where whole numbers would give 1.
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
  // One untraced and one traced run of the same trial. A pair is kept only when both runs succeed,
  // since each comparison needs both sides.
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
      // Must follow each start at once: otherwise the next untraced run would inherit the variable
      // and the comparison would lose its base.
      unsetenv("RADPROG_TRACE");
      RunWindows windows;
      // The order matters: each step runs only if the one before it succeeded, and windows is
      // filled by follow_whole_run before valid() looks at it. No callbacks are passed, so no
      // floors run in these waits.
      ok = session.started && follow_whole_run(session.radprog, 120, &windows) &&
           end_session(name, 120, true, &session) && windows.programming.valid();
      const RadioFacts facts = ok ? read_facts(session.log_path, settings.records) : RadioFacts{};
      // When ok is false the test stops there, so the empty facts and the flash file are not
      // looked at.
      if (!ok || !facts.complete || !flash_matches(session.flash_path, image)) {
        notes.push_back(name + ": the run did not complete or program the file; see " +
                        session.log_path);
        ok = false;
        break;
      }
      pair.turnaround[traced] = spread_of(record_turnarounds(facts)).median;
      pair.record_cpu[traced] = windows.programming.cpu() / settings.records;
      pair.run_cpu[traced] = session.radprog.cpu_seconds();
      // Read after end_session, when radprog has finished with the trace.
      if (traced) pair.trace_bytes = static_cast<double>(read_text(trace_path).size());
    }
    // The break above lands here too, so the watch is also ended for a failed pair.
    machine.end();
    if (ok) pairs.push_back(pair);
  }
  if (pairs.empty()) return;
  add_machine_row(part, machine);
  // Does for Pair what each_trial does for ProgrammingTrial: one value from each pair, compared
  // within the pair first.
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
  // Scaled by 1e3 to milliseconds, as this is a whole run's CPU and not one record's.
  add_info("CPU of the whole unpaced run, with the trace minus without",
           median_range(over([](const Pair& p) { return (p.run_cpu[1] - p.run_cpu[0]) * 1e3; }),
                        "%+.1f ms"),
           rerun(part));
  // Bytes over 1024: a trace of 204800 bytes shows as 200 KiB.
  add_info(format("trace size, %d records", settings.records),
           median_range(over([](const Pair& p) { return p.trace_bytes / 1024; }), "%.0f KiB"),
           rerun(part));
}

}  // namespace bench
