// What radprog-trace costs: the trace of a whole simulated run of 2,048 records (the radio
// answering at 115200 bit/s, a restore after the flashing) read, checked and turned into
// each of its outputs, timed over several rounds; the CPU time of each step, median and
// range. Run it as build-bench/bench/trace_render_bench (bench/run_bench.sh builds it).
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"
#include "tests/support/hex_text.h"
#include "tests/support/processes.h"
#include "tools/trace/run_view.h"
#include "tools/trace/trace_reader.h"
#include "tools/trace/writers.h"

namespace {

// Process CPU time leaves out time spent waiting and the work of other processes, so a loaded
// machine disturbs the figures less than wall time would.
double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Figure {
  std::vector<double> ms;
  // Size of the step's output; 0 for a step that makes no text, and print then leaves the size
  // out.
  std::size_t bytes = 0;
  void print(const char* what) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // Taking the middle element needs at least one time; with nine rounds it is index 4, the true
    // median.
    std::printf("%-22s %8.1f ms  (%.1f to %.1f)%s\n", what, sorted[sorted.size() / 2],
                sorted.front(), sorted.back(),
                bytes > 0 ? ("  " + std::to_string(bytes / 1024) + " KiB").c_str() : "");
  }
};

}  // namespace

int main() {
  sim::RadioSettings settings;
  settings.access_code = RADPROG_BUILD_ACCESS_CODE;
  settings.corrupt_bytes_during_flash = 10;
  settings.resend_record = 100;
  settings.resend_count = 1;
  sim::RadioModel radio(settings);
  sim::SimPlatform platform(radio);
  const std::string hex = test_support::write_scratch_file(
      "bench-2048.hex", test_support::hex_file_text(2048, 16, 0x0000));
  // The simulated run happens once, outside the timed rounds; each round works on the same trace
  // text.
  const sim::RunResult result = sim::run_program(platform, {hex, "/115200"});
  const std::string text = platform.trace();
  radprog_trace::Trace trace;
  std::string error;
  // The exit code is tested first, so after a failed run read_trace is not called and the message
  // shows an empty error.
  if (result.exit_code != 0 || !radprog_trace::read_trace(text, RADPROG_VERSION, trace, error)) {
    std::fprintf(stderr, "trace_render_bench: the run or its trace failed: %d %s\n",
                 result.exit_code, error.c_str());
    return 1;
  }
  const radprog_trace::RunView first_view = radprog_trace::view_run(trace);
  std::printf("trace of a simulated run: %zu records sent, %d lines, %zu KiB\n",
              first_view.records.size(), trace.line_count, text.size() / 1024);
  Figure read, view, svg, vcd, summary;
  constexpr int kRounds = 9;
  for (int round = 0; round < kRounds; ++round) {
    double start = cpu_ms();
    radprog_trace::Trace again;
    // The result is not tested, since this same text was already accepted before the rounds.
    radprog_trace::read_trace(text, RADPROG_VERSION, again, error);
    read.ms.push_back(cpu_ms() - start);
    start = cpu_ms();
    // `again` and `run` live until the round ends, so freeing them falls into no step's time.
    const radprog_trace::RunView run = radprog_trace::view_run(again);
    view.ms.push_back(cpu_ms() - start);
    start = cpu_ms();
    // The text is a temporary, freed at the end of this statement, so its release is part of the
    // time measured, here and for the two outputs below.
    svg.bytes = radprog_trace::svg_text(again, run).size();
    svg.ms.push_back(cpu_ms() - start);
    start = cpu_ms();
    vcd.bytes = radprog_trace::vcd_text(again, run).size();
    vcd.ms.push_back(cpu_ms() - start);
    start = cpu_ms();
    summary.bytes = radprog_trace::summary_text(again, run).size();
    summary.ms.push_back(cpu_ms() - start);
  }
  std::printf("CPU time of each step, median (range) of %d rounds:\n", kRounds);
  // Reading and viewing never set `bytes`, so these two rows show times only.
  read.print("read and check");
  view.print("the run's view");
  svg.print("svg");
  vcd.print("vcd");
  summary.print("summary");
  return 0;
}
