// Fuzz target: whole runs against a radio whose every answer comes from the input: which
// bytes it sends back to each burst of host bytes and after what delay, plus the HEX file,
// the line rate, keystrokes, an abort request and a lost device. Whatever the radio does,
// the safety invariants (tests/support/invariants.h) must hold.
//
// Input layout (bytes past the end read as 0):
//   0  HEX file: index into kHexFiles (modulo their count)
//   1  line rate: index into kRates (modulo 4)
//   2  abort request at (b + 1) * 28 s of virtual time (so always before 2 hours)
//   3  odd: the device vanishes at (b >> 1) * 20 s; even: it never does
//   4  keystrokes: b & 3 of them, each at the next two bytes (big-endian) eighths of a tick
//   then the radio's instructions, one per burst of host bytes (fuzz/scripted_radio.h)
// With RADPROG_FUZZ_SHOW set in the environment each run's console is printed (to replay a
// crash: run_fuzzer <input file>).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/safeguard.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_radio.h"
#include "personality/transfer.h"
#include "run/run_context.h"
#include "sim/program_runner.h"
#include "tests/support/hex_text.h"
#include "tests/support/invariants.h"

namespace {

using sim::Time;

// The run's HEX files and whether each passes the check (verified against judge_hex).
struct HexFile {
  const char* text;
  bool sound;
};
const HexFile kHexFiles[] = {
    {":10010000030A11181F262D343B424950575E656C77\n"
     ":10011000737A81888F969DA4ABB2B9C0C7CED5DC67\n"
     ":10012000E3EAF1F8FF060D141B222930373E454C57\n"
     ":00000001FF\n",
     true},
    {":00000001FF\r\n", true},
    // A bad checksum in the second record.
    {":10010000030A11181F262D343B424950575E656C77\n"
     ":10011000737A81888F969DA4ABB2B9C0C7CED5DC68\n"
     ":00000001FF\n",
     false},
    // Ends before its zero-length record.
    {":10010000030A11181F262D343B424950575E656C77\n", false},
    // A record that announces 200 data bytes.
    {":C8010000030A11181F262D343B424950575E656C77\n:00000001FF\n", false},
    // No colon at the start of a line.
    {"title :10010000030A11181F262D343B424950575E656C77\n", false},
};
constexpr int kHexFileCount = sizeof kHexFiles / sizeof kHexFiles[0];

// A sound file of two 197-byte records: a send fills most of the transmit buffer.
std::string long_record_file() {
  std::string text;
  for (int r = 0; r < 2; ++r) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 197; ++i) data.push_back(static_cast<std::uint8_t>(i * 5 + r));
    text += test_support::hex_line(r * 256, 0, data) + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

const char* const kRates[] = {"/9600", "/19200", "/2400", "/115200"};

// The files in memory, each judged once more: a table entry that disagrees with the
// judgement is a mistake in this target, not in the program.
struct HexFiles {
  std::vector<fuzz::MemoryFile> files;
  std::vector<bool> sound;
  std::vector<std::vector<std::vector<std::uint8_t>>> records;  // of each sound file
  HexFiles() : files(kHexFileCount + 1) {
    for (int i = 0; i <= kHexFileCount; ++i) {
      std::string text = i < kHexFileCount ? kHexFiles[i].text : long_record_file();
      bool expected = i < kHexFileCount ? kHexFiles[i].sound : true;
      files[i].write(text);
      fuzz::HexJudgement judgement =
          fuzz::judge_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      if ((judgement.verdict == fuzz::HexVerdict::kSound) != expected) {
        std::fprintf(stderr, "run_fuzzer: HEX file %d is not what its table entry says\n", i);
        std::abort();
      }
      sound.push_back(expected);
      records.push_back(judgement.record_bytes);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static HexFiles hex_files;
  // The simulated store keeps the copies in memory; this folder is only their name.
  static const int folder_set = setenv("RADPROG_PERSONALITY_DIR", "/fuzz/personalities", 1);
  (void)folder_set;
  fuzz::Input input(data, size);
  int file = input.next() % (kHexFileCount + 1);
  const char* rate = kRates[input.next() % 4];
  Time abort_time = (input.next() + 1) * 28 * sim::kUnitsPerSecond;
  std::uint8_t vanish = input.next();
  std::uint8_t keys = input.next() & 3;

  fuzz::ScriptedRadio radio(input);
  sim::SimPlatform platform(radio);
  platform.set_time_limit(3 * 3600 * sim::kUnitsPerSecond);
  platform.abort_at(abort_time);
  if (vanish & 1) platform.vanish_at((vanish >> 1) * 20 * sim::kUnitsPerSecond);
  for (int k = 0; k < keys; ++k) {
    int eighths = input.next() * 256;
    eighths += input.next();
    platform.press_key_at(eighths * sim::kTick / 8);
  }

  sim::RunResult result =
      sim::run_program(platform, {hex_files.files[file].path(), std::string(rate)});
  const std::string& console = platform.console();
  if (std::getenv("RADPROG_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr, "%s[exit code %d at %.3f s, %zu bytes sent, %zu received]\n",
                 console.c_str(), result.exit_code,
                 static_cast<double>(platform.now()) / sim::kUnitsPerSecond, platform.sent().size(),
                 platform.received().size());
  }

  test_support::RunFacts facts;
  facts.result = result;
  facts.file_sound = hex_files.sound[file];
  facts.file_record_bytes_known = facts.file_sound;
  facts.file_record_bytes = hex_files.records[file];
  // Nothing after the backup phase identifies the radio or downloads into the buffer, so
  // at the end it still holds the backup.
  if (this_run.personality_saved == 1)
    facts.backup.assign(this_run.personality_buffer,
                        this_run.personality_buffer + this_run.personality_size);
  std::vector<std::string> broken = test_support::broken_invariants(platform, facts);
  if (!broken.empty()) fuzz::fail(broken.front().c_str(), platform);
  return 0;
}
