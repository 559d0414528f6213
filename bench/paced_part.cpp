// Whole runs on a line paced both ways, each against its bound to the tick (its wire time,
// the program's waits on the tick grid and the radio's work), beside a minimal host on the
// same line.
#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"
#include "bench/tick_bound.h"

namespace bench {

// 4. Whole runs with the line paced both ways at `rate` (radiosim's replies in bursts of
// `fifo` bytes), each against the bound of its wire time, the program's fixed waits and the
// radio's own work; after each a minimal host on the same line, for what the line, radiosim
// and this machine cost any program. Trial by trial, so both meet the same load.
namespace {

// Times whole radprog runs on a line paced in both directions and sets each against the least time
// the tick grid allows. The bound is worked out once for the rate; then a trial runs radprog,
// follows its console for the time windows, ends the session, reads radiosim's log and runs a
// minimal host on the same pacing. The host's delay beyond the wire time is scaled up to the full
// record count and added to the bound for a second ratio, which leaves radprog's own share. A
// trial that fails at one of these steps is left out, and the rows are taken over the rest.
struct PacedTrial {
  double wall = 0, bound = 0, whole_ticks_bound = 0, lag = 0, cpu = 0;
  double host_lag_per_record = 0, radprog_lag_per_record = 0;
  Window download, programming;
  HostFloor host;
};

}  // namespace

void measure_paced(const Settings& settings, const std::string& hex,
                   const std::vector<std::uint8_t>& image, int rate, int fifo) {
  const std::string part =
      fifo > 1 ? format("paced-%d-fifo%d", rate, fifo) : format("paced-%d", rate);
  std::vector<std::string> pacing = {"--paced", "--paced-input"};
  if (fifo > 1) pacing.insert(pacing.end(), {"--fifo", std::to_string(fifo)});
  // Ten bit times a byte for 38 bytes out and 1 back: 390 bits, or about 3.39 ms at 115200 and
  // 40.6 ms at 9600.
  const double exchange_wire = (kRecordSendBytes + kReplyBytes) * 10.0 / rate;
  const int ticks = sound_run_wait_ticks();
  // Depends on the HEX file and the rate alone, so one value serves all trials; without it no
  // ratio can be formed and the part ends here.
  const TickBound tick_bound = tick_grid_bound(hex, rate);
  if (!tick_bound.ok) {
    notes.push_back(part + ": no bound to the tick: " + tick_bound.problem);
    return;
  }
  std::vector<PacedTrial> trials;
  MachineWatch machine;
  for (int t = 1; t <= settings.paced_trials; ++t) {
    const std::string name = format("%s-%d", part.c_str(), t);
    Session session;
    machine.begin();
    start_session(settings, name, pacing, {hex, format("/%d", rate)}, &session);
    // Skips machine.end(); the next begin() overwrites the start sample, so this trial leaves
    // nothing in the load row.
    if (!session.started) continue;
    RunWindows windows;
    // A generous estimate in seconds, used three times over as a time-out. With 2048 records at
    // 9600 it is 40 + 96 = 136 s, so the limit is 408 s.
    const double expected = 40 + settings.records * 45.0 * 10 / rate;
    const bool followed = follow_whole_run(session.radprog, expected * 3, &windows);
    // Called even when a console marker was missed, so that both processes are ended before the
    // next trial.
    const bool ended = end_session(name, expected * 3, true, &session);
    machine.end();
    if (!ended) continue;
    if (!followed) {
      notes.push_back(name + ": a console marker is missing");
      continue;
    }
    const RadioFacts facts = session_facts(settings, name, session, image);
    if (!facts.complete) continue;
    PacedTrial trial;
    const WholeTicksBound whole = whole_ticks_bound(facts, rate);
    trial.whole_ticks_bound = whole.seconds();
    trial.bound = tick_bound.seconds;
    trial.wall = session.radprog.wall_seconds();
    // The bound is a minimum, so a ratio under 1 puts the bound or the clock in doubt. The trial
    // is noted but still counted.
    if (trial.wall < trial.bound) {
      notes.push_back(format("%s: %.4f of its bound to the tick: under it, a defect to find",
                             name.c_str(), trial.wall / trial.bound));
    }
    trial.cpu = session.radprog.cpu_seconds();
    trial.download = windows.download;
    trial.programming = windows.programming;
    // The mean, not the median, so that it compares with the host's mean, which is multiplied by
    // the record count below.
    trial.radprog_lag_per_record = spread_of(record_turnarounds(facts)).mean - exchange_wire;
    if (t == 1) {
      notes.push_back(format(
          "%s bound = (%lld bytes to the radio + %lld from it) x 10 / %d = %.3f s wire + %d ticks "
          "x %.6f s = %.3f s fixed waits + %.3f s radio work (zero and erase, from the log) = "
          "%.3f s in whole ticks; to the tick (the run replayed on the tick grid: %lld + %lld "
          "bytes, %.3f s radio work): %.3f s",
          part.c_str(), facts.bytes_in, facts.bytes_out, rate, whole.wire, ticks, kTickSeconds,
          whole.waits, whole.radio_work, trial.whole_ticks_bound, tick_bound.bytes_to_radio,
          tick_bound.bytes_from_radio, tick_bound.radio_work, tick_bound.seconds));
    }
    // The host sends at most floor_records records, since a mean per record is enough and a full
    // run would be long on a slow line.
    const int host_records = std::min(settings.records, settings.floor_records);
    trial.host = measure_host_floor(settings, "host-" + name, pacing, rate, host_records);
    // Without a host there is no lag to add to the bound, so radprog's good run is dropped too.
    if (!trial.host.ok) continue;
    // What radiosim and this machine add to every record, whoever the host, moved into the
    // bound: what is left over is radprog's own.
    trial.host_lag_per_record = trial.host.turnaround.mean - exchange_wire;
    // A host lag of 100 us a record over 2048 records adds about 0.205 s. A negative lag counts as
    // zero, so that it cannot tighten the bound.
    trial.lag = std::max(0.0, trial.host_lag_per_record) * settings.records;
    trials.push_back(trial);
  }
  if (trials.empty()) return;
  add_machine_row(part, machine);
  auto over = [&](auto figure) { return each_trial(trials, figure); };
  const std::string at =
      format("paced at %d%s", rate, fifo > 1 ? format(", bursts of %d", fifo).c_str() : "");
  const std::vector<double> over_bound = over([](const PacedTrial& t) { return t.wall / t.bound; });
  add_row("whole run, " + at + ", over its bound to the tick", median_range(over_bound, "%.4f"),
          "<= 1.02 x bound", median_of(over_bound) / kPacedRunTarget, rerun(part));
  add_info(
      "the same, over the bound in whole ticks",
      median_range(over([](const PacedTrial& t) { return t.wall / t.whole_ticks_bound; }), "%.4f"),
      rerun(part));
  // The denominator grows by the host's lag, so this ratio is never above the one over the bare
  // bound.
  const std::vector<double> over_host =
      over([](const PacedTrial& t) { return t.wall / (t.bound + t.lag); });
  add_row("whole run, " + at + ", over its bound to the tick + the minimal host's lag",
          median_range(over_host, "%.4f"), "<= 1.02", median_of(over_host) / kPacedRunTarget,
          rerun(part));
  add_info("record over wire, " + at + ": radprog, minimal host",
           median_range(over([](const PacedTrial& t) { return t.radprog_lag_per_record * 1e6; }),
                        "%+.0f us") +
               ", " +
               median_range(over([](const PacedTrial& t) { return t.host_lag_per_record * 1e6; }),
                            "%+.0f us"),
           rerun(part));
  // Rates up to 9600 get the stricter limit of 0.5%, faster ones 1%.
  const double cpu_target = rate <= 9600 ? kSlowLineCpuTarget : kCpuTarget;
  const std::vector<double> cpu = over([](const PacedTrial& t) { return t.cpu / t.wall * 100; });
  // The share is held in percent, hence the division by 100 before the target: 0.3% at 9600 gives
  // 0.003 / 0.005 = 0.6 of the target.
  add_row("CPU, whole run, " + at, median_range(cpu, "%.3f%%"),
          format("<= %.1f%%", cpu_target * 100), median_of(cpu) / 100 / cpu_target, rerun(part));
  // The two windows end differently: radprog's at the comparison's heading on its console, the
  // host's at the last byte received.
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
                          // Voluntary context switches over the 6144 bytes of the download: 1
                          // means a sleep for each byte on average, 0.5 one for every two.
                          return static_cast<double>(t.download.sleeps()) / kPersonalityBytes;
                        }),
                        "%.3f"),
           rerun(part));
  add_info("CPU a record, " + at + ": radprog, minimal host",
           median_range(over([&](const PacedTrial& t) {
                          // Divided by the full record count, as the window spans radprog's whole
                          // programming phase; the host's record_cpu is already per record, over
                          // its own smaller count.
                          return t.programming.cpu() / settings.records * 1e6;
                        }),
                        "%.1f us") +
               ", " +
               median_range(over([](const PacedTrial& t) { return t.host.record_cpu * 1e6; }),
                            "%.1f us"),
           rerun(part));
}

}  // namespace bench
