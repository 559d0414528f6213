// A block of the personality that has begun to go out leaves whole, at every end of a
// restore: a keystroke, a signal, a give-up; in radprog's restore after a flashing that
// corrupted the EEPROM and in radprog-personality's restore. A block cut short would leave
// the radio taking the bytes that follow ("G9", the next run's commands) as its data.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string kFile = hex_file_text(20);
constexpr int kBlockBytes = 21;  // "GD", the count, the address, 16 bytes of data
const std::string kBlockStart("GD\x10", 3);

enum class End { kKey, kSignal, kGiveUp };

struct BlockCase {
  const char* name;
  bool companion;  // radprog-personality restore, else radprog after a corrupting flashing
  End end;
  std::int32_t rate;
};
void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::uint8_t> file_personality() {
  std::vector<std::uint8_t> bytes(6144);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

class RestoreBlockTest : public testing::TestWithParam<BlockCase> {
 protected:
  void SetUp() override {
    const char* give_up = getenv("RADPROG_GIVE_UP");
    if (give_up != nullptr) saved_give_up_ = give_up;
    if (GetParam().end == End::kGiveUp) {
      setenv("RADPROG_GIVE_UP", "1", 1);
    } else {
      unsetenv("RADPROG_GIVE_UP");
    }
  }
  void TearDown() override {
    if (saved_give_up_.empty()) {
      unsetenv("RADPROG_GIVE_UP");
    } else {
      setenv("RADPROG_GIVE_UP", saved_give_up_.c_str(), 1);
    }
  }

  sim::RadioSettings settings() const {
    sim::RadioSettings settings = sound_radio();
    if (!GetParam().companion) settings.corrupt_bytes_during_flash = 10;
    return settings;
  }

  sim::RunResult run(Rig& rig) const {
    const BlockCase& c = GetParam();
    const std::string rate = "/" + std::to_string(c.rate);
    if (c.companion) {
      const std::vector<std::uint8_t> bytes = file_personality();
      const std::string path =
          write_file("restore_block.bin", std::string(bytes.begin(), bytes.end()));
      return rig.run_personality({"restore", path, "-1", rate});
    }
    return rig.run({write_file("restore_block.hex", kFile), "-1", rate});
  }

  // What the restore writes: the file's bytes, or the copy taken before the flashing.
  std::vector<std::uint8_t> image(const Rig& rig) const {
    return GetParam().companion ? file_personality() : rig.radio().original_eeprom();
  }

 private:
  std::string saved_give_up_;
};

TEST_P(RestoreBlockTest, TheBlockOnItsWayLeavesWhole) {
  const BlockCase& c = GetParam();
  // A key or a signal a quarter of a block's time after the tenth block was queued.
  sim::Time at = sim::kNever;
  if (c.end == End::kKey || c.end == End::kSignal) {
    Rig reference(settings());
    run(reference);
    const auto& queued = reference.platform().queued();
    std::string bytes;
    for (const sim::LineByte& b : queued) bytes += static_cast<char>(b.byte);
    std::size_t block = bytes.find(kBlockStart);
    for (int i = 0; i < 9 && block != std::string::npos; ++i) {
      block = bytes.find(kBlockStart, block + 1);
    }
    ASSERT_NE(block, std::string::npos) << "the reference run sent no ten blocks";
    at = queued[block].time + kBlockBytes * 10 * sim::kUnitsPerSecond / c.rate / 4;
  }
  Rig rig(settings());
  if (c.end == End::kKey) rig.platform().press_key_at(at);
  if (c.end == End::kSignal) rig.platform().abort_at(at);
  sim::RunResult result = run(rig);
  ASSERT_FALSE(result.timed_out);
  rig.platform().advance_to(rig.platform().now() + sim::kUnitsPerSecond);  // the radio writes

  const std::string sent = rig.sent_bytes();
  const std::size_t last_block = sent.rfind(kBlockStart);
  ASSERT_NE(last_block, std::string::npos) << "no block was sent";
  const int blocks_sent = occurrences(sent, kBlockStart);
  EXPECT_LT(blocks_sent, 384) << "the restore was not cut short";
  // Whole, and nothing inside its bytes: after it, "G9" alone or nothing.
  const bool whole = sent.size() >= last_block + kBlockBytes;
  const std::string after_block = whole ? sent.substr(last_block + kBlockBytes) : "";
  EXPECT_TRUE(whole && (after_block.empty() || after_block == "G9"))
      << "the last block's bytes and what followed: "
      << testing::PrintToString(sent.substr(last_block));
  // Every block the radio took is whole and right, and the rest of the EEPROM untouched by
  // the restore.
  EXPECT_EQ(rig.radio().blocks_written(), blocks_sent);
  const std::vector<std::uint8_t> expected = image(rig);
  const std::vector<std::uint8_t>& eeprom = rig.radio().eeprom();
  ASSERT_EQ(eeprom.size(), expected.size());
  for (int block = 0; block < blocks_sent; ++block) {
    EXPECT_TRUE(std::equal(expected.begin() + block * 16, expected.begin() + block * 16 + 16,
                           eeprom.begin() + block * 16))
        << "block " << block << " was written wrong";
  }
  if (c.companion) {
    const std::vector<std::uint8_t>& before = rig.radio().original_eeprom();
    EXPECT_TRUE(std::equal(before.begin() + blocks_sent * 16, before.end(),
                           eeprom.begin() + blocks_sent * 16))
        << "bytes past the last block changed";
  }
  EXPECT_TRUE(rig.platform().rts() && rig.platform().dtr());
}

// A give-up needs a block that lasts longer than a second on the line: 150 bit/s, which
// radprog-personality takes (radprog's loader needs 365 bit/s or more, where a block never
// outlasts the second a give-up waits at least).
const BlockCase kBlockCases[] = {
    {"RadprogKey", false, End::kKey, 9600},       {"RadprogSignal", false, End::kSignal, 9600},
    {"CompanionKey", true, End::kKey, 9600},      {"CompanionSignal", true, End::kSignal, 9600},
    {"CompanionGiveUp", true, End::kGiveUp, 150}, {"CompanionKeyAt1200", true, End::kKey, 1200},
};

INSTANTIATE_TEST_SUITE_P(Ends, RestoreBlockTest, testing::ValuesIn(kBlockCases),
                         [](const testing::TestParamInfo<BlockCase>& info) {
                           return std::string(info.param.name);
                         });

// At radprog's lowest rate a block takes 575 ms on the line, longer than the pauses before
// the comparison that follows the restore: the last block still leaves whole before that
// comparison clears the buffers, and the radio ends restored (cut, it took the comparison's
// "GA" as the block's data and never answered).
TEST(RestoreBlockTest, TheLastBlockLeavesBeforeTheComparisonAtTheLowestRate) {
  sim::RadioSettings settings = sound_radio();
  settings.corrupt_bytes_during_flash = 10;
  Rig rig(settings);
  sim::RunResult result = rig.run({write_file("low_rate.hex", kFile), "-1", "/365"});
  ASSERT_FALSE(result.timed_out) << rig.console();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(rig.console().find("The eeprom has been restored\n"), std::string::npos)
      << rig.console();
  EXPECT_EQ(rig.radio().eeprom(), rig.radio().original_eeprom());
  EXPECT_EQ(rig.radio().blocks_written(), 384);
}

}  // namespace
}  // namespace scenario
