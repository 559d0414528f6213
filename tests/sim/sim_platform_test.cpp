// The simulated platform against a small scripted radio: line pacing, the buffers, the
// waits and polls in virtual time, keystrokes, the abort request, a vanishing device and the
// time limit; and run_program around the real program.
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <tuple>

#include "build_config.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"
#include "tests/support/processes.h"

namespace sim {
namespace {

// Records what reaches it; answers each byte with its successor when `echo` is on, and puts
// `timer_bytes` on the line at `timer`.
class FakeRadio : public Radio {
 public:
  struct Byte {
    std::uint8_t byte;
    Time time;
  };
  // Keeps the arrival time beside the value so tests can check line pacing as well as content. The
  // cast wraps the answer within a byte, so 0xFF is answered with 0x00.
  void on_byte(std::uint8_t byte, Time t) override {
    bytes.push_back({byte, t});
    if (echo) out.push_back(static_cast<std::uint8_t>(byte + 1));
  }
  void on_lines(bool rts, bool dtr, Time t) override { lines.emplace_back(rts, dtr, t); }
  void on_break(bool on, Time t) override { breaks.emplace_back(on, t); }
  void on_rate(std::int32_t r) override { rate = r; }
  Time next_event() const override { return timer; }
  // Fires at most once per schedule: the burst is appended behind any echo still queued and the
  // timer goes back to kNever, so a later call cannot put the same bytes out twice.
  void advance(Time t) override {
    if (timer <= t) {
      out.insert(out.end(), timer_bytes.begin(), timer_bytes.end());
      timer = kNever;
    }
  }
  // Hands over one byte per call, oldest first. On an empty queue it returns false and leaves
  // *byte untouched, so a caller must test the result before using the value.
  bool pop_output(std::uint8_t* byte) override {
    if (out.empty()) return false;
    *byte = out.front();
    out.pop_front();
    return true;
  }

  bool echo = false;
  Time timer = kNever;
  std::vector<std::uint8_t> timer_bytes;
  std::deque<std::uint8_t> out;
  std::vector<Byte> bytes;
  std::vector<std::tuple<bool, bool, Time>> lines;
  std::vector<std::pair<bool, Time>> breaks;
  std::int32_t rate = 0;
};

constexpr std::int16_t kPort = 0;

class SimPlatformTest : public ::testing::Test {
 protected:
  // The rate comes first here because tests vary it most easily, while com_open takes it after the
  // two buffer sizes. For example, open(9600, 8192, 4) asks for a transmit buffer of 4.
  std::int16_t open(std::int32_t rate = 9600, std::int16_t rx = 8192, std::int16_t tx = 256) {
    return platform.com_open(kPort, 3, rx, tx, rate, 0, 1, 8, 1, 1);
  }
  // The radio puts `bytes` on the line at `t`.
  void radio_says_at(Time t, std::vector<std::uint8_t> bytes) {
    // There is one timer and one byte list, so a second call before the first burst has started
    // replaces it. The time given is when the first byte starts; it lands one byte time later.
    radio.timer = t;
    radio.timer_bytes = std::move(bytes);
  }

  FakeRadio radio;
  // Holds on to the radio above, which must stay declared first so that it is built before the
  // platform and destroyed after it.
  SimPlatform platform{radio};
  // Holds for the default rate of open() alone; a test that opens at another rate must work out
  // its own byte time.
  const Time bt = byte_time(9600);
};

TEST_F(SimPlatformTest, OpenSetsTheRateAsADivisorGivesIt) {
  struct Case {
    std::int32_t asked;
    std::int32_t set;  // 0: refused
  };
  // The rate set is 115200 divided by a whole divisor, fraction dropped: 10000 gives 115200 /
  // 10000 = 11, and 115200 / 11 = 10472. The pairs 10 and 9, and 115200 and 115201, pin both ends
  // of the accepted range.
  for (Case c : {Case{9600, 9600}, Case{10000, 10472}, Case{115200, 115200}, Case{10, 10},
                 Case{96, 96}, Case{9, 0}, Case{115201, 0}, Case{0, 0}, Case{-9600, 0}}) {
    SCOPED_TRACE(c.asked);
    // A fresh pair for each case keeps the recorded bytes and line changes of one rate out of the
    // next.
    FakeRadio r;
    SimPlatform p(r);
    std::int16_t result = p.com_open(kPort, 3, 8192, 256, c.asked, 0, 1, 8, 1, 1);
    if (c.set == 0) {
      EXPECT_LT(result, 0);
      EXPECT_FALSE(p.port_open());
      // A refused rate must be caught before the radio sees any change on DTR or RTS.
      EXPECT_TRUE(r.lines.empty());
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(p.opened_rate(), c.set);
    EXPECT_EQ(r.rate, c.set);
    p.com_send(kPort, 'x');
    // The wait has to outlast the slowest case: at rate 10 a byte takes thirty times as long as at
    // 300, or about 1.19 million units, which is well within 200 ticks.
    p.wait_ticks(200, false);
    ASSERT_EQ(r.bytes.size(), 1u);
    EXPECT_EQ(r.bytes[0].time, byte_time(c.set));
  }
}

TEST_F(SimPlatformTest, OpenSetsDtrThenRtsAndRecordsEveryLineCall) {
  // An odd starting time shows that changes are stamped with the current virtual time; at time 0 a
  // missing stamp would go unnoticed.
  platform.advance_to(777);
  ASSERT_EQ(open(), 0);
  EXPECT_TRUE(platform.close_all_registered());
  ASSERT_EQ(platform.signals().size(), 2u);
  EXPECT_EQ(platform.signals()[0].signal, Signal::kDtr);
  EXPECT_EQ(platform.signals()[1].signal, Signal::kRts);
  EXPECT_EQ(platform.signals()[1].time, 777);
  ASSERT_EQ(radio.lines.size(), 2u);
  // The tuple is (rts, dtr, time), and each call reports both levels. After the first change DTR
  // alone is up; after the second both are, at the same instant.
  EXPECT_EQ(radio.lines[0], std::make_tuple(false, true, Time{777}));
  EXPECT_EQ(radio.lines[1], std::make_tuple(true, true, Time{777}));

  EXPECT_EQ(platform.com_set_rts(kPort, 0), 1);
  EXPECT_EQ(platform.com_set_rts(kPort, 0), 0);  // no change, still recorded
  EXPECT_EQ(platform.com_set_dtr(kPort, 0), 1);
  // Two changes from the open plus the three calls above, the repeated one included.
  EXPECT_EQ(platform.signals().size(), 5u);
  EXPECT_EQ(radio.lines.back(), std::make_tuple(false, false, Time{777}));

  EXPECT_EQ(platform.com_close(kPort), 0);
  EXPECT_FALSE(platform.port_open());
  EXPECT_EQ(platform.close_count(), 1);
  EXPECT_FALSE(platform.rts());  // the levels stay as the run left them
  // Still five, so the close itself reports no line change to the radio.
  EXPECT_EQ(radio.lines.size(), 5u);
}

TEST_F(SimPlatformTest, RefusedOpenLeavesThePortClosed) {
  platform.refuse_open(true);
  EXPECT_LT(open(), 0);
  EXPECT_FALSE(platform.port_open());
  EXPECT_EQ(platform.open_count(), 0);
  // A refused open registers nothing, so the close of all registered ports finds no work and
  // answers false.
  EXPECT_FALSE(platform.close_all_registered());
}

TEST_F(SimPlatformTest, BytesGoOutBackToBackAndCarryTheirTick) {
  ASSERT_EQ(open(300), 0);
  const Time slow = byte_time(300);  // 39773 units: the bytes straddle a tick boundary
  // The three sends take no virtual time: all are queued at 0, and each byte starts when the one
  // before it has left.
  for (std::uint8_t b : {1, 2, 3}) EXPECT_EQ(platform.com_send(kPort, b), 0);
  platform.wait_ticks(2, false);
  ASSERT_EQ(platform.sent().size(), 3u);
  ASSERT_EQ(radio.bytes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(platform.sent()[i].time, (i + 1) * slow);
    EXPECT_EQ(radio.bytes[i].time, (i + 1) * slow);
    EXPECT_EQ(radio.bytes[i].byte, i + 1);
  }
  // The bytes finish at 39773, 79546 and 119319 units. The first falls before the first tick
  // boundary, the other two between the first and the second.
  EXPECT_EQ(platform.sent()[0].tick, 0);
  EXPECT_EQ(platform.sent()[1].tick, 1);
  EXPECT_EQ(platform.sent()[2].tick, 1);
}

TEST_F(SimPlatformTest, AReplyLandsOneByteTimeAfterItStarts) {
  ASSERT_EQ(open(), 0);
  radio.echo = true;
  platform.com_send(kPort, 'a');
  // The untimed receive returns at once without moving time, which is why the reply below still
  // lands at exactly two byte times: one for 'a' to go out, one for 'b' to come back.
  EXPECT_EQ(platform.com_receive(kPort), COM_NO_DATA);
  EXPECT_EQ(platform.com_receive_timed(kPort, 5, false), 'b');
  EXPECT_EQ(platform.now(), 2 * bt);
  ASSERT_EQ(platform.received().size(), 1u);
  EXPECT_EQ(platform.received()[0].time, 2 * bt);
}

TEST_F(SimPlatformTest, ReceiveTimedGivesUpAtTheTicksThTickBoundary) {
  struct Case {
    Time start;
    std::int16_t ticks;
    Time end;
  };
  // Ticks count boundaries crossed, not full tick lengths. From kTick / 2, four ticks end at 4 *
  // kTick after three and a half; from kTick - 1 the first tick lasts one unit. Starting exactly
  // on a boundary costs a full tick.
  for (Case c : {Case{0, 1, kTick}, Case{kTick / 2, 4, 4 * kTick}, Case{kTick - 1, 36, 36 * kTick},
                 Case{kTick, 1, 2 * kTick}}) {
    SCOPED_TRACE(c.start);
    FakeRadio r;
    SimPlatform p(r);
    ASSERT_EQ(p.com_open(kPort, 3, 8192, 256, 9600, 0, 1, 8, 1, 1), 0);
    p.advance_to(c.start);
    EXPECT_EQ(p.com_receive_timed(kPort, c.ticks, false), COM_NO_DATA);
    EXPECT_EQ(p.now(), c.end);
  }
}

TEST_F(SimPlatformTest, ReceiveTimedReturnsAsSoonAsAByteLands) {
  ASSERT_EQ(open(), 0);
  radio_says_at(3 * kTick + 100, {0xF8});
  // Bytes with the top bit set come back as positive values, 0xF8 as 248, so they cannot be
  // mistaken for a negative result.
  EXPECT_EQ(platform.com_receive_timed(kPort, 36, false), 0xF8);
  EXPECT_EQ(platform.now(), 3 * kTick + 100 + bt);
}

TEST_F(SimPlatformTest, RxEmptyIdlesToTheNextEvent) {
  ASSERT_EQ(open(), 0);
  // Each poll of an empty buffer moves time to the next event and no further, so a program's
  // polling loop makes progress without spinning at one instant.
  EXPECT_EQ(platform.com_rx_empty(kPort), 1);
  EXPECT_EQ(platform.now(), kTick);  // nothing else: the tick boundary

  platform.press_key_at(kTick + 500);
  EXPECT_EQ(platform.com_rx_empty(kPort), 1);
  EXPECT_EQ(platform.now(), kTick + 500);
  EXPECT_EQ(platform.com_rx_empty(kPort), 1);  // a waiting keystroke: no idling
  EXPECT_EQ(platform.now(), kTick + 500);
  // Takes the keystroke out of the way; while it waits, polls do not idle and the steps below
  // would stay at kTick + 500.
  platform.key_read();

  radio_says_at(kTick + 1000, {7});
  // The start of a byte and its landing are two events, so two polls are needed, and the first
  // still reports an empty buffer.
  EXPECT_EQ(platform.com_rx_empty(kPort), 1);  // the radio starts its byte
  EXPECT_EQ(platform.now(), kTick + 1000);
  EXPECT_EQ(platform.com_rx_empty(kPort), 0);  // and it lands
  EXPECT_EQ(platform.now(), kTick + 1000 + bt);
  // With data waiting the answer comes at once and time stands still.
  EXPECT_EQ(platform.com_rx_empty(kPort), 0);
  EXPECT_EQ(platform.now(), kTick + 1000 + bt);
}

TEST_F(SimPlatformTest, TransmitBufferHoldsItsSizeBehindTheByteOnTheWire) {
  ASSERT_EQ(open(9600, 8192, 4), 0);
  std::vector<std::int16_t> results;
  // All six sends happen at time 0. Byte 0 goes straight to the wire, bytes 1 to 4 fill the buffer
  // of four, and byte 5 is refused and dropped.
  for (std::uint8_t b = 0; b < 6; ++b) results.push_back(platform.com_send(kPort, b));
  EXPECT_EQ(results, (std::vector<std::int16_t>{0, 0, 0, 0, 0, COM_TX_FULL}));
  int polls = 0;
  while (platform.com_tx_empty(kPort) == 0) ++polls;
  // Each poll idles until a byte leaves and the next one moves to the wire. The buffer holds 3, 2
  // and 1 after the first three polls; the fourth finds it empty at 4 * bt while byte 4 is still
  // going out.
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(platform.now(), 4 * bt);  // the last byte is still leaving
  platform.wait_ticks(1, false);
  ASSERT_EQ(radio.bytes.size(), 5u);
  EXPECT_EQ(radio.bytes[4].byte, 4);
}

TEST_F(SimPlatformTest, ClearEmptiesTheBuffersButNotTheLine) {
  struct Case {
    std::int16_t which;
    std::size_t sent;    // of "abc", queued with 'a' already on the wire
    bool received_kept;  // the byte that had landed
  };
  // The selector works as two bits: 1 empties the receive buffer, 2 the transmit buffer, 3 both.
  // 'a' goes out in every case because it has already left the buffer for the wire.
  for (Case c : {Case{1, 3, false}, Case{2, 1, true}, Case{3, 1, false}}) {
    SCOPED_TRACE(c.which);
    FakeRadio r;
    SimPlatform p(r);
    ASSERT_EQ(p.com_open(kPort, 3, 8192, 256, 9600, 0, 1, 8, 1, 1), 0);
    r.timer = 10;
    r.timer_bytes = {0x41};
    p.advance_to(10 + bt);  // the radio's byte has landed
    ASSERT_EQ(p.receive_buffered(), 1u);
    for (char ch : std::string("abc")) p.com_send(kPort, static_cast<std::uint8_t>(ch));
    EXPECT_EQ(p.com_clear(kPort, c.which), 0);
    EXPECT_EQ(p.receive_buffered(), c.received_kept ? 1u : 0u);
    // Scheduled after the clear, so this byte shows that clearing discards what has landed and
    // does not shut off later reception.
    r.timer = p.now() + 5;
    r.timer_bytes = {0x42};
    p.wait_ticks(1, false);
    EXPECT_EQ(r.bytes.size(), c.sent);
    EXPECT_EQ(r.bytes[0].byte, 'a');
    // What arrives after the clear is kept.
    if (c.received_kept) {
      EXPECT_EQ(p.com_receive(kPort), 0x41);
    }
    EXPECT_EQ(p.com_receive(kPort), 0x42);
  }
}

TEST_F(SimPlatformTest, AFullReceiveBufferHoldsTheLineAndLosesNothing) {
  ASSERT_EQ(open(9600, 4, 256), 0);
  radio_says_at(0, {1, 2, 3, 4, 5, 6});
  // Two ticks are far more than six byte times at 9600, so it is the full buffer of four that
  // stops the fifth byte, not a lack of time.
  platform.wait_ticks(2, false);
  EXPECT_EQ(platform.receive_buffered(), 4u);
  EXPECT_EQ(platform.received().size(), 4u);
  Time before = platform.now();
  // Taking one byte frees a slot and the held byte fills it within the same call, without time
  // moving.
  EXPECT_EQ(platform.com_receive(kPort), 1);
  ASSERT_EQ(platform.received().size(), 5u);
  EXPECT_EQ(platform.received()[4].time, before);  // the waiting byte lands when room is made
  std::vector<int> rest;
  // The timed form gives a byte that is still on its way up to two tick boundaries to land.
  for (int i = 0; i < 5; ++i) rest.push_back(platform.com_receive_timed(kPort, 2, false));
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST_F(SimPlatformTest, BreakIsRecordedAndHeldToTheTickBoundary) {
  ASSERT_EQ(open(), 0);
  platform.advance_to(100);
  EXPECT_EQ(platform.com_break(kPort, 25, false), 0);
  // Started at 100, the break ends on the 25th boundary and so lasts 100 units less than 25 full
  // ticks.
  EXPECT_EQ(platform.now(), 25 * kTick);
  // The open recorded the first two signals, so the break's pair sits at indexes 2 and 3.
  ASSERT_EQ(platform.signals().size(), 4u);
  const SignalChange& on = platform.signals()[2];
  const SignalChange& off = platform.signals()[3];
  EXPECT_EQ(on.signal, Signal::kBreak);
  EXPECT_TRUE(on.level);
  EXPECT_EQ(on.time, 100);
  EXPECT_EQ(off.signal, Signal::kBreak);
  EXPECT_FALSE(off.level);
  EXPECT_EQ(off.tick, 25);
  EXPECT_EQ(radio.breaks, (std::vector<std::pair<bool, Time>>{{true, 100}, {false, 25 * kTick}}));
}

TEST_F(SimPlatformTest, WaitTicksEndsAtTheNthBoundary) {
  // No port is opened here: the waits depend on the clock alone. One unit past the first boundary,
  // a wait of one tick ends at the second, and 36 more reach tick 38.
  platform.advance_to(kTick + 1);
  platform.wait_ticks(1, false);
  EXPECT_EQ(platform.now(), 2 * kTick);
  platform.wait_ticks(36, false);
  EXPECT_EQ(platform.tick(), 38);
}

TEST_F(SimPlatformTest, ScriptedKeystrokesFallDueInOrder) {
  // Scripted out of order on purpose: 'b', due at 500, has to be read before 'a', due at 1000, and
  // at 600 the later one does not yet count as waiting.
  platform.press_key_at(1000, 'a');
  platform.press_key_at(500, 'b');
  EXPECT_EQ(platform.key_pressed(), 0);
  EXPECT_EQ(platform.now(), 0);  // a keyboard test never moves time
  platform.advance_to(600);
  EXPECT_EQ(platform.keystrokes_waiting(), 1);
  EXPECT_EQ(platform.key_pressed(), 1);
  EXPECT_EQ(platform.key_read(), 'b');
  EXPECT_EQ(platform.key_pressed(), 0);
  platform.advance_to(1000);
  EXPECT_EQ(platform.key_read(), 'a');
  EXPECT_EQ(platform.keystrokes_taken(), 2);
  EXPECT_EQ(platform.key_pressed(), 0);
}

// The abort request's rule, which the free platform functions carry out for every platform.
TEST_F(SimPlatformTest, AnAbortRequestWaitsAgainAfterEveryOtherOperation) {
  // The unqualified calls in this test go through the installed platform; the ones made on the
  // object bypass that layer and its rule about the abort request.
  platform_install(&platform);
  ASSERT_EQ(com_open(0, 3, 8192, 256, 9600, 0, 1, 8, 1, 1), 0);
  platform.abort_at(2000);
  platform.press_key_at(2000, 'k');
  EXPECT_EQ(key_pressed(), 0);
  EXPECT_EQ(key_abort_requested(), 0);
  platform.advance_to(2000);
  EXPECT_EQ(key_abort_requested(), 1);
  // The keystroke and the abort request count as one each. Asking whether an abort was requested,
  // just above, does not take it.
  EXPECT_EQ(key_waiting(), 2);
  EXPECT_EQ(key_read(), 'k');  // real keystrokes first
  EXPECT_EQ(key_pressed(), 1);
  EXPECT_EQ(key_read(), KEY_ABORT_REQUEST);
  // Taken: a loop that takes every waiting keystroke ends...
  EXPECT_EQ(key_pressed(), 0);
  EXPECT_EQ(key_waiting(), 0);
  // ...and the next serial, clock or console operation makes it wait again.
  com_rx_empty(0);
  EXPECT_EQ(key_pressed(), 1);
  EXPECT_EQ(key_read(), KEY_ABORT_REQUEST);
  console_write("x", 1);
  EXPECT_EQ(key_pressed(), 1);
  EXPECT_EQ(key_read(), KEY_ABORT_REQUEST);
  note_printf("n");
  EXPECT_EQ(key_pressed(), 1);
  EXPECT_EQ(key_read(), KEY_ABORT_REQUEST);
  wait_ticks(1);
  EXPECT_EQ(key_pressed(), 1);
  EXPECT_EQ(key_abort_requested(), 1);  // it stays raised
  // With the abort request raised no read waits: a second one right after taking it
  // answers 0 at once, and a real keystroke still comes first.
  EXPECT_EQ(key_read(), KEY_ABORT_REQUEST);
  platform.press_key_at(platform.now() + 100, 'z');
  EXPECT_EQ(key_read(), 0);
  // Time has moved from 2000 to the first boundary, which the one-tick wait accounts for. Neither
  // the earlier receive poll nor the read that answered 0 advanced it.
  EXPECT_EQ(platform.now(), kTick);
  platform.advance_to(kTick + 100);
  EXPECT_EQ(key_read(), 'z');
  EXPECT_EQ(platform.keystrokes_taken(), 2);  // the real ones
}

TEST_F(SimPlatformTest, AKeyReadWaitsForTheNextKeystrokeOrTheAbortRequest) {
  platform_install(&platform);
  platform.press_key_at(500, 'a');
  platform.abort_at(900);
  // With nothing waiting yet, the read itself moves time to the next keystroke, and in the second
  // read to the abort request.
  EXPECT_EQ(key_read(), 'a');
  EXPECT_EQ(platform.now(), 500);
  EXPECT_EQ(key_read(), KEY_ABORT_REQUEST);
  EXPECT_EQ(platform.now(), 900);
}

TEST_F(SimPlatformTest, NotesGoToStandardErrorWithThePrefixAndALineEnd) {
  platform_install(&platform);
  note_printf("port %s lost", "sim:COM1");
  std::string long_text(600, 'x');
  note_printf("%s", long_text.c_str());
  EXPECT_EQ(platform.console(), "");
  // The first note ends at the first newline, so the rest is the second note, prefix and line end
  // included.
  std::string second = platform.notes().substr(platform.notes().find('\n') + 1);
  EXPECT_EQ(platform.notes().substr(0, 28), "radprog: port sim:COM1 lost\n");
  // The limit covers the whole line: prefix, text and newline together come to CONSOLE_LINE_SIZE,
  // so the 600 characters are cut to what is left.
  EXPECT_EQ(second.size(), CONSOLE_LINE_SIZE);  // cut, the line end kept
  EXPECT_EQ(second.substr(0, 10), "radprog: x");
  EXPECT_EQ(second.back(), '\n');
}

TEST_F(SimPlatformTest, AVanishedDeviceCutsTheLine) {
  ASSERT_EQ(platform.com_open(1, 3, 8192, 256, 9600, 0, 1, 8, 1, 1), 0);
  radio.echo = true;
  platform.vanish_at(5000);
  platform.wait_ticks(1, false);
  const std::string lost =
      "radprog: serial device sim:COM2 lost (Input/output error): ending the run\n";
  EXPECT_EQ(platform.notes(), lost);
  EXPECT_EQ(platform.console(), "");
  EXPECT_EQ(platform.key_abort_requested(), 1);
  EXPECT_EQ(platform.key_pressed(), 0);  // the abort request is no real keystroke
  platform.com_send(1, 'a');
  platform.com_set_rts(1, 0);
  platform.com_break(1, 1, false);
  EXPECT_EQ(platform.com_receive_timed(1, 2, false), COM_NO_DATA);
  EXPECT_TRUE(radio.bytes.empty());
  EXPECT_EQ(radio.lines.size(), 2u);  // only those of the open
  EXPECT_TRUE(radio.breaks.empty());
  EXPECT_EQ(platform.com_close(1), 0);
  EXPECT_FALSE(platform.port_open());
  platform.wait_ticks(1, false);
  EXPECT_EQ(platform.notes(), lost);  // written once
}

TEST_F(SimPlatformTest, TheCloseLetsTheQueuedBytesLeaveInVirtualTime) {
  ASSERT_EQ(open(), 0);
  for (std::uint8_t b = 0; b < 21; ++b) platform.com_send(kPort, b);
  // Queuing takes no time, so all 21 bytes share this instant. The log of queued bytes keeps it,
  // while the radio records when each one finished.
  Time queued_at = platform.now();
  EXPECT_EQ(platform.com_close(kPort), 0);
  ASSERT_EQ(radio.bytes.size(), 21u);
  EXPECT_EQ(radio.bytes.back().time, queued_at + 21 * bt);
  // The close returns once the last byte has left, 21 byte times later, and not at a tick
  // boundary.
  EXPECT_EQ(platform.now(), queued_at + 21 * bt);
  EXPECT_EQ(platform.queued().size(), 21u);
  EXPECT_EQ(platform.queued().back().time, queued_at);
}

TEST_F(SimPlatformTest, AfterTheDeviceVanishedTheCloseSendsNothing) {
  ASSERT_EQ(open(), 0);
  // Half a byte time in, 'the first byte' is still on the wire; it is lost too, so the radio
  // records nothing at all.
  platform.vanish_at(bt / 2);
  for (std::uint8_t b = 0; b < 21; ++b) platform.com_send(kPort, b);
  platform.wait_ticks(1, false);
  Time before_close = platform.now();
  EXPECT_EQ(platform.com_close(kPort), 0);
  EXPECT_TRUE(radio.bytes.empty());
  // With the line gone there is nothing to drain, so the close must not spend virtual time on the
  // queue.
  EXPECT_EQ(platform.now(), before_close);
}

TEST_F(SimPlatformTest, ASignalIsNamedOnceWhenItFallsDue) {
  platform_install(&platform);
  // The text names the cause and becomes the middle of the note. The waits below stop at ticks 2,
  // 4 and 6: before the request, just after it, and once more to show that the note is not
  // repeated.
  platform.abort_at(3 * kTick, "SIGUSR1 from process 4242");
  platform.wait_ticks(2, false);
  EXPECT_EQ(platform.notes(), "");
  EXPECT_EQ(key_abort_requested(), 0);
  platform.wait_ticks(2, false);
  EXPECT_EQ(key_abort_requested(), 1);
  platform.wait_ticks(2, false);
  EXPECT_EQ(platform.notes(), "radprog: SIGUSR1 from process 4242: ending the run\n");
  EXPECT_EQ(platform.console(), "");
}

TEST_F(SimPlatformTest, AKeystrokeStreamAlwaysHasMoreWaiting) {
  platform_install(&platform);
  platform.press_key_at(0, 'a');
  platform.stream_keys_from(2 * kTick);
  EXPECT_EQ(key_waiting(), 1);
  EXPECT_EQ(key_read(), 'a');
  EXPECT_EQ(key_waiting(), 0);
  EXPECT_EQ(key_read(), 'y');  // waits for the stream
  EXPECT_EQ(platform.now(), 2 * kTick);
  // An endless stream has no real count, so a fixed figure stands for it and reading ten
  // keystrokes does not lower it.
  EXPECT_EQ(key_waiting(), kStreamWaiting);
  for (int i = 0; i < 10; ++i) key_read();
  EXPECT_EQ(key_waiting(), kStreamWaiting);
  // The log holds the scripted 'a' and leaves out the stream's keystrokes, however many were read.
  EXPECT_EQ(platform.keystroke_log().size(), 1u);
  EXPECT_EQ(platform.keystroke_log()[0].pressed, 0);
  EXPECT_EQ(platform.keystroke_log()[0].taken, 0);
  // A loop that never stops taking them has hung.
  EXPECT_THROW(
      {
        for (;;) key_read();
      },
      ProgramExit);
  EXPECT_EQ(platform.keystrokes_taken(), kStreamLimit + 1);
}

TEST_F(SimPlatformTest, TheTimeLimitStopsTheRunThere) {
  ASSERT_EQ(open(), 0);
  // The limit is a point in virtual time, not a span from this call: after the five-tick wait,
  // five ticks remain.
  platform.set_time_limit(10 * kTick);
  platform.wait_ticks(5, false);
  try {
    // The empty body is enough because each poll idles to the next tick boundary, until the one at
    // the limit throws.
    while (platform.com_rx_empty(kPort)) {
    }
    ADD_FAILURE() << "no time-out";
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.code, kTimedOut);
  }
  EXPECT_EQ(platform.now(), 10 * kTick);
  EXPECT_THROW(platform.key_read(), ProgramExit);  // no keystroke will ever come
}

// run_program around the real program.
class RunProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hex_path = test_support::scratch_path("sim_platform_test.hex");
    // One record puts 01 02 03 at address 0x0100, then the end record follows. The bytes before
    // the checksum add up to 0x0A, and F6 brings the sum to 0x100. The temporary stream closes at
    // the end of the statement, so the file is complete before the program reads it.
    std::ofstream(hex_path) << ":03010000010203F6\n:00000001FF\n";
  }
  void TearDown() override { std::remove(hex_path.c_str()); }

  std::string hex_path;
};

TEST_F(RunProgramTest, WithoutArgumentsTheProgramEndsWithTheUsage) {
  FakeRadio radio;
  SimPlatform platform(radio);
  RunResult result = run_program(platform, {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(result.timed_out);
  EXPECT_NE(platform.console().find("usage : radprog file"), std::string::npos);
  EXPECT_EQ(platform.open_count(), 0);
}

TEST_F(RunProgramTest, AWholeRunProgramsTheRadio) {
  RadioSettings settings;
  const char* code = std::getenv("RADPROG_ACCESS_CODE");  // what the program will use
  // The model must expect the same code the program sends, so the environment variable takes
  // precedence and the built-in code is the fallback. An empty variable still counts as set.
  settings.access_code = code != nullptr ? code : RADPROG_BUILD_ACCESS_CODE;
  settings.corrupt_bytes_during_flash = 3;
  RadioModel radio(settings);
  SimPlatform platform(radio);
  RunResult result = run_program(platform, {hex_path});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.hex_file_open_at_exit);
  EXPECT_EQ(radio.flash()[0x100], 1);
  EXPECT_EQ(radio.flash()[0x102], 3);
  // The first address past the three data bytes stays at 0xFF, so programming did not spill beyond
  // the file's contents.
  EXPECT_EQ(radio.flash()[0x103], 0xFF);
  EXPECT_EQ(radio.eeprom(), radio.original_eeprom());
  EXPECT_EQ(radio.restores_started(), 1);
  EXPECT_EQ(radio.shutdown_commands(), 1);
  EXPECT_FALSE(platform.port_open());
  EXPECT_EQ(platform.close_count(), 1);
  const std::string closing = "Closing down port COM1\n";
  // Without enough text the subtraction below would wrap around and substr would throw, so a short
  // console stops the test here.
  ASSERT_GE(platform.console().size(), closing.size());
  EXPECT_EQ(platform.console().substr(platform.console().size() - closing.size()), closing);
}

TEST_F(RunProgramTest, AHungRunIsStoppedAndTheProcessEndStillCloses) {
  RadioSettings settings;
  settings.wake = WakeBehaviour::kNever;
  RadioModel radio(settings);
  SimPlatform platform(radio);
  // Sixty seconds of virtual time. The radio never wakes, so this limit is what ends the run.
  platform.set_time_limit(60 * kUnitsPerSecond);
  RunResult result = run_program(platform, {hex_path});
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, kTimedOut);
  EXPECT_TRUE(result.hex_file_checked);
  EXPECT_FALSE(result.hex_file_open_at_exit);  // closed once it was checked
  EXPECT_EQ(platform.now(), 60 * kUnitsPerSecond);
  EXPECT_FALSE(platform.port_open());  // by the exit-time close
  // The radio never woke, so the exit-time close shuts the port without a shutdown command having
  // reached it.
  EXPECT_EQ(radio.shutdown_commands(), 0);
}

}  // namespace
}  // namespace sim
