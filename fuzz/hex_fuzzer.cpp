// Fuzz target: arbitrary bytes as the HEX file of a whole run against a sound radio model.
// The radio never wakes for the backup and a keystroke at once gives it up, so a run is
// mostly the flashing. Checked against an independent judgement of the same bytes: a file
// that fails never lets a zero or erase command reach the loader, a sound one leaves its
// exact image in the flash, and every run ends with Vpp off and "G9" sent.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "fuzz/fuzz_support.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"
#include "tests/support/invariants.h"

namespace {

const char* expected_message(fuzz::HexVerdict verdict) {
  switch (verdict) {
    case fuzz::HexVerdict::kSound:
      return "\n\nRadio programmed.\n";
    case fuzz::HexVerdict::kNoData:
      return "ERROR : No data in ";
    case fuzz::HexVerdict::kFileFormat:
      return "ERROR : File format.\n";
    case fuzz::HexVerdict::kBadChecksum:
      return "ERROR : File contains bad checksum\n";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file;
  file.write(data, size);
  fuzz::HexJudgement judgement = fuzz::judge_hex(data, size);

  sim::RadioSettings settings;
  settings.access_code = RADPROG_BUILD_ACCESS_CODE;
  settings.wake = sim::WakeBehaviour::kNever;
  sim::RadioModel radio(settings);
  sim::SimPlatform platform(radio);
  platform.press_key_at(0);
  platform.set_time_limit(2 * 3600 * sim::kUnitsPerSecond);
  sim::RunResult result = sim::run_program(platform, {file.path()});

  test_support::RunFacts facts;
  facts.result = result;
  facts.radio = &radio;
  facts.file_sound = judgement.verdict == fuzz::HexVerdict::kSound;
  facts.file_records = judgement.records;
  facts.file_image = std::move(judgement.image);
  facts.file_record_bytes_known = facts.file_sound;
  facts.file_record_bytes = judgement.record_bytes;
  std::vector<std::string> broken = test_support::broken_invariants(platform, facts);
  if (!broken.empty()) fuzz::fail(broken.front().c_str(), platform);
  // Beyond the invariants: the message the file calls for, and a sound file programmed.
  if (platform.console().find(expected_message(judgement.verdict)) == std::string::npos)
    fuzz::fail("the console lacks the message the file calls for", platform);
  if (facts.file_sound && radio.records_programmed() != judgement.records)
    fuzz::fail("not every record of a sound file was programmed", platform);
  return 0;
}
