// radprog_bench: radprog's speed and CPU use, each figure beside its target. It runs the
// built radprog against radiosim on pseudo-terminals (and over RFC 2217 on the loopback
// interface) and prints one table; it reports, it never fails on a figure.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"

namespace {

using namespace bench;  // the parts and their support, all the benchmark's own

// Goes to standard output for --help and to standard error for bad arguments. The defaults and
// limits in it are plain text, so a change to them in the code must be made here as well.
const char kUsage[] =
    "usage: radprog_bench [--only PARTS] [--records N] [--trials N] [--paced-trials N]\n"
    "                     [--floor-records N] [--exchanges N] [--byte-wait S] [--wake-up S]\n"
    "                     [--work DIR] [--output-on-pipe] [--radprog PATH] [--radiosim PATH]\n"
    "Runs radprog against radiosim on pseudo-terminals and prints its figures beside their\n"
    "targets, each a median with its range over the trials. PARTS is a comma-separated list\n"
    "of: floor, programming, trace, byte-wait, wake-up, paced-115200, paced-115200-fifo16,\n"
    "paced-9600, paced-9600-fifo16, many, station (radprog-station: 16 slots against one),\n"
    "rfc2217, rfc2217-paced-9600, ser2net and tls (when\n"
    "installed), console (output on a pipe and in a file), and host (the minimal host "
    "against radiosim alone; only\n"
    "when named). Default: all but host, about 40 minutes, most of it the 9600 bit/s runs\n"
    "(2.5 minutes a trial). --records: records of 32 bytes in the HEX file (default and at\n"
    "most 2048). --trials: unpaced runs, each with its floors measured in its own waits\n"
    "(default 5). --paced-trials: paced runs at each rate, each followed by a minimal host on\n"
    "the same line (default 5). --floor-records: records the minimal host sends on a paced\n"
    "line (default 512). --exchanges: ping-pong exchanges of a floor (default 5000).\n"
    "--byte-wait, --wake-up: seconds sampled in those waits (default 5, 10). --work: where the\n"
    "HEX file, radiosim's logs and radprog's console are kept (default: a new folder in\n"
    "/tmp). --output-on-pipe: radprog's standard output on a pipe, not on its terminal.\n";

// Fills settings as it reads. Returns false for an unknown option, a missing value or a count out
// of range; settings may then be half filled, and main stops without using them.
bool parse_arguments(int argc, char* argv[], Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      // Ends the program here with status 0, so arguments after --help are not looked at.
      std::exit(0);
    }
    // Takes no value, so it must be handled before the check below, which would refuse it as the
    // last argument.
    if (option == "--output-on-pipe") {
      settings->output = Output::kPipe;
      continue;
    }
    if (i + 1 >= argc) return false;
    // Takes the next argument whatever it looks like and steps over it: in "--work --trials", the
    // folder is named "--trials".
    const std::string value = argv[++i];
    if (option == "--only") {
      // "floor,trace" adds two names, and a second --only adds to the first. The names are not
      // checked here.
      std::stringstream list(value);
      std::string part;
      while (std::getline(list, part, ',')) settings->only.push_back(part);
    } else if (option == "--records") {
      // atoi gives 0 for text that does not start with a number, so the lower limit refuses that
      // too; "12x" passes as 12.
      settings->records = std::atoi(value.c_str());
      if (settings->records < 1 || settings->records > kMaxRecords) return false;
    } else if (option == "--floor-records") {
      settings->floor_records = std::atoi(value.c_str());
      if (settings->floor_records < 1 || settings->floor_records > kMaxRecords) return false;
    } else if (option == "--trials") {
      settings->trials = std::atoi(value.c_str());
      if (settings->trials < 1) return false;
    } else if (option == "--paced-trials") {
      settings->paced_trials = std::atoi(value.c_str());
      if (settings->paced_trials < 1) return false;
    } else if (option == "--exchanges") {
      settings->exchanges = std::atoi(value.c_str());
      if (settings->exchanges < 1) return false;
    } else if (option == "--byte-wait") {
      settings->byte_wait_seconds = std::atof(value.c_str());
    } else if (option == "--wake-up") {
      settings->wake_seconds = std::atof(value.c_str());
    } else if (option == "--work") {
      settings->work = value;
    } else if (option == "--radprog") {
      settings->radprog = value;
    } else if (option == "--radiosim") {
      settings->radiosim = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns 2 for bad arguments and 1 when the folder or a HEX file cannot be made. After that it
// returns 0, whatever the figures are.
int main(int argc, char* argv[]) {
  Settings settings;
  if (!parse_arguments(argc, argv, &settings)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A write to a pipe or socket whose other end has closed then fails with an error instead of
  // killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  if (settings.work.empty()) {
    // A writable array, because mkdtemp puts the name it chose in place of the X's; the same array
    // then holds the folder's path.
    char pattern[] = "/tmp/radprog-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("radprog_bench: mkdtemp");
      return 1;
    }
    settings.work = pattern;
  }
  const std::string hex = settings.work + "/records.hex";
  std::vector<std::uint8_t> image;
  // Fills image along with the file. The parts that program the radio get both, so that they can
  // compare its flash with what was sent.
  if (!write_hex(hex, settings.records, &image)) {
    std::fprintf(stderr, "radprog_bench: cannot write %s\n", hex.c_str());
    return 1;
  }
  // The runs that do not program take a small file: their figures are about waits.
  const std::string small_hex = settings.work + "/small.hex";
  std::vector<std::uint8_t> small_image;
  if (!write_hex(small_hex, 16, &small_image)) return 1;
  // Many radios at once take a file of 256 records: a run of about 15 s, most of it waits.
  const std::string many_hex = settings.work + "/many.hex";
  std::vector<std::uint8_t> many_image;
  if (!write_hex(many_hex, 256, &many_image)) return 1;

  std::printf("radprog_bench: %d records of %d bytes; files in %s\n", settings.records,
              kRecordDataBytes, settings.work.c_str());
  // Standard output is held back in a buffer when it goes to a file or pipe; without the flush
  // this line could appear only after the long runs.
  std::fflush(stdout);
  if (settings.wanted("floor")) {
    measure_floor(settings, "alone");
    measure_console_floor(settings);
  }
  // An empty list stands for the default parts, which leave host out, so wanted() alone is not
  // enough here.
  if (!settings.only.empty() && settings.wanted("host")) {
    const HostFloor host = measure_host_floor(settings, "host", {"--unpaced"}, 0, settings.records);
    if (host.ok) {
      add_info("record turnaround, minimal host against radiosim", spread_text(host.turnaround),
               rerun("host"));
    }
  }
  if (settings.wanted("programming")) measure_programming(settings, hex, image);
  if (settings.wanted("trace")) measure_trace(settings, hex, image);
  if (settings.wanted("byte-wait")) measure_byte_wait(settings, small_hex);
  if (settings.wanted("wake-up")) measure_wake_up(settings, small_hex);
  // Gives the parts paced-115200, paced-115200-fifo16, paced-9600 and paced-9600-fifo16, in that
  // order. A fifo of 1 adds no suffix, and the names must match those in kUsage for --only to
  // reach them.
  for (int rate : {115200, 9600}) {
    for (int fifo : {1, 16}) {
      const std::string part =
          fifo > 1 ? format("paced-%d-fifo%d", rate, fifo) : format("paced-%d", rate);
      if (settings.wanted(part)) measure_paced(settings, hex, image, rate, fifo);
    }
  }
  if (settings.wanted("many")) measure_many(settings, many_hex, many_image);
  // Takes the sample file named by the macro, not one of the HEX files written above.
  if (settings.wanted("station")) measure_station(settings, RADPROG_SAMPLE_HEX);
  if (settings.wanted("rfc2217")) measure_rfc2217(settings, hex, image);
  if (settings.wanted("rfc2217-paced-9600")) measure_paced_rfc2217(settings, hex, image, 9600);
  if (settings.wanted("ser2net")) measure_ser2net(settings, hex, image);
  if (settings.wanted("tls")) measure_tls(settings, hex, image);
  if (settings.wanted("console")) measure_console(settings, hex, image);
  // The parts add their rows as they go, so the table comes after the last of them.
  print_table();
  return 0;
}
