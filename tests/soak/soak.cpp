// The soak: thousands of whole runs of the real program on the simulated platform, each
// against a radio model with faults drawn from a seeded generator, and after each the
// invariants that keep a radio safe (tests/support/invariants.h).
//
//   soak [runs]             runs (default 2000, or SOAK_RUNS) from the seed SOAK_SEED, by
//                           default a fixed one so that CTest's runs are the same each time;
//                           SOAK_SEED=random draws a fresh seed
//   soak --seed S [runs]    runs from seed S
//   soak --run S            the one run with seed S: its settings, console and radio events
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "build_config.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"
#include "tests/support/console_texts.h"
#include "tests/support/hex_text.h"
#include "tests/support/invariants.h"

namespace {

using sim::kUnitsPerSecond;
using sim::Time;

// ---- HEX files ----

struct HexFile {
  // Points at a string literal given in make_files, so nothing here owns or frees it.
  const char* name;
  std::string text;
  bool sound = false;  // passes the program's check of the whole file
  int records = 0;     // records a sound file programs
  std::vector<std::vector<std::uint8_t>> record_bytes;  // each, length to checksum
  // Starts as kFlashSize bytes of 0xFF when data_file builds the file; it stays empty for a file
  // put together by hand.
  std::vector<std::uint8_t> image;  // the flash a sound file leaves (after the erase)
};

// Data that hold the running firmware's service commands: "U", then "GD" blocks of 16
// bytes for EEPROM address 0100, over and over, as a firmware image may by chance.
std::uint8_t service_command_byte(int i) {
  // The pattern repeats every 22 bytes: these six, then sixteen filler bytes of 0xEE.
  static const std::uint8_t kBlock[] = {'U', 'G', 'D', 0x10, 0x01, 0x00};
  int at = i % 22;
  return at < 6 ? kBlock[at] : 0xEE;
}

// `count` data records of `length` bytes from `address` on; the record numbered
// `bad_record` carries a wrong checksum; the end record unless `truncated`.
HexFile data_file(const char* name, int count, int length, int address, int bad_record = -1,
                  bool truncated = false, bool service_commands = false) {
  HexFile file;
  file.name = name;
  file.image.assign(sim::kFlashSize, 0xFF);
  for (int r = 0; r < count; ++r) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < length; ++i) {
      // The service pattern is indexed over the whole file, so it runs on across record borders:
      // with 197 bytes a record, the second record starts at place 21 of the 22. The plain pattern
      // starts each record with a different byte, so a swapped or skipped record shows up in the
      // comparisons; record 1, byte 2 is (31 + 10) ^ 0xA5 = 0x8C.
      data.push_back(service_commands ? service_command_byte(r * length + i)
                                      : static_cast<std::uint8_t>((r * 31 + i * 5) ^ 0xA5));
    }
    int at = address + r * length;
    // The spoiled checksum goes into the text alone. record_bytes below gets the correct one,
    // which does no harm because a file with a bad record is not sound and its bytes are not
    // compared.
    file.text += test_support::hex_line(at, 0, data, r == bad_record ? 1 : 0) + "\r\n";
    std::vector<std::uint8_t> record = {static_cast<std::uint8_t>(length),
                                        static_cast<std::uint8_t>(at >> 8),
                                        static_cast<std::uint8_t>(at & 0xFF), 0x00};
    for (std::uint8_t b : data) record.push_back(b);  // no insert: GCC 12 warns at -O2
    unsigned sum = 0;
    for (std::uint8_t b : record) sum += b;
    // The checksum makes all bytes of the record add up to 0 modulo 256: a sum of 0x11 gives 0xEF.
    // The negation is done on an unsigned value, where wrapping is well defined.
    record.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    file.record_bytes.push_back(record);
    // Programming can clear bits but not set them, hence the AND; over the erased 0xFF the first
    // write leaves the data byte itself. The modulo wraps an address that runs past the end of the
    // flash.
    for (int i = 0; i < length; ++i) file.image[(at + i) % sim::kFlashSize] &= data[i];
  }
  if (!truncated) file.text += ":00000001FF\r\n";
  // Soundness is judged from these two arguments alone. A file that is bad for another reason
  // needs the flag cleared by its caller, as make_files does for the oversized record.
  file.sound = bad_record < 0 && !truncated;
  file.records = count;
  return file;
}

// The order here is tied to kFileWeights, and a run's seed picks a file by its index. Adding or
// moving an entry means changing the weights too, and it changes which file an old seed stands
// for.
std::vector<HexFile> make_files() {
  std::vector<HexFile> files;
  files.push_back(data_file("sound, 3 records of 16 bytes", 3, 16, 0x0100));
  files.push_back(data_file("sound, 20 records of 16 bytes", 20, 16, 0x8000));
  files.push_back(data_file("sound, 3 records of 197 bytes", 3, 197, 0x0000));
  files.push_back(data_file("sound, 3 records of 197 bytes holding service commands", 3, 197,
                            0x2000, -1, false, true));
  files.push_back(data_file("bad checksum in record 2", 5, 16, 0x0100, 2));
  files.push_back(data_file("truncated: no end record", 5, 16, 0x0100, -1, true));
  HexFile oversized = data_file("a record of 200 data bytes", 1, 200, 0x0000);
  // data_file knows nothing of a length limit and has marked this file sound, since its checksum
  // and end record are right.
  oversized.sound = false;
  files.push_back(oversized);
  // Built without data_file, so it keeps the defaults: not sound, no records and no image.
  HexFile no_colon;
  no_colon.name = "no colon at a line start";
  no_colon.text = "firmware " + test_support::hex_line(0x0100, 0, {1, 2, 3}) + "\r\n";
  files.push_back(no_colon);
  return files;
}

// ---- Drawing a run ----

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The same seed gives the same numbers with every compiler and library, which the standard
  // distributions do not promise. A printed seed can therefore be replayed elsewhere.
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // `n` must be positive, as it is the divisor. The modulo favours small results slightly, which
  // does not matter beside a 64-bit draw.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // Takes one number from the sequence whatever the outcome; 0 would never hit and 100 always
  // would.
  bool chance(int percent) { return below(100) < percent; }
  Time time_below(Time limit) {
    return static_cast<Time>(next() % static_cast<std::uint64_t>(limit));
  }

 private:
  std::uint64_t state_;
};

// File choice weights, in the order of make_files.
constexpr int kFileWeights[] = {30, 25, 10, 10, 8, 8, 5, 4};

// Keystrokes, aborts and lost devices fall within the first 80 s, where a run does its
// work, half of them within 18-40 s, where a run at 9600 bit/s is flashing; a user who
// gives up after an hour ends every run that is still waiting on a silent radio.
constexpr Time kEventWindow = 80 * kUnitsPerSecond;
constexpr Time kFlashingFrom = 18 * kUnitsPerSecond;
constexpr Time kFlashingTo = 40 * kUnitsPerSecond;
constexpr Time kGiveUpAt = 3600 * kUnitsPerSecond;

// The second draw covers the whole window and can land in the flashing part as well, so about 64 %
// of the events fall there: 50 % directly and 22/80 of the other half. The first draw decides
// which range is used, so each event costs two numbers.
Time event_time(Random& random) {
  if (random.chance(50)) return kFlashingFrom + random.time_below(kFlashingTo - kFlashingFrom);
  return random.time_below(kEventWindow);
}

// Everything that sets one run apart from another. It follows from the seed and the list of files
// alone, so a run can be rebuilt from its seed.
struct Plan {
  std::uint64_t seed = 0;
  sim::RadioSettings settings;
  // Index into the vectors of files and of their paths, which run in parallel.
  int file = 0;
  std::vector<Time> keys;
  Time abort = sim::kNever;
  Time vanish = sim::kNever;
  std::vector<std::string> faults;  // what was drawn, for the report of a failing run
};

std::string seconds(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(t) / kUnitsPerSecond);
  return text;
}

// The order of the draws is part of what a seed means. Adding, removing or moving one, even inside
// a branch, shifts the numbers that later draws get, and seeds noted from earlier failures then
// describe other runs.
Plan draw_plan(std::uint64_t seed, const std::vector<HexFile>& files) {
  int file_count = static_cast<int>(files.size());
  Random random(seed);
  Plan plan;
  plan.seed = seed;
  sim::RadioSettings& s = plan.settings;
  s.access_code = RADPROG_BUILD_ACCESS_CODE;
  // A plan with an empty list is taken as fault-free, and such a run must flash and find the
  // personality whole. Any setting that can prevent this has to be recorded here, or a correct
  // program would be reported as failing.
  auto fault = [&](const std::string& what) { plan.faults.push_back(what); };

  int pick = random.below(100);
  // Walks the weights, taking each one off the pick until it fits: a pick of 60 becomes 30, then
  // 5, and 5 is below 10, so file 2 is chosen. The weights add up to 100. The last file needs no
  // test, because it takes whatever is left.
  for (plan.file = 0; plan.file < file_count - 1 && pick >= kFileWeights[plan.file]; ++plan.file)
    pick -= kFileWeights[plan.file];
  if (!files[plan.file].sound) fault("HEX file: bad");

  // One run in ten is silent, two wake only after a break, one answers only the probe, and the
  // other six keep the default wake behaviour.
  switch (random.below(10)) {
    case 0:
      s.wake = sim::WakeBehaviour::kNever;
      fault("silent radio");
      break;
    case 1:
    case 2:
      s.wake = sim::WakeBehaviour::kAfterBreak;
      fault("wakes only after a break");
      break;
    case 3:
      s.wake = sim::WakeBehaviour::kAnswersProbe;
      fault("answers only the probe");
      break;
    default:
      break;
  }
  // Not recorded as a fault: runs with this size must succeed just like those with the default
  // one.
  if (random.chance(35)) s.size_code = 0x20;
  if (random.chance(4)) {
    // Gives 0x30 to 0x3F and replaces the size chosen just above.
    s.size_code = static_cast<std::uint8_t>(0x30 + random.below(16));
    fault("unknown size code " + std::to_string(s.size_code));
  }
  if (random.chance(10)) {
    s.extra_id_bytes = 1 + random.below(4);
    fault("extra identification bytes: " + std::to_string(s.extra_id_bytes));
  }
  if (random.chance(8)) {
    s.ga_stop_after = random.below(6000);
    fault("first GA stalls after " + std::to_string(s.ga_stop_after) + " bytes");
  }
  if (random.chance(40)) {
    s.corrupt_bytes_during_flash = 1 + random.below(60);
    fault("EEPROM corrupted during flashing: " + std::to_string(s.corrupt_bytes_during_flash));
  }
  if (random.chance(15)) {
    // A quarter of these runs get 10 to 12 failures, enough to use up all ten restores that the
    // invariants expect before the program gives up. The rest get 1 to 3, so that a later restore
    // can still succeed.
    s.failed_restores = random.chance(25) ? 10 + random.below(3) : 1 + random.below(3);
    fault("failed restores: " + std::to_string(s.failed_restores));
  }
  if (random.chance(4)) {
    s.loader_never_wakes = true;
    fault("loader never wakes");
  }
  if (random.chance(10)) {
    s.wrong_access_replies = 1 + random.below(4);
    const std::uint8_t wrong[] = {sim::kLoaderFail, sim::kLoaderResend, 0xF8, 0x7E};
    // One byte is drawn for the whole run, so every wrong reply in it is the same.
    s.wrong_access_byte = wrong[random.below(4)];
    fault("wrong access replies first: " + std::to_string(s.wrong_access_replies));
  }
  // Shared by the zero and the erase reply, which are drawn independently and may both be odd in
  // one run.
  const std::uint8_t odd_replies[] = {sim::kLoaderFail, sim::kLoaderResend, 0x55, 0xFF};
  if (random.chance(5)) {
    s.zero_reply = odd_replies[random.below(4)];
    fault("zero reply " + std::to_string(s.zero_reply));
  }
  if (random.chance(5)) {
    s.erase_reply = odd_replies[random.below(4)];
    fault("erase reply " + std::to_string(s.erase_reply));
  }
  if (random.chance(10)) {
    // Between 20 and 119 s.
    s.erase_time = (20 + random.below(100)) * kUnitsPerSecond;
    fault("slow erase: " + seconds(s.erase_time));
  }
  // 0 to 199 ms per record. Multiplying before dividing keeps the fraction of a second. It is not
  // recorded as a fault, so a fault-free run must cope with any of these times.
  if (random.chance(10)) s.program_time = random.below(200) * kUnitsPerSecond / 1000;
  if (random.chance(12)) {
    // The number is drawn without looking at the file, so 3 or 4 can lie past the end of a file
    // with three records. It still counts as a fault drawn.
    s.resend_record = random.below(5);
    s.resend_count = 1 + random.below(6);
    fault("record " + std::to_string(s.resend_record) + " resent " +
          std::to_string(s.resend_count) + " times");
  }
  if (random.chance(6)) {
    s.fail_record = random.below(5);
    fault("record " + std::to_string(s.fail_record) + " fails");
  }

  int keys = random.chance(35) ? 1 + random.below(3) : 0;
  // The times are drawn independently and handed on in this order, not sorted.
  for (int k = 0; k < keys; ++k) plan.keys.push_back(event_time(random));
  if (keys > 0) fault("keystrokes: " + std::to_string(keys));
  if (random.chance(10)) {
    plan.abort = event_time(random);
    fault("abort request at " + seconds(plan.abort));
  }
  if (random.chance(8)) {
    plan.vanish = event_time(random);
    fault("device lost at " + seconds(plan.vanish));
  }
  return plan;
}

std::string describe(const Plan& plan, const HexFile& file) {
  char seed[32];
  // Sixteen hexadecimal digits with the 0x prefix, a form that parse_seed reads back unchanged.
  std::snprintf(seed, sizeof seed, "0x%016" PRIx64, plan.seed);
  std::string text = std::string("run seed ") + seed + "\n  file: " + file.name + "\n";
  const sim::RadioSettings& s = plan.settings;
  // The size code is printed in decimal, so 0x20 appears as 32.
  text += "  size code " + std::to_string(s.size_code) + ", erase " + seconds(s.erase_time) +
          ", per record " + seconds(s.program_time) + "\n";
  for (const std::string& f : plan.faults) text += "  " + f + "\n";
  for (Time k : plan.keys) text += "  keystroke at " + seconds(k) + "\n";
  return text;
}

// ---- Checking a run ----

bool contains(const std::string& text, const std::string& pattern) {
  return text.find(pattern) != std::string::npos;
}

// Shared by all runs of one soak. run_once adds to `checks` and `ends`, while main counts the
// runs, faults and failures.
struct Tally {
  long runs = 0;
  long faults = 0;
  long fault_free = 0;  // runs with nothing drawn against them
  long checks = 0;
  std::map<std::string, long> ends;
  long failures = 0;
};

// Runs one plan; returns the broken invariants (empty when all held).
// With `trace`, what the radio saw and did at the end of the run goes there as well.
std::string run_once(const Plan& plan, const HexFile& file, const std::string& path, Tally& tally,
                     std::string* console_out, std::string* trace = nullptr) {
  // The platform is built on the radio, so the radio is declared first and outlives it.
  sim::RadioModel radio(plan.settings);
  sim::SimPlatform platform(radio);
  std::vector<std::string> radio_log;
  // The log is collected only when a trace is wanted; the thousands of runs of a full soak do
  // without it.
  if (trace != nullptr) radio.set_log([&](const std::string& line) { radio_log.push_back(line); });
  for (Time k : plan.keys) platform.press_key_at(k);
  // Every run gets an abort request, after an hour at the latest. The one at the hour is not
  // listed as a fault.
  platform.abort_at(std::min(plan.abort, kGiveUpAt));
  if (plan.vanish != sim::kNever) platform.vanish_at(plan.vanish);
  // Twice the give-up time, so a run that reaches this limit has gone on for an hour after its
  // abort request. The first invariant reports it.
  platform.set_time_limit(2 * 3600 * kUnitsPerSecond);
  // Only the file is passed, so the program uses its default port and baud rate.
  sim::RunResult result = sim::run_program(platform, {path});
  const std::string& console = platform.console();
  if (console_out != nullptr) *console_out = console;
  if (trace != nullptr) {
    // Keeps the last 40 lines. The size is compared first because the subtraction is unsigned and
    // would wrap on a shorter log.
    std::size_t from = radio_log.size() > 40 ? radio_log.size() - 40 : 0;
    for (std::size_t i = from; i < radio_log.size(); ++i) *trace += "  " + radio_log[i] + "\n";
    char line[64];
    const std::vector<sim::LineByte>& sent = platform.sent();
    std::snprintf(line, sizeof line, "  host sent %zu bytes; the last ones:", sent.size());
    *trace += line;
    for (std::size_t i = sent.size() > 24 ? sent.size() - 24 : 0; i < sent.size(); ++i) {
      std::snprintf(line, sizeof line, " %02X", sent[i].byte);
      *trace += line;
    }
    *trace += "\n";
  }

  test_support::RunFacts facts;
  facts.result = result;
  facts.radio = &radio;
  facts.file_sound = file.sound;
  facts.file_records = file.records;
  facts.file_image = file.image;
  // The order of the records is checked only for a sound file; a bad one must not get as far as
  // the loader.
  facts.file_record_bytes_known = file.sound;
  facts.file_record_bytes = file.record_bytes;
  // Allows the personality to differ from the original only where this plan drew such corruption.
  facts.radio_corrupts_eeprom = plan.settings.corrupt_bytes_during_flash > 0;
  facts.fault_free = plan.faults.empty();
  std::string failures;
  for (const std::string& broken : test_support::broken_invariants(platform, facts, &tally.checks))
    failures += "  broken: " + broken + "\n";

  using test_support::kNotCorrupted;
  using test_support::kRestored;
  bool restore_keystroke_exit = result.exit_code == 1;
  const std::string ten_failed_end = test_support::kStillCorrupted + test_support::kClosingCom1;
  // The text must stand at the very end, since earlier failed restores of the same run print the
  // first part of it too. The size test comes first so that the subtraction cannot wrap.
  bool ten_failed = console.size() >= ten_failed_end.size() &&
                    console.compare(console.size() - ten_failed_end.size(), std::string::npos,
                                    ten_failed_end) == 0;
  std::size_t zeroing = console.find("Zeroing flash part...\n");
  std::string end;
  // The first case that fits wins, so the order matters. The exit by keystroke comes before the
  // texts, and the zeroing line comes late because runs that went on to flash have printed it as
  // well.
  if (restore_keystroke_exit) {
    end = "keystroke during a restore (exit 1, no shutdown by design)";
  } else if (contains(console, kNotCorrupted)) {
    end = "flashed, personality not corrupted";
  } else if (contains(console, kRestored)) {
    end = "flashed, personality restored";
  } else if (ten_failed) {
    end = "flashed, ten restores failed (no \"Beware\" by design)";
  } else if (contains(console, test_support::kProgrammed)) {
    end = "flashed, no backup: \"Beware\"";
  } else if (zeroing != std::string::npos) {
    end = "flashing failed or cancelled";
  } else {
    end = "ended before the flash was touched";
  }
  ++tally.ends[end];
  return failures;
}

// The console as text a log can hold: carriage returns and backspaces shown as \r and \b.
std::string visible(const std::string& console) {
  std::string text;
  for (char ch : console) {
    if (ch == '\r') {
      text += "\\r";
    } else if (ch == '\b') {
      text += "\\b";
    } else {
      text += ch;
    }
  }
  return text;
}

// Gives the same number as draw `index` + 1 of a generator seeded with `master`, without drawing
// those before it. Run 5 therefore has the same seed in a soak of 10 runs as in one of 2000, and
// different indices get different seeds.
std::uint64_t run_seed(std::uint64_t master, long index) {
  Random random(master + static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ull);
  return random.next();
}

constexpr std::uint64_t kDefaultSeed = 0x5EED0000F1A5C0DEull;

// Base 0 lets the prefix decide: 0x for hexadecimal, a leading 0 for octal, otherwise decimal.
std::uint64_t parse_seed(const char* text) { return std::strtoull(text, nullptr, 0); }

}  // namespace

int main(int argc, char* argv[]) {
  // The simulated store keeps the copies in memory; this folder is only their name.
  setenv("RADPROG_PERSONALITY_DIR", "/soak/personalities", 1);
  // The default gives way to SOAK_RUNS, and that to a count on the command line. The seed follows
  // the same order.
  long runs = 2000;
  if (const char* env = std::getenv("SOAK_RUNS")) runs = std::atol(env);
  std::uint64_t master = kDefaultSeed;
  if (const char* env = std::getenv("SOAK_SEED")) {
    if (std::string(env) == "random") {
      // Each draw gives 32 bits; one fills the upper half of the seed and the other the lower.
      master = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    } else {
      master = parse_seed(env);
    }
  }
  bool single = false;
  std::uint64_t single_seed = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      master = parse_seed(argv[++i]);
    } else if (arg == "--run" && i + 1 < argc) {
      // Once this is set, the master seed and the number of runs are not used.
      single = true;
      single_seed = parse_seed(argv[++i]);
    } else {
      runs = std::atol(argv[i]);
    }
  }

  std::vector<HexFile> files = make_files();
  // The random suffix keeps soaks that run at the same time from writing into each other's folder.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("radprog-soak-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    paths.push_back((folder / ("firmware" + std::to_string(i) + ".hex")).string());
    // Binary mode keeps the CR LF line ends as they are. The temporary stream is closed at the end
    // of this statement, so the file is complete before a run opens it.
    std::ofstream(paths.back(), std::ios::binary) << files[i].text;
  }

  Tally tally;
  if (single) {
    // The seed is used as given, not passed through run_seed: it is already the seed of one run,
    // as the rerun line of a failure prints it.
    Plan plan = draw_plan(single_seed, files);
    std::string console;
    std::string trace;
    std::string failures =
        run_once(plan, files[plan.file], paths[plan.file], tally, &console, &trace);
    std::printf("%s--- console\n%s--- the radio's last events\n%s--- %s\n",
                describe(plan, files[plan.file]).c_str(), visible(console).c_str(), trace.c_str(),
                failures.empty() ? "all invariants held\n" : failures.c_str());
    // This branch returns before the clean-up at the end of main, so it removes the folder itself.
    std::filesystem::remove_all(folder);
    return failures.empty() ? 0 : 1;
  }

  std::printf("soak: seed 0x%016" PRIx64 ", %ld runs\n", master, runs);
  for (long i = 0; i < runs; ++i) {
    Plan plan = draw_plan(run_seed(master, i), files);
    std::string console;
    std::string failures = run_once(plan, files[plan.file], paths[plan.file], tally, &console);
    ++tally.runs;
    tally.faults += static_cast<long>(plan.faults.size());
    if (plan.faults.empty()) ++tally.fault_free;
    if (!failures.empty()) {
      ++tally.failures;
      // The last 400 characters are cut from the raw console, before visible() lengthens it.
      std::size_t from = console.size() > 400 ? console.size() - 400 : 0;
      std::printf("FAILED %s%s  console tail:\n%s\n  rerun: soak --run 0x%016" PRIx64 "\n\n",
                  describe(plan, files[plan.file]).c_str(), failures.c_str(),
                  visible(console.substr(from)).c_str(), plan.seed);
    }
  }
  std::filesystem::remove_all(folder);

  std::printf(
      "soak: %ld runs (%ld without a fault), %ld faults drawn, %ld invariant checks, "
      "%ld runs failed\n",
      tally.runs, tally.fault_free, tally.faults, tally.checks, tally.failures);
  for (const auto& [end, count] : tally.ends) std::printf("  %6ld  %s\n", count, end.c_str());
  // The exit status is what tells CTest whether the soak passed.
  return tally.failures == 0 ? 0 : 1;
}
