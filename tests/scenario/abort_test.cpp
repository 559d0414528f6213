// An abort request (a signal) and a vanished serial device end the run promptly through its
// own path, each named in one line on standard error: the platform reports both as a
// keystroke that stays waiting. Aborts always end (a stream of keystrokes cannot hold a
// loop), and only when somebody asked: no loader command follows a waiting keystroke, and
// after the flashing no restore is started or continued once an abort is pending.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "build_config.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string kFile = hex_file_text(20);
const std::string kCancelled =
    "Programming cancelled.\nBeware, the personality was not restored\nClosing down port COM1\n";
const std::string kLost =
    "radprog: serial device sim:COM1 lost (Input/output error): ending the run\n";
const std::string kSignal = "radprog: SIGTERM: ending the run\n";

// The one line that names the abort's cause, among the run's other lines on standard error.
std::string abort_lines(const Rig& rig) {
  std::string lines;
  const std::string& notes = rig.platform().notes();
  for (std::size_t at = 0, end; at < notes.size(); at = end + 1) {
    end = notes.find('\n', at);
    std::string line = notes.substr(at, end - at + 1);
    if (line.find("ending the run") != std::string::npos) lines += line;
  }
  return lines;
}

bool vpp_was_switched_on(const Rig& rig) {
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal == sim::Signal::kRts && !change.level) return true;
  }
  return false;
}

// Runs the whole program on kFile with a request scripted at `at`: the device vanishing,
// or else a signal.
sim::RunResult run_with_request(Rig* rig, bool vanish, sim::Time at) {
  if (vanish) {
    rig->platform().vanish_at(at);
  } else {
    rig->platform().abort_at(at);
  }
  return rig->run_with_file(kFile);
}

// A case's name as its test's name.
template <typename Case>
std::string name_of(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct AbortCase {
  const char* name;
  bool vanish;         // the device disappears, rather than a signal
  bool during_backup;  // else during the programming
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const AbortCase& c, std::ostream* out) { *out << c.name; }

class AbortTest : public testing::TestWithParam<AbortCase> {};

TEST_P(AbortTest, EndsThroughTheShutdownWithVppOff) {
  const AbortCase& c = GetParam();
  sim::Time at = c.during_backup
                     ? 3 * sim::kUnitsPerSecond
                     : time_of_first_send(sound_radio(), kFile, std::string("\x00\x10\x01\x10", 4));
  ASSERT_GT(at, 0);
  Rig rig;
  sim::RunResult result = run_with_request(&rig, c.vanish, at);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.timed_out);
  const std::string& console = rig.console();
  EXPECT_EQ(console.substr(console.size() - kCancelled.size()), kCancelled);
  EXPECT_EQ(abort_lines(rig), c.vanish ? kLost : kSignal);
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

INSTANTIATE_TEST_SUITE_P(Requests, AbortTest, testing::ValuesIn(kAbortCases), name_of<AbortCase>);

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

// The moment the flashing switched Vpp off in an undisturbed run of `settings`.
sim::Time time_of_vpp_off_after_flashing(const sim::RadioSettings& settings) {
  Rig reference(settings);
  reference.run_with_file(kFile);
  int rts_on = 0;
  for (const sim::SignalChange& change : reference.platform().signals()) {
    if (change.signal == sim::Signal::kRts && change.level && ++rts_on == 2) return change.time;
  }
  ADD_FAILURE() << "the reference run never switched Vpp off after flashing";
  return 0;
}

// The moment the flashing switched Vpp on in an undisturbed run.
sim::Time time_of_vpp_on() {
  Rig reference;
  reference.run_with_file(kFile);
  for (const sim::SignalChange& change : reference.platform().signals()) {
    if (change.signal == sim::Signal::kRts && !change.level) return change.time;
  }
  ADD_FAILURE() << "the reference run never switched Vpp on";
  return 0;
}

struct StreamCase {
  const char* name;
  bool from_the_start;  // else from the programming on
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class KeystrokeStreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(KeystrokeStreamTest, EndsPromptlyThroughTheShutdown) {
  // `yes | radprog`: the cancel takes the keystrokes waiting when it begins, not "every
  // waiting keystroke", of which there is always one more.
  sim::Time from =
      GetParam().from_the_start
          ? 0
          : time_of_first_send(sound_radio(), kFile, std::string("\x00\x10\x01\x10", 4));
  Rig rig;
  rig.platform().stream_keys_from(from);
  sim::RunResult result = rig.run_with_file(kFile);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  const std::string& console = rig.console();
  EXPECT_EQ(console.substr(console.size() - kCancelled.size()), kCancelled);
  EXPECT_LT(rig.platform().keystrokes_taken(), 2 * sim::kStreamWaiting);
  EXPECT_LT(rig.platform().now() - from, 30 * sim::kUnitsPerSecond);
  EXPECT_TRUE(rig.platform().rts() && rig.platform().dtr());
  if (GetParam().from_the_start) {
    EXPECT_FALSE(vpp_was_switched_on(rig));
  }
}

const StreamCase kStreamCases[] = {{"FromTheStart", true}, {"FromTheProgramming", false}};

INSTANTIATE_TEST_SUITE_P(Yes, KeystrokeStreamTest, testing::ValuesIn(kStreamCases),
                         name_of<StreamCase>);

// The first change of `signal` to on at or after `from`, or kNever.
sim::Time first_on_after(const Rig& rig, sim::Signal signal, sim::Time from) {
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal == signal && change.level && change.time >= from) return change.time;
  }
  return sim::kNever;
}

struct LongWaitCase {
  const char* name;
  bool vanish;              // the device disappears, rather than a signal
  bool after_the_flashing;  // the 90-tick pause, else the watchdog wait
};

void PrintTo(const LongWaitCase& c, std::ostream* out) { *out << c.name; }

class AbortInALongWaitTest : public testing::TestWithParam<LongWaitCase> {};

TEST_P(AbortInALongWaitTest, EndsTheWaitAndTheShutdownSetsRtsAndDtrOnWithinATick) {
  const LongWaitCase& c = GetParam();
  const sim::Time at = c.after_the_flashing ? time_of_vpp_off_after_flashing(sound_radio()) +
                                                  2 * sim::kUnitsPerSecond
                                            : time_of_vpp_on() + 2 * sim::kUnitsPerSecond;
  ASSERT_GT(at, 2 * sim::kUnitsPerSecond);
  Rig rig;
  sim::RunResult result = run_with_request(&rig, c.vanish, at);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_LE(first_on_after(rig, sim::Signal::kRts, at) - at, sim::kTick);
  EXPECT_LE(first_on_after(rig, sim::Signal::kDtr, at) - at, sim::kTick);
  EXPECT_FALSE(rig.platform().port_open());
  EXPECT_EQ(abort_lines(rig), c.vanish ? kLost : kSignal);
  const std::string& console = rig.console();
  if (c.after_the_flashing) {
    // No comparison was started: the console says nothing about the EEPROM.
    const std::string vpp_off = "Turning off power with rts and dtr\n";
    EXPECT_EQ(after(console, vpp_off),
              vpp_off + test_support::kBeware + test_support::kClosingCom1);
    return;
  }
  // The dots stop where the request came, the line is wiped, and the run is cancelled
  // before the loader ever heard the access code.
  const std::string text = "Waiting out a couple of watchdog intervals.";
  const std::string waiting = after(console, text);
  ASSERT_EQ(waiting.substr(0, text.size()), text) << waiting;
  const std::size_t dots = waiting.find_first_not_of('.', text.size()) - text.size();
  EXPECT_LT(dots, 12u);
  EXPECT_EQ(waiting.substr(text.size() + dots), "\r" + std::string(78, ' ') + "\r" + kCancelled);
  EXPECT_EQ(rig.count_sent(RADPROG_BUILD_ACCESS_CODE), 0);
  EXPECT_EQ(occurrences(rig.queued_bytes(), RADPROG_BUILD_ACCESS_CODE), 0);
  EXPECT_TRUE(rig.radio().flash() == sim::RadioModel(sound_radio()).flash());
}

const LongWaitCase kLongWaitCases[] = {
    {"SignalDuringTheWatchdogWait", false, false},
    {"DeviceLostDuringTheWatchdogWait", true, false},
    {"SignalDuringThePauseAfterTheFlashing", false, true},
    {"DeviceLostDuringThePauseAfterTheFlashing", true, true},
};

INSTANTIATE_TEST_SUITE_P(Requests, AbortInALongWaitTest, testing::ValuesIn(kLongWaitCases),
                         name_of<LongWaitCase>);

struct WakeUpWaitCase {
  const char* name;
  bool vanish;   // the device disappears, rather than a signal
  sim::Time at;  // when, in a wake-up cycle of a radio that never answers
  bool during_the_break;
};

void PrintTo(const WakeUpWaitCase& c, std::ostream* out) { *out << c.name; }

class AbortInAWakeUpWaitTest : public testing::TestWithParam<WakeUpWaitCase> {};

// The wake-up cycle's own waits (36 ticks for each reply, the break's 25) end at an abort
// request too: the run ends through the shutdown within a tick, not at the end of the
// cycle ten seconds later.
TEST_P(AbortInAWakeUpWaitTest, EndsTheWaitAndTheRunWithinATick) {
  const WakeUpWaitCase& c = GetParam();
  sim::RadioSettings settings = sound_radio();
  settings.wake = sim::WakeBehaviour::kNever;
  Rig rig(settings);
  sim::RunResult result = run_with_request(&rig, c.vanish, c.at);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(abort_lines(rig), c.vanish ? kLost : kSignal);
  // The shutdown's RTS on comes within a tick of the request, and the line is closed.
  EXPECT_LE(first_on_after(rig, sim::Signal::kRts, c.at) - c.at, sim::kTick);
  EXPECT_FALSE(rig.platform().port_open());
  EXPECT_FALSE(vpp_was_switched_on(rig));
  int breaks = 0;
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal != sim::Signal::kBreak) continue;
    if (change.level) {
      ++breaks;
      EXPECT_LT(change.time, c.at) << "no break is begun once the request is raised";
    } else if (c.during_the_break) {
      EXPECT_LE(change.time - c.at, sim::kTick) << "the break ends at the request";
    }
  }
  EXPECT_EQ(breaks, c.during_the_break ? 1 : 0);
}

// The pause after the open ends about 2 s in; then "U" and 36 ticks for ">", the probe and
// 36 more, then the 25-tick break from about 5.9 s on.
const WakeUpWaitCase kWakeUpWaitCases[] = {
    {"SignalInTheReplyWait", false, 3 * sim::kUnitsPerSecond, false},
    {"DeviceLostInTheReplyWait", true, 3 * sim::kUnitsPerSecond, false},
    {"SignalInTheProbesReplyWait", false, 5 * sim::kUnitsPerSecond, false},
    {"SignalDuringTheBreak", false, 6500 * sim::kUnitsPerSecond / 1000, true},
};

INSTANTIATE_TEST_SUITE_P(Requests, AbortInAWakeUpWaitTest, testing::ValuesIn(kWakeUpWaitCases),
                         name_of<WakeUpWaitCase>);

TEST(AbortTest, AKeystrokeDuringTheWatchdogWaitDoesNotCutIt) {
  // The watchdog wait does not look at the keyboard: a keystroke there is seen at the first
  // key test after it, the one before the zero command.
  Rig rig;
  rig.platform().press_key_at(time_of_vpp_on() + 2 * sim::kUnitsPerSecond);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_EQ(after(rig.console(), "Zeroing"), "Zeroing flash part...\n" + kCancelled);
  EXPECT_EQ(rig.count_sent(RADPROG_BUILD_ACCESS_CODE), 1);
  EXPECT_EQ(rig.radio().zero_commands(), 0);
}

struct AfterFlashingCase {
  const char* name;
  bool vanish;          // the device disappears, rather than a signal
  bool during_restore;  // else during the pause before the first check
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const AfterFlashingCase& c, std::ostream* out) { *out << c.name; }

class AbortAfterFlashingTest : public testing::TestWithParam<AfterFlashingCase> {};

TEST_P(AbortAfterFlashingTest, NoRestoreIsStartedOrContinued) {
  const AfterFlashingCase& c = GetParam();
  sim::RadioSettings settings = sound_radio();
  settings.corrupt_bytes_during_flash = c.during_restore ? 10 : 0;
  sim::Time at = c.during_restore
                     ? time_of_first_send(settings, kFile, std::string("GD\x10\x00\x00", 5)) +
                           sim::kUnitsPerSecond
                     : time_of_vpp_off_after_flashing(settings) + 2 * sim::kUnitsPerSecond;
  ASSERT_GT(at, sim::kUnitsPerSecond);
  Rig rig(settings);
  sim::RunResult result = run_with_request(&rig, c.vanish, at);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  const std::string& console = rig.console();
  const std::string ending = test_support::kBeware + test_support::kClosingCom1;
  EXPECT_EQ(console.substr(console.size() - ending.size()), ending);
  EXPECT_EQ(console.find("The eeprom write has failed."), std::string::npos);
  EXPECT_EQ(console.find("still corrupted"), std::string::npos);
  EXPECT_EQ(abort_lines(rig), c.vanish ? kLost : kSignal);
  if (c.during_restore) {
    EXPECT_EQ(rig.radio().restores_started(), 1);
    EXPECT_LT(rig.radio().blocks_written(), 384);
    if (!c.vanish) {
      // The block on its way when the signal came went out whole, and nothing after it
      // but "G9".
      std::string sent = rig.sent_bytes();
      std::size_t last_block = sent.rfind(std::string("GD\x10", 3));
      ASSERT_NE(last_block, std::string::npos);
      EXPECT_EQ(sent.substr(last_block + 21), "G9");
      EXPECT_EQ(rig.radio().blocks_written(), occurrences(sent, std::string("GD\x10", 3)));
    }
  } else {
    // No comparison was made: nothing is said about the EEPROM.
    EXPECT_EQ(console.find("The eeprom was corrupted"), std::string::npos);
    EXPECT_EQ(rig.radio().restores_started(), 0);
  }
  EXPECT_TRUE(rig.platform().rts() && rig.platform().dtr());
  EXPECT_LT(rig.platform().now() - at, 30 * sim::kUnitsPerSecond);
}

TEST(AbortAfterFlashingTest, ASignalDuringARestoresComparisonSaysNothingOfTheWrite) {
  sim::RadioSettings settings = sound_radio();
  settings.corrupt_bytes_during_flash = 10;
  // A second into the comparison that follows the first restore.
  Rig reference(settings);
  reference.run_with_file(kFile);
  const std::string sent = reference.sent_bytes();
  const std::size_t comparison = sent.find("GA", sent.find(std::string("GD\x10", 3)));
  ASSERT_NE(comparison, std::string::npos);
  const sim::Time at = reference.platform().sent()[comparison].time + sim::kUnitsPerSecond;

  Rig rig(settings);
  rig.platform().abort_at(at);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const std::string& console = rig.console();
  // The restore, then the comparison's progress marks cut short, then the end.
  const std::string restore = after(console, "Reprogramming current personality   ");
  const std::string compare = "Comparing current personality   ";
  ASSERT_EQ(restore.substr(0, test_support::reprogramming(6144).size() + compare.size()),
            test_support::reprogramming(6144) + compare);
  const std::string cut_short =
      restore.substr(test_support::reprogramming(6144).size() + compare.size());
  const std::size_t marks_end = cut_short.find_first_not_of("\b* \n");
  ASSERT_NE(marks_end, std::string::npos);
  EXPECT_EQ(cut_short.substr(marks_end), test_support::kBeware + test_support::kClosingCom1);
  EXPECT_EQ(console.find("The eeprom write has failed."), std::string::npos) << console;
  EXPECT_EQ(rig.radio().restores_started(), 1);
  EXPECT_EQ(rig.radio().blocks_written(), 384);
}

const AfterFlashingCase kAfterFlashingCases[] = {
    {"SignalBeforeTheCheck", false, false},
    {"DeviceLostBeforeTheCheck", true, false},
    {"SignalDuringARestore", false, true},
    {"DeviceLostDuringARestore", true, true},
};

INSTANTIATE_TEST_SUITE_P(Requests, AbortAfterFlashingTest, testing::ValuesIn(kAfterFlashingCases),
                         name_of<AfterFlashingCase>);

TEST(AbortTest, ASignalDuringARepeatingWakeUpMessageEndsThatLineFirst) {
  // The check's wake-up repeats its message without a line end; a signal ends the run
  // there, and the verdict must not run on from the message.
  sim::RadioSettings settings = sound_radio();
  settings.wakes_after_flashing = false;
  Rig rig(settings);
  rig.platform().abort_at(time_of_vpp_off_after_flashing(sound_radio()) + 300 * sim::kTick);
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const std::string ending =
      test_support::kCannotWake + "\n" + test_support::kBeware + test_support::kClosingCom1;
  const std::string& console = rig.console();
  ASSERT_GE(console.size(), ending.size());
  EXPECT_EQ(console.substr(console.size() - ending.size()), ending);
  EXPECT_EQ(abort_lines(rig), kSignal);
}

}  // namespace
}  // namespace scenario
