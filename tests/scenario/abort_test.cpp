// An abort request (a signal) and a vanished serial device end the run promptly through its
// own path: the platform reports both as a keystroke that stays waiting.
#include <gtest/gtest.h>

#include "build_config.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string kFile = hex_file_text(20);
const std::string kCancelled =
    "Programming cancelled.\nBeware, the personality was not restored\nClosing down port COM1\n";
const std::string kLost = "\nERROR : serial device sim:COM1 lost: Input/output error\n";

bool vpp_was_switched_on(const Rig& rig) {
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal == sim::Signal::kRts && !change.level) return true;
  }
  return false;
}

struct AbortCase {
  const char* name;
  bool vanish;         // the device disappears, rather than a signal
  bool during_backup;  // else during the programming
};

class AbortTest : public testing::TestWithParam<AbortCase> {};

TEST_P(AbortTest, EndsThroughTheShutdownWithVppOff) {
  const AbortCase& c = GetParam();
  sim::Time at = c.during_backup
                     ? 3 * sim::kUnitsPerSecond
                     : time_of_first_send(sound_radio(), kFile, std::string("\x00\x10\x01\x10", 4));
  ASSERT_GT(at, 0);
  Rig rig;
  if (c.vanish) {
    rig.platform().vanish_at(at);
  } else {
    rig.platform().abort_at(at);
  }
  sim::RunResult result = rig.run_with_file(kFile);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.timed_out);
  const std::string& console = rig.console();
  EXPECT_EQ(console.substr(console.size() - kCancelled.size()), kCancelled);
  if (c.vanish) {
    EXPECT_NE(console.find(kLost), std::string::npos);
  }
  if (c.during_backup) {
    // Nothing reached the loader: the supply was never switched on.
    EXPECT_FALSE(vpp_was_switched_on(rig));
    EXPECT_EQ(rig.count_sent(RADPROG_BUILD_ACCESS_CODE), 0);
    EXPECT_EQ(console.find("Switching power"), std::string::npos);
  } else {
    EXPECT_LT(rig.radio().records_programmed(), 20);
  }
  EXPECT_TRUE(rig.platform().rts());
  EXPECT_TRUE(rig.platform().dtr());
  EXPECT_FALSE(rig.platform().port_open());
  // Promptly: the backup phase's remaining attempts each end at their first key test.
  EXPECT_LT(rig.platform().now() - at, 30 * sim::kUnitsPerSecond);
}

const AbortCase kAbortCases[] = {
    {"SignalDuringBackup", false, true},
    {"SignalDuringProgramming", false, false},
    {"DeviceLostDuringBackup", true, true},
    {"DeviceLostDuringProgramming", true, false},
};

INSTANTIATE_TEST_SUITE_P(Requests, AbortTest, testing::ValuesIn(kAbortCases),
                         [](const testing::TestParamInfo<AbortCase>& info) {
                           return info.param.name;
                         });

TEST(AbortTest, SingleKeystrokeDuringTheBackupStillFlashes) {
  // A user's one keystroke skips the backup and the flashing goes ahead, as it always has;
  // only a request that stays (a signal, a lost device) stops the run before Vpp goes on.
  sim::RadioSettings settings = sound_radio();
  settings.wake = sim::WakeBehaviour::kNever;
  Rig rig(settings);
  rig.platform().press_key_at(sim::kUnitsPerSecond);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_TRUE(vpp_was_switched_on(rig));
  EXPECT_EQ(rig.radio().records_programmed(), 20);
}

}  // namespace
}  // namespace scenario
