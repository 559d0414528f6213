// Fuzz target: arbitrary bytes as the HEX file of a whole run against a sound radio model.
// The radio never wakes for the backup and a keystroke at once gives it up, so a run is
// mostly the flashing. Checked against an independent judgement of the same bytes: a file
// that fails never lets a zero or erase command reach the loader, a sound one leaves its
// exact image in the flash, and every run ends with Vpp off and "G9" sent.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "fuzz/fuzz_support.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"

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

  if (result.timed_out) fuzz::fail("the run did not end", platform);
  if (result.exit_code != 0) fuzz::fail("exit code other than 0", platform);
  if (!platform.rts() || !platform.dtr()) fuzz::fail("Vpp left on (RTS or DTR off)", platform);
  if (radio.vpp_on()) fuzz::fail("the radio still sees Vpp on", platform);
  if (!fuzz::ends_with_shutdown_command(platform)) fuzz::fail("\"G9\" not sent last", platform);
  if (platform.console().find(expected_message(judgement.verdict)) == std::string::npos)
    fuzz::fail("the console lacks the message the file calls for", platform);

  if (judgement.verdict != fuzz::HexVerdict::kSound) {
    if (radio.zero_commands() != 0 || radio.erase_commands() != 0)
      fuzz::fail("a failing file reached the loader's zero or erase", platform);
    if (radio.record_sends() != 0) fuzz::fail("a failing file sent a record", platform);
    return 0;
  }
  if (radio.zero_commands() != 1 || radio.erase_commands() != 1)
    fuzz::fail("a sound file was not zeroed and erased once", platform);
  if (radio.records_programmed() != judgement.records)
    fuzz::fail("not every record of a sound file was programmed", platform);
  if (std::memcmp(radio.flash().data(), judgement.image.data(), judgement.image.size()) != 0)
    fuzz::fail("the flash image differs from what the records say", platform);
  return 0;
}
