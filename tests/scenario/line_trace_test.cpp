// The line trace: the hiding of the access code as bytes are queued and leave in groups,
// and the simulated platform's trace of a whole run in the POSIX platform's format.
#include "platform/line_trace.h"

#include <gtest/gtest.h>

#include <sstream>

#include "build_config.h"
#include "tests/scenario/rig.h"
#include "tests/support/trace_line.h"

namespace scenario {
namespace {

const std::string kFile = ":03010000010203F6\r\n:00000001FF\r\n";

// Queues `queued` (a '|' drops what is queued but has not left), lets the bytes leave in
// groups of the given sizes, and gives the mask as a string: '*' hidden, '.' shown.
std::string mask_of(const std::string& hidden, const std::string& queued,
                    const std::vector<std::size_t>& groups) {
  TraceMask mask;
  trace_mask_set(mask, reinterpret_cast<const std::uint8_t*>(hidden.data()), hidden.size());
  std::string shown;
  std::size_t group = 0;
  std::size_t queued_bytes = 0;
  auto leave = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) shown += trace_mask_take(mask) ? '*' : '.';
  };
  for (char c : queued) {
    if (c == '|') {
      // What left so far leaves in the groups due; the rest is dropped.
      while (group < groups.size() && shown.size() + groups[group] <= queued_bytes) {
        leave(groups[group++]);
      }
      trace_mask_drop(mask);
      queued_bytes = shown.size();
      continue;
    }
    trace_mask_queue(mask, static_cast<std::uint8_t>(c));
    ++queued_bytes;
  }
  while (group < groups.size()) leave(groups[group++]);
  return shown;
}

TEST(LineTraceTest, TheHiddenBytesAreMaskedWhereverTheyLeave) {
  struct Case {
    const char* name;
    std::string queued;
    std::vector<std::size_t> groups;
    std::string expected;
  } cases[] = {
      {"alone", "Q7pX3", {5}, "*****"},
      {"amid a record", "abQ7pX3cd", {9}, "..*****.."},
      {"split over two writes", "abQ7pX3cd", {4, 5}, "..*****.."},
      {"one byte a write", "Q7pX3", {1, 1, 1, 1, 1}, "*****"},
      {"twice", "Q7pX3Q7pX3", {3, 7}, "**********"},
      {"a prefix only", "Q7pXQ7pX3", {9}, "....*****"},
      {"a prefix, then the rest after a drop", "abQ7p|X3", {2, 2}, "...."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_of("Q7pX3", c.queued, c.groups), c.expected) << c.name;
  }
}

TEST(LineTraceTest, LinesCarryTimeTicksAndTheVppStateTheLinesGive) {
  char line[TRACE_LINE_SIZE];
  std::size_t length =
      trace_format_line_change(line, sizeof line, 109850000, 2, "DTR", false, false, false);
  EXPECT_EQ(std::string(line, length),
            "      109.850 ms      2 ticks  DTR off -> Vpp on (RTS off, DTR off)\n");
  const std::uint8_t bytes[] = {'G', 'E', 0x00};
  const bool hidden[] = {false, true, false};
  length = trace_format_bytes(line, sizeof line, 1000, 0, true, bytes, hidden, 3);
  EXPECT_EQ(std::string(line, length),
            "        0.001 ms      0 ticks  -> 47 ** 00                |G*.|\n");
}

TEST(LineTraceTest, TheSimulatedRunsTraceShowsTheExchangeWithTheAccessCodeMasked) {
  Rig rig;
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const std::string code = RADPROG_BUILD_ACCESS_CODE;
  ASSERT_EQ(rig.platform().hidden(), code) << "the program named another code to hide";
  ASSERT_NE(rig.sent_bytes().find(code), std::string::npos) << "the code was never sent";
  const std::string trace = rig.platform().trace();
  std::istringstream lines(trace);
  int masked_lines = 0;
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(test_support::is_trace_line(line)) << line;
    if (line.find("-> ** ** ** ** **") != std::string::npos) ++masked_lines;
    std::string kind = line.substr(line.find("ticks  ") + 7, 4);
    if (kind == "RTS " || kind == "DTR " || kind == "OPEN" || kind == "CLOS") kinds.push_back(line);
  }
  EXPECT_EQ(masked_lines, 1);
  EXPECT_EQ(trace.find(code), std::string::npos);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02X %02X %02X", code[0], code[1], code[2]);
  EXPECT_EQ(trace.find(hex), std::string::npos) << "the code's start shows in hex";
  // The open, Vpp on (RTS then DTR off), Vpp off, the shutdown's RTS and DTR, the close.
  ASSERT_EQ(kinds.size(), 10u);
  EXPECT_NE(kinds[0].find("OPEN COM1 sim at 9600 bit/s"), std::string::npos);
  EXPECT_NE(kinds[2].find("RTS on  -> Vpp off (RTS on, DTR on)"), std::string::npos);
  EXPECT_NE(kinds[4].find("DTR off -> Vpp on (RTS off, DTR off)"), std::string::npos);
  EXPECT_NE(kinds[6].find("DTR on  -> Vpp off (RTS on, DTR on)"), std::string::npos);
  EXPECT_NE(kinds[9].find("CLOSE COM1"), std::string::npos);
}

TEST(LineTraceTest, KeystrokesAndTheAbortRequestAreTraced) {
  const sim::Time erase = time_of_first_send(sound_radio(), kFile, std::string(1, '\x01'));
  Rig keyed;
  keyed.platform().press_key_at(erase + sim::kTick, 'q');
  keyed.run_with_file(kFile);
  EXPECT_NE(keyed.platform().trace().find("KEY 71 |q|"), std::string::npos);
  Rig aborted;
  aborted.platform().abort_at(erase + sim::kTick);
  aborted.run_with_file(kFile);
  EXPECT_NE(aborted.platform().trace().find("ABORT requested"), std::string::npos);
}

}  // namespace
}  // namespace scenario
