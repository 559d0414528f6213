// The timing table, row by row: the tick numbers of the line events before and after each
// of the program's waits, from the simulated platform's stamps. Also the two orders a wait
// must keep: a keystroke wins over a reply already waiting, and bytes already waiting are
// read as the identification.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>

#include "build_config.h"
#include "control/check_commands.h"
#include "loader/link.h"
#include "personality/transfer.h"
#include "personality/wake.h"
#include "run/run_context.h"
#include "tests/scenario/rig.h"
#include "tests/support/timing_table.h"

namespace test_support {

// Shows the row by its id in test names and failure messages.
void PrintTo(const TimingRow& row, std::ostream* out) { *out << row.id; }

}  // namespace test_support

namespace scenario {
namespace {

using test_support::Program;
using test_support::TimingRow;
using test_support::Wait;

// A line event: when it happened, and its tick number.
struct Stamp {
  sim::Time time = -1;
  std::int64_t tick = -1;
};

bool found(const Stamp& stamp) { return stamp.time >= 0; }

// When the program queued the first byte of `pattern`, first at or after `from`.
Stamp sent_after(const Rig& rig, const std::string& pattern, sim::Time from) {
  const std::string sent = rig.sent_bytes();
  for (std::size_t at = sent.find(pattern); at != std::string::npos;
       at = sent.find(pattern, at + 1)) {
    const sim::LineByte& byte = rig.platform().sent()[at];
    if (byte.queued >= from) return {byte.queued, byte.queued_tick};
  }
  return {};
}

// The last byte the program queued before `until`.
Stamp last_sent_before(const Rig& rig, sim::Time until) {
  Stamp last;
  for (const sim::LineByte& byte : rig.platform().sent()) {
    if (byte.queued < until) last = {byte.queued, byte.queued_tick};
  }
  return last;
}

// The first byte that reached the receive buffer at or after `from`.
Stamp received_after(const Rig& rig, sim::Time from) {
  for (const sim::LineByte& byte : rig.platform().received()) {
    if (byte.time >= from) return {byte.time, byte.tick};
  }
  return {};
}

Stamp received_at(const Rig& rig, std::size_t index) {
  const auto& received = rig.platform().received();
  if (index >= received.size()) return {};
  return {received[index].time, received[index].tick};
}

Stamp last_received_before(const Rig& rig, sim::Time until) {
  Stamp last;
  for (const sim::LineByte& byte : rig.platform().received()) {
    if (byte.time < until) last = {byte.time, byte.tick};
  }
  return last;
}

// The first change of `signal` to `level` at or after `from`.
Stamp signal_after(const Rig& rig, sim::Signal signal, bool level, sim::Time from) {
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal == signal && change.level == level && change.time >= from)
      return {change.time, change.tick};
  }
  return {};
}

// The radios the rows are measured against.
enum class Scene {
  kSound,
  kSilent,
  kAnswersProbe,
  kSilentLoader,
  kCorrupting,
  kKeyInDownload,
  kEndlessErase
};

Scene scene_of(Wait wait) {
  switch (wait) {
    case Wait::kWakeReply:
    case Wait::kProbeReply:
    case Wait::kBreak:
    case Wait::kAfterBreak:
    case Wait::kNextCycle:
      return Scene::kSilent;
    case Wait::kProbeSettle:
      return Scene::kAnswersProbe;
    case Wait::kAccessCodeReply:
      return Scene::kSilentLoader;
    case Wait::kQuietLine:
      return Scene::kKeyInDownload;
    case Wait::kBeforeRestore:
    case Wait::kAfterRestore:
      return Scene::kCorrupting;
    case Wait::kGiveUp:
      return Scene::kEndlessErase;
    default:
      return Scene::kSound;
  }
}

std::unique_ptr<Rig> run_scene(Scene scene) {
  sim::RadioSettings settings = sound_radio();
  if (scene == Scene::kSilent) settings.wake = sim::WakeBehaviour::kNever;
  if (scene == Scene::kAnswersProbe) settings.wake = sim::WakeBehaviour::kAnswersProbe;
  if (scene == Scene::kSilentLoader) settings.loader_never_wakes = true;
  if (scene == Scene::kCorrupting) settings.corrupt_bytes_during_flash = 5;
  if (scene == Scene::kEndlessErase) {
    settings.erase_time = 3600 * sim::kUnitsPerSecond;
    setenv("RADPROG_GIVE_UP", "2", 1);
  }
  auto rig = std::make_unique<Rig>(settings);
  // A silent radio: the keystroke comes in the second wake-up cycle and ends it.
  if (scene == Scene::kSilent) rig->platform().press_key_at(300 * sim::kTick);
  // A keystroke a second into the first download, while the radio still sends it.
  if (scene == Scene::kKeyInDownload) {
    rig->platform().press_key_at(time_of_first_send(settings, hex_file_text(3), "GA") +
                                 sim::kUnitsPerSecond);
  }
  rig->run_with_file(hex_file_text(3));
  unsetenv("RADPROG_GIVE_UP");
  return rig;
}

// radprog-personality's command of the row, against a sound radio: compare with a file that
// holds the radio's personality, restore with one that does not.
std::unique_ptr<Rig> run_personality_scene(Program program) {
  auto rig = std::make_unique<Rig>();
  std::vector<std::uint8_t> bytes = rig->radio().original_eeprom();
  // Each command must end done (0), or its later events would not be the row's.
  if (program == Program::kPersonalitySave) {
    EXPECT_EQ(rig->run_personality({"save", test_path("timing_saved.bin")}).exit_code, 0);
    return rig;
  }
  if (program == Program::kPersonalityRestore) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= static_cast<std::uint8_t>(i | 1);
  }
  const std::string path =
      write_file("timing_personality.bin", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(
      rig->run_personality({program == Program::kPersonalityCompare ? "compare" : "restore", path})
          .exit_code,
      0);
  return rig;
}

std::unique_ptr<Rig> run_row(const TimingRow& row) {
  if (row.program == Program::kRadprog) return run_scene(scene_of(row.wait));
  if (row.program == Program::kCheckRadio) {
    auto rig = std::make_unique<Rig>();
    EXPECT_EQ(sim::run_program(rig->platform(), {"radio", "read"}, radprog_check_main).exit_code,
              0);
    return rig;
  }
  return run_personality_scene(row.program);
}

constexpr std::size_t kIdentification = 5;
constexpr std::size_t kPersonality6k = 6144;

// The events before and after the row's wait.
std::pair<Stamp, Stamp> measure(const Rig& rig, Wait wait) {
  const std::string code = RADPROG_BUILD_ACCESS_CODE;
  Stamp vpp_on = signal_after(rig, sim::Signal::kDtr, false, 0);
  Stamp vpp_off = found(vpp_on) ? signal_after(rig, sim::Signal::kDtr, true, vpp_on.time) : Stamp{};
  Stamp first_u = sent_after(rig, "U", 0);
  Stamp probe = sent_after(rig, "GE", 0);
  Stamp break_on = signal_after(rig, sim::Signal::kBreak, true, 0);
  Stamp break_off = signal_after(rig, sim::Signal::kBreak, false, 0);
  Stamp u_after_break = sent_after(rig, "U", break_off.time);
  switch (wait) {
    case Wait::kAfterOpen:
      return {signal_after(rig, sim::Signal::kRts, true, 0), first_u};
    case Wait::kWakeReply:
      return {first_u, probe};
    case Wait::kProbeReply:
      return {probe, break_on};
    case Wait::kBreak:
      return {break_on, break_off};
    case Wait::kAfterBreak:
      return {break_off, u_after_break};
    case Wait::kNextCycle:
      return {u_after_break, sent_after(rig, "U", u_after_break.time + 1)};
    case Wait::kProbeSettle: {
      Stamp answer = received_after(rig, probe.time);
      return {answer, sent_after(rig, "GE", answer.time)};
    }
    case Wait::kBeforeIdentify: {
      Stamp awake = received_at(rig, 0);
      return {awake, sent_after(rig, "GE", awake.time)};
    }
    case Wait::kBeforeDownload:
    case Wait::kBeforeComparison: {
      Stamp fifth = received_at(rig, kIdentification);
      return {fifth, sent_after(rig, "GA", fifth.time)};
    }
    case Wait::kQuietLine: {
      if (rig.platform().keystroke_log().empty()) return {};
      Stamp again = sent_after(rig, "U", rig.platform().keystroke_log()[0].taken);
      return {last_received_before(rig, again.time), again};
    }
    case Wait::kBeforeVerification: {
      Stamp last = received_at(rig, kIdentification + kPersonality6k);
      return {last, sent_after(rig, "GA", last.time)};
    }
    case Wait::kWatchdog:
      return {vpp_on, sent_after(rig, code, vpp_on.time)};
    case Wait::kAccessCodeReply: {
      Stamp first = sent_after(rig, code, vpp_on.time);
      return {first, sent_after(rig, code, first.time + 1)};
    }
    case Wait::kLoaderSettle: {
      Stamp ok = received_after(rig, sent_after(rig, code, vpp_on.time).time);
      return {ok, sent_after(rig, std::string(1, '\x02'), ok.time)};
    }
    case Wait::kAfterFlashing:
      return {vpp_off, sent_after(rig, "U", vpp_off.time)};
    case Wait::kBeforeCheck: {
      Stamp awake = received_after(rig, sent_after(rig, "U", vpp_off.time).time);
      return {awake, sent_after(rig, "GA", awake.time)};
    }
    case Wait::kBeforeRestore: {
      Stamp restore = sent_after(rig, "GD", vpp_off.time);
      return {last_received_before(rig, restore.time), restore};
    }
    case Wait::kAfterRestore: {
      Stamp comparison = sent_after(rig, "GA", sent_after(rig, "GD", vpp_off.time).time);
      return {last_sent_before(rig, comparison.time), comparison};
    }
    case Wait::kGiveUp: {
      Stamp zero = sent_after(rig, std::string(1, '\x02'), vpp_on.time);
      return {received_after(rig, zero.time),
              signal_after(rig, sim::Signal::kRts, true, zero.time)};
    }
    case Wait::kShutdown: {
      std::size_t at = rig.sent_bytes().rfind("G9");
      if (at == std::string::npos) return {};
      const sim::LineByte& g = rig.platform().sent()[at];
      return {{g.queued, g.queued_tick}, {rig.platform().now(), rig.platform().tick()}};
    }
  }
  return {};
}

class TimingTableTest : public testing::TestWithParam<TimingRow> {};

TEST_P(TimingTableTest, TickNumbersOfTheEventsDifferByTheRowsCount) {
  const TimingRow& row = GetParam();
  std::unique_ptr<Rig> rig = run_row(row);
  auto [before, after] = measure(*rig, row.wait);
  ASSERT_TRUE(found(before)) << "no event " << row.before;
  ASSERT_TRUE(found(after)) << "no event " << row.after;
  EXPECT_EQ(after.tick - before.tick, row.ticks)
      << row.name << ": from " << row.before << " to " << row.after;
}

INSTANTIATE_TEST_SUITE_P(Waits, TimingTableTest, testing::ValuesIn(test_support::kTimingTable),
                         [](const testing::TestParamInfo<TimingRow>& info) {
                           return info.param.id;
                         });

TEST(LinkTest, KeystrokeWinsOverAReplyAlreadyWaiting) {
  Rig rig;
  std::size_t waiting = 0;
  EXPECT_FALSE(rig.run_step([&] {
    com_send(this_run.port_index, 'U');  // the radio answers ">"
    wait_ticks(2);
    waiting = rig.platform().receive_buffered();
    rig.platform().press_key_at(rig.platform().now());
    await_reply();
  }));
  EXPECT_EQ(waiting, 1u);
  EXPECT_EQ(rig.exit_code(), 0);
  EXPECT_EQ(rig.console(),
            "Programming cancelled.\n" + test_support::kBeware + test_support::kClosingCom1);
  EXPECT_EQ(rig.platform().keystrokes_taken(), 1);
}

// A radio whose answer to "U" is ">" and, straight after it, five bytes that read as an
// identification (8k, revision 4321); it answers nothing else.
class EagerRadio : public sim::Radio {
 public:
  void on_byte(std::uint8_t byte, sim::Time) override {
    if (byte == 'U') output_ = {'>', 0x01, 0x02, 0x20, 0x43, 0x21};
  }
  void on_lines(bool, bool, sim::Time) override {}
  void on_break(bool, sim::Time) override {}
  sim::Time next_event() const override { return sim::kNever; }
  void advance(sim::Time) override {}
  bool pop_output(std::uint8_t* byte) override {
    if (output_.empty()) return false;
    *byte = output_.front();
    output_.erase(output_.begin());
    return true;
  }

 private:
  std::vector<std::uint8_t> output_;
};

TEST(IdentifyTest, BytesAlreadyWaitingAreReadAsTheIdentification) {
  EagerRadio radio;
  sim::SimPlatform platform(radio);
  platform_install(&platform);
  this_run.port_index = 0;
  ASSERT_EQ(platform.com_open(0, 3, 8192, 256, 9600, 0, 1, 8, 1, 1), 0);
  // Without the waiting bytes the identification would wait for ever: a keystroke later
  // ends that wait, so that a fault shows as a failure rather than a hang.
  platform.press_key_at(100 * sim::kTick);
  identify_result result = SIZE_NOT_RECOGNISED;
  try {
    ASSERT_TRUE(wake_radio());
    result = identify_radio();
  } catch (const sim::ProgramExit&) {
    FAIL() << "the program exited";
  }
  EXPECT_EQ(result, IDENTIFIED);
  EXPECT_EQ(this_run.personality_size, 7968);
  EXPECT_EQ(after(platform.console(), "The current"),
            "The current flash software revision is 4321\nPersonality size is 8k\n");
  EXPECT_EQ(platform.keystrokes_taken(), 0);
}

}  // namespace
}  // namespace scenario
