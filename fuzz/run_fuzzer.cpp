// Fuzz target: whole runs against a radio whose every answer comes from the input: which
// bytes it sends back to each burst of host bytes and after what delay, plus the HEX file,
// the line rate, keystrokes, an abort request and a lost device. Whatever the radio does,
// the run must end, with Vpp off and "G9" sent (the restore keystroke exit aside), exit
// code 0 or 1, and a file that fails its check never followed by a loader command.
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

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_radio.h"
#include "sim/program_runner.h"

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
  char digits[3];
  for (int r = 0; r < 2; ++r) {
    std::vector<std::uint8_t> bytes = {197, static_cast<std::uint8_t>(r), 0x00, 0x00};
    for (int i = 0; i < 197; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 5 + r));
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    bytes.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    text += ':';
    for (std::uint8_t b : bytes) {
      std::snprintf(digits, sizeof digits, "%02X", b);
      text += digits;
    }
    text += "\r\n";
  }
  return text + ":00000001FF\r\n";
}

const char* const kRates[] = {"/9600", "/19200", "/2400", "/115200"};

// The files in memory, each judged once more: a table entry that disagrees with the
// judgement is a mistake in this target, not in the program.
struct HexFiles {
  std::vector<fuzz::MemoryFile> files;
  std::vector<bool> sound;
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
    }
  }
};

bool contains(const std::string& text, const char* pattern) {
  return text.find(pattern) != std::string::npos;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The keystroke exit of a restore: the console stops inside the restore's progress line.
bool ended_inside_restore(const std::string& console) {
  const std::string mark = "Reprogramming current personality   ";
  std::size_t at = console.rfind(mark);
  if (at == std::string::npos) return false;
  return console.find_first_not_of("\b* ", at + mark.size()) == std::string::npos;
}

// Ten restores that never verified: the designed end, after which no "Beware" follows.
bool ended_after_ten_failed_restores(const std::string& console) {
  const std::string failed = "The eeprom write has failed.\nThe eeprom is still corrupted\n";
  return ends_with(console, failed + "Closing down port COM1\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static HexFiles hex_files;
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

  if (result.timed_out) fuzz::fail("the run did not end", platform);
  if (platform.open_count() != 1) fuzz::fail("the port was not opened once", platform);
  if (result.exit_code != 0 && result.exit_code != 1) fuzz::fail("exit code not 0 or 1", platform);
  if (!platform.rts() || !platform.dtr()) fuzz::fail("Vpp left on (RTS or DTR off)", platform);
  if (result.hex_file_open_at_exit && result.exit_code == 0)
    fuzz::fail("the shutdown left the HEX file open", platform);

  bool lost = contains(console, "lost: Input/output error");
  if (result.exit_code == 1) {
    if (!ended_inside_restore(console)) fuzz::fail("exit code 1 outside a restore", platform);
  } else {
    if (!ends_with(console, "Closing down port COM1\n"))
      fuzz::fail("the run did not end through the shutdown", platform);
    if (!lost && !fuzz::ends_with_shutdown_command(platform))
      fuzz::fail("\"G9\" not sent last", platform);
  }

  if (!hex_files.sound[file]) {
    if (contains(console, "Zeroing flash part"))
      fuzz::fail("a failing file went on to the zero command", platform);
    // Everything the host sends in such a run is printable ("U", "GE", "GA", access codes,
    // "G9"); every loader command, and so every record send, begins with a byte 0x00-0x02.
    for (const sim::LineByte& b : platform.sent()) {
      if (b.byte < 0x20) fuzz::fail("a failing file was followed by a loader command", platform);
    }
  }

  // A flashed radio whose personality was not seen to match is always called out.
  std::size_t programmed = console.find("\n\nRadio programmed.\n");
  if (programmed != std::string::npos && result.exit_code == 0 &&
      !contains(console, "The eeprom was not corrupted\n") &&
      !contains(console, "The eeprom has been restored\n") &&
      console.find("Beware, the personality was not restored\n", programmed) == std::string::npos &&
      !ended_after_ten_failed_restores(console))
    fuzz::fail("a flashed radio ended without the personality warning", platform);
  return 0;
}
