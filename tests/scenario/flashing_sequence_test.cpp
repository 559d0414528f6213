// The flashing sequence as the console and the radio's modem lines show it: Vpp on, the
// watchdog wait, the loader's wake-up, Vpp off.
#include <gtest/gtest.h>

#include "build_config.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string kFile = ":03010000010203F6\r\n:00000001FF\r\n";
const std::string kNotResponding = "\rRadio not responding.  Please cycle power on the radio.";
const std::string kAbandon =
    "\nAbandoning trying to find radio\nBeware, the personality was not restored\n"
    "Closing down port COM1\n";

// The first change that switched the Vpp supply on (RTS off).
const sim::SignalChange* vpp_on_change(const Rig& rig) {
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal == sim::Signal::kRts && !change.level) return &change;
  }
  return nullptr;
}

TEST(FlashingSequenceTest, WatchdogWaitAndWakeUpBlanksAreExact) {
  Rig rig;
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  std::string expected =
      "Switching power with rts and dtr\n"
      "Waiting out a couple of watchdog intervals." +
      std::string(12, '.') + "\r" + std::string(78, ' ') + "\r" + std::string(80, ' ') + "\r" +
      "Zeroing flash part...\n";
  EXPECT_NE(rig.console().find(expected), std::string::npos);
  EXPECT_EQ(rig.console().find(kNotResponding), std::string::npos);
}

TEST(FlashingSequenceTest, VppStagesInTheirOrderAndTicks) {
  Rig rig;
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const auto& signals = rig.platform().signals();
  // Open: DTR then RTS on. Vpp on: RTS then DTR off. Vpp off: RTS then DTR on. Shutdown
  // (Vpp off whatever the run left): RTS then DTR on.
  struct Expected {
    sim::Signal signal;
    bool level;
  } expected[] = {{sim::Signal::kDtr, true},  {sim::Signal::kRts, true}, {sim::Signal::kRts, false},
                  {sim::Signal::kDtr, false}, {sim::Signal::kRts, true}, {sim::Signal::kDtr, true},
                  {sim::Signal::kRts, true},  {sim::Signal::kDtr, true}};
  std::vector<sim::SignalChange> lines;
  for (const sim::SignalChange& change : signals) {
    if (change.signal != sim::Signal::kBreak) lines.push_back(change);
  }
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].signal, expected[i].signal) << i;
    EXPECT_EQ(lines[i].level, expected[i].level) << i;
  }
  // Twelve waits of nine ticks after Vpp on, then the access code goes out at once.
  std::int64_t vpp_on_tick = lines[2].tick;
  EXPECT_EQ(lines[3].tick, vpp_on_tick);
  std::string sent = rig.sent_bytes();
  std::size_t code_at = sent.find(RADPROG_BUILD_ACCESS_CODE);
  ASSERT_NE(code_at, std::string::npos);
  EXPECT_EQ(rig.platform().sent()[code_at].tick, vpp_on_tick + 108);
  // Vpp stays on through the programming and is off at the end.
  EXPECT_LT(lines[3].time, rig.platform().sent()[code_at].time);
  EXPECT_FALSE(rig.radio().vpp_on());
}

// LOADER_FAIL and LOADER_RESEND to the access code, and any other byte: only LOADER_OK wakes.
class WrongReplyTest : public testing::TestWithParam<std::uint8_t> {};

TEST_P(WrongReplyTest, CostsOneAttempt) {
  sim::RadioSettings settings = sound_radio();
  settings.wrong_access_replies = 3;
  settings.wrong_access_byte = GetParam();
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_EQ(rig.count_sent(RADPROG_BUILD_ACCESS_CODE), 4);
  EXPECT_EQ(occurrences(rig.console(), kNotResponding), 3);
  EXPECT_NE(rig.console().find(kNotResponding + std::string(80, ' ') + "\rZeroing"),
            std::string::npos);
  EXPECT_EQ(rig.radio().records_programmed(), 1);
  // A refusal is an answer: standard error says once that the code is the likely cause.
  const std::string refused =
      "radprog: the loader answered 0x00 to the access code: is RADPROG_ACCESS_CODE right?\n";
  EXPECT_EQ(occurrences(rig.platform().notes(), refused), GetParam() == sim::kLoaderFail ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Loader, WrongReplyTest,
                         testing::Values(sim::kLoaderFail, sim::kLoaderResend, 0xF8));

TEST(FlashingSequenceTest, ALoaderThatAnswersTheAccessCodeTwiceHasItsSecondAnswerDropped) {
  // LOADER_OK and then a stale LOADER_FAIL: read as the zero command's reply, it would end
  // the run with "Unable to zero flash part."
  sim::RadioSettings settings = sound_radio();
  settings.after_access_ok = {sim::kLoaderFail};
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_EQ(rig.console().find("Unable to zero"), std::string::npos) << rig.console();
  EXPECT_EQ(rig.radio().records_programmed(), 1);
  EXPECT_NE(rig.console().find("The eeprom was not corrupted\n"), std::string::npos);
}

TEST(FlashingSequenceTest, KeystrokeDuringASucceedingAttemptIsLeftForTheNextKeyTest) {
  // The key comes while the loader's LOADER_OK is on its way; the attempt succeeds and the
  // wait for the zero command's reply sees the key.
  sim::Time code_end = time_of_first_send(sound_radio(), kFile, RADPROG_BUILD_ACCESS_CODE);
  Rig rig;
  rig.platform().press_key_at(code_end + 1);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_EQ(rig.count_sent(RADPROG_BUILD_ACCESS_CODE), 1);
  EXPECT_EQ(rig.console().find(kNotResponding), std::string::npos);
  EXPECT_EQ(after(rig.console(), "Zeroing"),
            "Zeroing flash part...\nProgramming cancelled.\n"
            "Beware, the personality was not restored\nClosing down port COM1\n");
  EXPECT_EQ(rig.platform().keystrokes_taken(), 1);
  EXPECT_EQ(rig.radio().erase_commands(), 0);
}

TEST(FlashingSequenceTest, SilentLoaderIsAbandonedAfter250Attempts) {
  sim::RadioSettings settings = sound_radio();
  settings.loader_never_wakes = true;
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_EQ(rig.count_sent(RADPROG_BUILD_ACCESS_CODE), 250);
  EXPECT_EQ(occurrences(rig.console(), kNotResponding), 250);
  EXPECT_EQ(after(rig.console(), kNotResponding + "\n"), kNotResponding + kAbandon);
  EXPECT_EQ(rig.radio().zero_commands(), 0);
  EXPECT_TRUE(rig.platform().rts());
  EXPECT_TRUE(rig.platform().dtr());
}

class KeystrokeDuringWatchdogTest : public testing::TestWithParam<bool> {};

TEST_P(KeystrokeDuringWatchdogTest, IsLeftForTheNextKeyTest) {
  bool loader_answers = GetParam();
  sim::RadioSettings settings = sound_radio();
  settings.loader_never_wakes = !loader_answers;
  Rig reference(settings);
  reference.run_with_file(kFile);
  const sim::SignalChange* vpp_on = vpp_on_change(reference);
  ASSERT_NE(vpp_on, nullptr);

  Rig rig(settings);
  rig.platform().press_key_at(vpp_on->time + 2 * sim::kUnitsPerSecond);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_NE(
      rig.console().find("Waiting out a couple of watchdog intervals." + std::string(12, '.')),
      std::string::npos);
  if (loader_answers) {
    // Seen by the key test before the zero command: the loader never gets it, and the
    // flash stays as it was.
    EXPECT_EQ(after(rig.console(), "Zeroing"),
              "Zeroing flash part...\nProgramming cancelled.\n"
              "Beware, the personality was not restored\nClosing down port COM1\n");
    std::string queued = rig.queued_bytes();
    EXPECT_EQ(queued.substr(queued.rfind(RADPROG_BUILD_ACCESS_CODE) + 5), "G9");
    EXPECT_EQ(rig.radio().zero_commands(), 0);
    EXPECT_TRUE(rig.radio().flash() == sim::RadioModel(settings).flash());
  } else {
    // Seen after the first failed attempt.
    EXPECT_EQ(rig.count_sent(RADPROG_BUILD_ACCESS_CODE), 1);
    EXPECT_EQ(after(rig.console(), kNotResponding), kNotResponding + kAbandon);
  }
  EXPECT_EQ(rig.platform().keystrokes_taken(), 1);
}

INSTANTIATE_TEST_SUITE_P(Loader, KeystrokeDuringWatchdogTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "LoaderAnswers" : "LoaderSilent";
                         });

}  // namespace
}  // namespace scenario
