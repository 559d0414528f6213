// The loader link's two lowest operations on their own: link_poll takes what has arrived
// without waiting, link_exchange empties both buffers, sends, and takes timed replies.
#include "loader/link.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "run/run_context.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

// Sends "U" to the running firmware and waits until its ">" is in the receive buffer.
void receive_a_prompt() {
  com_send(this_run.port_index, 'U');
  wait_ticks(2);
}

TEST(LinkPollTest, CountZeroTakesNothingAndLeavesAZero) {
  Rig rig;
  std::uint8_t bytes[2] = {0xAA, 0xAA};
  std::int16_t result = -1;
  ASSERT_TRUE(rig.run_step([&] {
    receive_a_prompt();
    result = link_poll(bytes, 0);
  }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0xAA);
  EXPECT_EQ(rig.platform().receive_buffered(), 1u);
}

TEST(LinkPollTest, FewerBytesThanAskedAreTakenAndReportedAsEmpty) {
  Rig rig;
  std::uint8_t bytes[3] = {0xAA, 0xAA, 0xAA};
  std::int16_t result = -1;
  sim::Time before = 0;
  ASSERT_TRUE(rig.run_step([&] {
    receive_a_prompt();
    before = rig.platform().now();
    result = link_poll(bytes, 3);
  }));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(bytes[0], '>');
  EXPECT_EQ(rig.platform().receive_buffered(), 0u);
  // It never waits for the rest: at most the idle of one empty poll.
  EXPECT_LE(rig.platform().now(), before + sim::kTick);
}

TEST(LinkExchangeTest, SilenceGivesF8AfterFourTicksEvenWithAnEmptyText) {
  Rig rig;
  std::uint8_t reply = 0;
  std::int64_t start = 0;
  ASSERT_TRUE(rig.run_step([&] {
    receive_a_prompt();  // a ">" waits to be received...
    for (char c : std::string("GGGG")) com_send(this_run.port_index, c);  // ...and bytes to be sent
    start = rig.platform().tick();
    link_exchange("", &reply, 1);
  }));
  EXPECT_EQ(reply, 0xF8);
  EXPECT_EQ(rig.platform().tick() - start, 4);
  // Both buffers were emptied: only the byte already on the wire reached the radio.
  EXPECT_EQ(rig.sent_bytes(), "UG");
  EXPECT_EQ(rig.platform().receive_buffered(), 0u);
}

TEST(LinkExchangeTest, AByteThatCameAfterAnEarlierWaitIsNoReplyOfTheNext) {
  Rig rig;
  std::uint8_t first = 0, second = 0;
  ASSERT_TRUE(rig.run_step([&] {
    link_exchange("x", &first, 1);  // the firmware ignores "x"
    receive_a_prompt();             // a late byte now waits
    link_exchange("x", &second, 1);
  }));
  EXPECT_EQ(first, 0xF8);
  EXPECT_EQ(second, 0xF8);
  EXPECT_EQ(rig.platform().received().size(), 1u);
}

}  // namespace
}  // namespace scenario
