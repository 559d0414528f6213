// The personality service protocol against the radio model: wake-up, identification, the
// download and the comparison with their progress mark, and the restore.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "personality/restore.h"
#include "personality/transfer.h"
#include "personality/wake.h"
#include "run/run_context.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

using test_support::comparing;
using test_support::kAwake;
using test_support::kCannotWake;
using test_support::reprogramming;
using test_support::saving;

// Counts only the changes that raise the break signal. A break that is raised and dropped leaves
// two changes in the record but counts as one.
int breaks(const Rig& rig) {
  int count = 0;
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal == sim::Signal::kBreak && change.level) ++count;
  }
  return count;
}

// One way a radio can behave at wake-up, with everything wake_radio() must then show. The sent
// text is the whole traffic in order, so it also tells how far the cycle went before an answer
// came.
struct WakeCase {
  const char* name;
  sim::WakeBehaviour behaviour;
  bool key_waiting;
  std::string sent;
  int breaks;
  bool awake;
  std::string console;
  std::uint8_t wake_reply = '>';  // the firmware's answer to "U"
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const WakeCase& c, std::ostream* out) { *out << c.name; }

class WakeTest : public testing::TestWithParam<WakeCase> {};

// Runs one wake-up against the radio of the case. The last check proves that a waiting keystroke
// is taken from the queue exactly once.
TEST_P(WakeTest, RadioBehaviours) {
  const WakeCase& c = GetParam();
  sim::RadioSettings settings = sound_radio();
  settings.wake = c.behaviour;
  settings.wake_reply = c.wake_reply;
  Rig rig(settings);
  // A key pressed at time 0 is already waiting when the step starts. The radio that never answers
  // needs it, because the keystroke is what ends the cycle.
  if (c.key_waiting) rig.platform().press_key_at(0);
  bool awake = false;
  ASSERT_TRUE(rig.run_step([&] { awake = wake_radio(); }));
  EXPECT_EQ(awake, c.awake);
  EXPECT_EQ(rig.sent_bytes(), c.sent);
  EXPECT_EQ(breaks(rig), c.breaks);
  EXPECT_EQ(rig.console(), c.console);
  EXPECT_EQ(rig.platform().keystrokes_taken(), c.key_waiting ? 1 : 0);
}

// The sent text grows with the radio's reluctance: "U" alone, then the probe "GE", then a break
// and a second "U". So "UGEU" goes with one break, and the shorter texts go with none. Cases that
// leave out the last field get ">" as the reply.
const WakeCase kWakeCases[] = {
    {"AnswersTheFirstU", sim::WakeBehaviour::kAnswersU, false, "U", 0, true, kAwake},
    {"AnswersTheProbe", sim::WakeBehaviour::kAnswersProbe, false, "UGE", 0, true, kAwake},
    // Another byte than ">": the probe follows, and its answer shows programming mode.
    {"AnswersUWithAnotherByte", sim::WakeBehaviour::kAnswersU, false, "UGE", 0, true, kAwake, 'x'},
    {"AnswersOnlyAfterTheBreak", sim::WakeBehaviour::kAfterBreak, false, "UGEU", 1, true, kAwake},
    {"SilentWithAKeystrokeWaiting", sim::WakeBehaviour::kNever, true, "UGEU", 1, false,
     kCannotWake},
};

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Radio, WakeTest, testing::ValuesIn(kWakeCases),
                         [](const testing::TestParamInfo<WakeCase>& info) {
                           return info.param.name;
                         });

TEST(WakeTest, BreakIsHeld25TicksAndASilentCycleLasts191TicksAtMost) {
  sim::RadioSettings settings = sound_radio();
  settings.wake = sim::WakeBehaviour::kNever;
  Rig rig(settings);
  rig.platform().press_key_at(0);
  ASSERT_TRUE(rig.run_step([] { wake_radio(); }));
  std::vector<sim::SignalChange> breaks;
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal == sim::Signal::kBreak) breaks.push_back(change);
  }
  // One held break is a rise and a fall. The assertion is fatal because the next line indexes both
  // entries.
  ASSERT_EQ(breaks.size(), 2u);
  EXPECT_EQ(breaks[1].tick - breaks[0].tick, 25);
  // 36 + 36 + 25 + 54 + 36 ticks, each wait lasting up to one period less than its count;
  // the keystroke then ends the cycle before its 4-tick pause.
  EXPECT_LE(rig.platform().now(), (36 + 36 + 25 + 54 + 36) * sim::kTick);
  // The five waits add up to 187 ticks. Each may fall short by up to one tick, so the lower bound
  // is 187 - 5 = 182.
  EXPECT_GE(rig.platform().tick(), 36 + 36 + 25 + 54 + 36 - 5);
}

// An identification answer, given by its size code and revision bytes, with the console text, size
// and result that must come of it.
struct IdentifyCase {
  std::uint8_t size_code;
  std::uint8_t revision_high;
  std::uint8_t revision_low;
  std::string console;
  int size;
  identify_result result;
};

// Shows the case by its size code and revision in test names and failure messages.
void PrintTo(const IdentifyCase& c, std::ostream* out) {
  char text[48];
  std::snprintf(text, sizeof text, "size code %02X, revision %02X%02X", c.size_code,
                c.revision_high, c.revision_low);
  *out << text;
}

class IdentifyTest : public testing::TestWithParam<IdentifyCase> {};

// Wakes and identifies one radio, then checks the size in three places: the console, this_run and
// the identification bytes left in the personality buffer.
TEST_P(IdentifyTest, RevisionAndSize) {
  const IdentifyCase& c = GetParam();
  sim::RadioSettings settings = sound_radio();
  settings.size_code = c.size_code;
  settings.revision_high = c.revision_high;
  settings.revision_low = c.revision_low;
  Rig rig(settings);
  identify_result result = IDENTIFIED;
  // No case expects 1234, so the size check passes only if identify_radio() stores a size itself,
  // including the 0 for an unknown code.
  this_run.personality_size = 1234;
  ASSERT_TRUE(rig.run_step([&] {
    // A fatal assertion inside the lambda leaves only the lambda. The failure is recorded, but the
    // expectations after the step still run.
    ASSERT_TRUE(wake_radio());
    result = identify_radio();
  }));
  EXPECT_EQ(after(rig.console(), "The current"), c.console);
  EXPECT_EQ(this_run.personality_size, c.size);
  EXPECT_EQ(result, c.result);
  // The identification is read into the same buffer that later holds the personality, with the
  // size code as its fourth byte. A download therefore replaces it.
  EXPECT_EQ(this_run.personality_buffer[3], c.size_code);
}

// Code 18 gives 6144 bytes, which is 0x18 * 256. Code 20 gives 7968, which is 224 less than 0x20 *
// 256 = 8192, although the console calls it 8k. The revision is printed as four hex digits with
// leading zeros, as in 0180. An unknown code still shows the revision but sets the size to 0.
const IdentifyCase kIdentifyCases[] = {
    {0x18, 0x12, 0x9A, "The current flash software revision is 129A\nPersonality size is 6k\n",
     6144, IDENTIFIED},
    {0x20, 0x01, 0x80, "The current flash software revision is 0180\nPersonality size is 8k\n",
     7968, IDENTIFIED},
    {0x00, 0x12, 0x9A,
     "The current flash software revision is 129A\nUnknown personality size code 00\n", 0,
     SIZE_NOT_RECOGNISED},
    {0x40, 0xFF, 0x00,
     "The current flash software revision is FF00\nUnknown personality size code 40\n", 0,
     SIZE_NOT_RECOGNISED},
};

INSTANTIATE_TEST_SUITE_P(Radio, IdentifyTest, testing::ValuesIn(kIdentifyCases),
                         [](const testing::TestParamInfo<IdentifyCase>& info) {
                           char name[32];
                           // The name holds only the size code, so each code may stand once in the
                           // table. A second case with the same code would need its revision in
                           // the name too.
                           std::snprintf(name, sizeof name, "SizeCode%02X", info.param.size_code);
                           return std::string(name);
                         });

TEST(IdentifyTest, TheRestOfTheProbesAnswerIsNeverTheIdentification) {
  // A radio already in programming mode answers the wake-up's probe with other bytes than
  // its identification: they are dropped, and the identification's own answer is read.
  sim::RadioSettings settings = sound_radio();
  settings.wake = sim::WakeBehaviour::kAnswersProbe;
  // These five bytes are as long as an identification and carry 18 in the size code's place, so
  // the size alone would not give a mix-up away. The revision does: neither 12 nor 9A is among
  // them.
  settings.first_id_reply = {0x01, 0x02, 0x11, 0x18, 0x1F};
  Rig rig(settings);
  std::int16_t saved = 0;
  // save_personality() is called without a wake-up before it, because it wakes and identifies the
  // radio itself.
  ASSERT_TRUE(rig.run_step([&] { saved = save_personality(0); }));
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(after(rig.console(), "The current"),
            "The current flash software revision is 129A\nPersonality size is 6k\n" + saving(6144));
}

class TransferTest : public testing::TestWithParam<std::uint8_t> {};

// Saves, compares with the unchanged buffer, then compares again with one byte altered. Console
// text and image are copied between the steps, because later steps add to the one and change the
// other.
TEST_P(TransferTest, DownloadAndComparisonShowTheMarkAndReadEveryByte) {
  sim::RadioSettings settings = sound_radio();
  settings.size_code = GetParam();
  Rig rig(settings);
  std::int16_t saved = 0, same = 0, different = 0;
  std::size_t received_before_difference = 0;
  std::string after_save, after_compare;
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(rig.run_step([&] {
    saved = save_personality(0);
    image.assign(this_run.personality_buffer,
                 this_run.personality_buffer + this_run.personality_size);
    after_save = rig.console();
    same = compare_personality(1);
    after_compare = rig.console();
    // Flipping all eight bits makes the first byte differ from the radio's whatever its value was.
    this_run.personality_buffer[0] ^= 0xFF;
    // Taken just before the second comparison, so the later subtraction counts the bytes of that
    // comparison alone.
    received_before_difference = rig.platform().received().size();
    different = compare_personality(1);
  }));
  int size = GetParam() == 0x20 ? 7968 : 6144;
  ASSERT_EQ(this_run.personality_size, size);
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(image, rig.radio().eeprom());
  EXPECT_EQ(after(after_save, "Saving"), saving(size));
  EXPECT_EQ(same, 1);
  EXPECT_EQ(after(after_compare, "Comparing"), comparing(size));
  // A difference in the first byte still reads the whole personality.
  EXPECT_EQ(different, 0);
  EXPECT_EQ(rig.platform().received().size() - received_before_difference,
            static_cast<std::size_t>(size));
  EXPECT_EQ(rig.platform().receive_buffered(), 0u);
  // The console now holds two comparisons, so the second is checked as the tail of the text. It
  // looks the same as the one that matched: the difference shows only in the return value.
  EXPECT_EQ(rig.console().substr(rig.console().size() - comparing(size).size()), comparing(size));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransferTest, testing::Values(0x18, 0x20));

TEST(TransferTest, IdentificationLongerThanFiveBytesLeavesTheImageWhole) {
  // Only five bytes are the identification; the rest are dropped before "GA", so the image
  // starts with the personality's own first byte.
  sim::RadioSettings settings = sound_radio();
  // The answer is now eight bytes long. If the last three stayed in the receive buffer, they would
  // become the first three bytes of the image and shift all the others.
  settings.extra_id_bytes = 3;
  Rig rig(settings);
  std::int16_t saved = 0;
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(rig.run_step([&] {
    saved = save_personality(0);
    image.assign(this_run.personality_buffer,
                 this_run.personality_buffer + this_run.personality_size);
  }));
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(after(rig.console(), "The current"),
            "The current flash software revision is 129A\nPersonality size is 6k\n" + saving(6144));
  EXPECT_EQ(image, rig.radio().eeprom());
  EXPECT_EQ(rig.platform().receive_buffered(), 0u);
}

// The result starts at 1, so the 0 expected below can only come from the interrupted comparison.
TEST(TransferTest, KeystrokeMidTransferEndsTheComparisonAtOnce) {
  Rig rig;
  std::int16_t result = 1;
  std::size_t console_before = 0;
  sim::Time key_time = 0;
  ASSERT_TRUE(rig.run_step([&] {
    ASSERT_EQ(save_personality(0), 1);
    console_before = rig.console().size();
    // The key falls one simulated second after the comparison starts, when bytes are still
    // arriving.
    key_time = rig.platform().now() + sim::kUnitsPerSecond;
    rig.platform().press_key_at(key_time);
    result = compare_personality(1);
  }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(rig.platform().keystrokes_taken(), 1);
  std::string shown = rig.console().substr(console_before);
  // The heading is exactly 32 characters long with its three trailing blanks. Only this much is
  // compared, since progress marks may follow it.
  EXPECT_EQ(shown.substr(0, 32), "Comparing current personality   ");
  // A comparison that runs to its end wipes its line with a carriage return, blanks and another
  // carriage return. An interrupted one leaves the line standing.
  EXPECT_EQ(shown.find('\r'), std::string::npos) << "no line-clearing text";
  // At once: the rest of the radio's answer is left on the line.
  EXPECT_LT(rig.platform().now(), key_time + sim::kTick);
}

// With size 0 there is no byte that could differ, so the comparison reports 1. It still sends its
// request and still shows and clears its heading.
TEST(TransferTest, NothingToCompareWhenTheSizeIsUnknown) {
  Rig rig;
  this_run.personality_size = 0;
  std::int16_t result = 0;
  ASSERT_TRUE(rig.run_step([&] {
    result = compare_personality(1);
    wait_ticks(1);  // "GA" crosses the line
  }));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rig.sent_bytes(), "GA");
  EXPECT_EQ(rig.console(), "Comparing current personality   \r" + std::string(37, ' ') + "\r");
  // The wait_ticks(1) above accounts for at most one of these ticks, so the comparison itself
  // waits even with nothing to read.
  EXPECT_GE(rig.platform().tick(), 3);
}

class RestoreTest : public testing::TestWithParam<std::uint8_t> {};

// Checks the restore twice over: by the bytes on the line and by what ends up in the radio's
// memory.
TEST_P(RestoreTest, WritesEveryBlockInOrderWithItsAddress) {
  sim::RadioSettings settings = sound_radio();
  settings.size_code = GetParam();
  Rig rig(settings);
  int size = GetParam() == 0x20 ? 7968 : 6144;
  std::string sent_before;
  ASSERT_TRUE(rig.run_step([&] {
    ASSERT_TRUE(wake_radio());
    // This must come before the buffer is filled: it sets the size that the restore goes by, and
    // it writes its answer into the same buffer.
    ASSERT_EQ(identify_radio(), IDENTIFIED);
    for (int i = 0; i < size; ++i)
      this_run.personality_buffer[i] = static_cast<std::uint8_t>(255 - i % 251);
    sent_before = rig.sent_bytes();
    restore_personality();
    wait_ticks(5);  // the last block's write lands
  }));
  std::string blocks = rig.sent_bytes().substr(sent_before.size());
  int count = size / 16;
  // Each block is 5 header bytes and 16 data bytes. 6144 bytes make 384 blocks and 8064 bytes
  // sent; 7968 make 498 blocks and 10458 bytes.
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(count) * 21);
  // The step of count - 1 visits just the first and the last block. The blocks between are covered
  // by the comparison with the radio's memory.
  for (int b = 0; b < count; b += count - 1) {
    std::string header = blocks.substr(b * 21, 5);
    // The address follows high byte first. The explicit length and the appended characters keep
    // zero bytes, which the first block's address 0000 needs.
    EXPECT_EQ(header, std::string("GD\x10", 3) + static_cast<char>(b * 16 / 256) +
                          static_cast<char>(b * 16 % 256));
  }
  // The last address as a fixed value, independent of the arithmetic above: 383 * 16 = 6128 =
  // 17F0, and 497 * 16 = 7952 = 1F10.
  EXPECT_EQ(blocks.substr((count - 1) * 21 + 3, 2),
            size == 6144 ? std::string("\x17\xF0") : std::string("\x1F\x10"));
  EXPECT_EQ(rig.radio().eeprom(), std::vector<std::uint8_t>(this_run.personality_buffer,
                                                            this_run.personality_buffer + size));
  EXPECT_EQ(after(rig.console(), "Reprogramming"), reprogramming(size));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RestoreTest, testing::Values(0x18, 0x20));

// With size 0 the restore sends nothing and leaves the waiting keystroke untaken. The heading
// still appears and is wiped, its 36 characters covered by 37 blanks.
TEST(RestoreTest, NoBlocksAndNoKeyTestWhenTheSizeIsUnknown) {
  Rig rig;
  this_run.personality_size = 0;
  rig.platform().press_key_at(0);
  ASSERT_TRUE(rig.run_step([] { restore_personality(); }));
  EXPECT_EQ(rig.sent_bytes(), "");
  EXPECT_EQ(rig.platform().keystrokes_taken(), 0);
  EXPECT_EQ(rig.console(), "Reprogramming current personality   \r" + std::string(37, ' ') + "\r");
}

}  // namespace
}  // namespace scenario
