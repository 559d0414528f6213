// The POSIX platform in real time: tick boundaries, time-outs, the early return when a byte
// arrives, and polling loops that sleep instead of spinning. Each wait is judged by what it
// asked the kernel (poll_recorder.h) and by the clock it read: until which instant it slept,
// whether it slept again once its boundary or its byte had come, and that it never returned
// early. How soon the scheduler woke it is not measured, so a busy machine changes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/tick_clock.h"
#include "tests/posix/poll_recorder.h"
#include "tests/posix/posix_test_support.h"

namespace {

using poll_recorder::Sleep;

// The longest a ppoll may run past its timeout: the kernel's slack, 0.5% of it for a
// process of lowered priority. A long sleep must stop short by at least this much.
constexpr std::int64_t kSlackDivisor = 200;
constexpr std::int64_t kLongSleepNanoseconds = 60000000;
// How long a test waits for a byte that another thread writes 20 ms after the wait began:
// long enough for a busy machine to run that thread.
constexpr std::int16_t kByteWaitTicks = 180;

std::int64_t now() { return posix_detail::clock_now(); }

std::string describe(const std::vector<Sleep>& sleeps, std::int64_t deadline) {
  std::ostringstream text;
  for (const Sleep& sleep : sleeps) {
    text << "\n  began " << (sleep.began - deadline) / 1e6 << " ms, asked " << sleep.asked / 1e6
         << " ms, ended " << (sleep.ended - deadline) / 1e6 << " ms"
         << (sleep.port_readable ? ", port readable" : "");
  }
  return text.str() + "\n  (times from the boundary)";
}

// A wait's sleeps judged against the boundary it must end at: it never asks to sleep past
// `deadline` (a long sleep stops short of it by more than the kernel's slack), sleeps no
// more once a sleep has ended at or after it, and returns no earlier than it. `start` is a
// clock reading taken before the wait began, `returned` one taken after it returned.
void ExpectEndsAtBoundary(const std::vector<Sleep>& sleeps, std::int64_t start,
                          std::int64_t deadline, std::int64_t returned, const std::string& what) {
  ASSERT_FALSE(sleeps.empty()) << what << ": never slept";
  std::int64_t before = start;  // no later than the clock reading the call was computed from
  for (const Sleep& sleep : sleeps) {
    EXPECT_LT(before, deadline) << what << ": called again after its boundary had come"
                                << describe(sleeps, deadline);
    EXPECT_LE(before + sleep.asked, deadline)
        << what << ": asked to sleep past its boundary" << describe(sleeps, deadline);
    if (sleep.asked > kLongSleepNanoseconds) {
      EXPECT_LE(before + sleep.asked + sleep.asked / kSlackDivisor, deadline)
          << what << ": a long sleep that the kernel's slack carries past the boundary"
          << describe(sleeps, deadline);
    }
    before = sleep.ended;
  }
  EXPECT_GE(returned, deadline) << what << ": returned before its boundary"
                                << describe(sleeps, deadline);
}

class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_posix_platform();
    setenv("RADPROG_COM1", pty_.slave_path().c_str(), 1);
    ASSERT_EQ(0, com_open(0, 3, 8192, 256, 9600, 0, 1, 8, 1, 1));
    port_fd_ = poll_recorder::descriptor_of(pty_.slave_path().c_str());
    ASSERT_GE(port_fd_, 0) << "the port's descriptor";
  }
  void TearDown() override {
    poll_recorder::stop();
    com_close_all();
    unsetenv("RADPROG_COM1");
  }

  // The master writes `bytes` after `delay_ms`, from another thread, and notes when.
  std::thread write_later(int delay_ms, std::string bytes) {
    return std::thread([this, delay_ms, bytes] {
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      pty_.write(bytes);
      written_at_ = now();
    });
  }

  // Runs `wait`, a wait of `ticks` tick boundaries, `phase_ms` after a boundary, and judges
  // its sleeps. Should a boundary pass between the test's clock reading and the moment the
  // wait computes its own (a busy machine), the wait's boundary is not known and the case
  // is run again.
  void ExpectWaitEndsAtBoundary(const std::function<void()>& wait, std::int16_t ticks, int phase_ms,
                                const std::string& what) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      wait_ticks(1);
      usleep(static_cast<useconds_t>(phase_ms) * 1000);
      poll_recorder::start(port_fd_);
      std::int64_t start = now();
      wait();
      std::int64_t returned = now();
      std::vector<Sleep> sleeps = poll_recorder::stop();
      ASSERT_FALSE(sleeps.empty()) << what << ": never slept";
      // Each wait computes its boundary before its first sleep that asks for time (a
      // receive wait and a break after a first poll that asks for none).
      std::int64_t computed_by = sleeps.back().began;
      for (const Sleep& sleep : sleeps) {
        if (sleep.asked > 0) {
          computed_by = sleep.began;
          break;
        }
      }
      if (posix_detail::tick_at(start) != posix_detail::tick_at(computed_by)) {
        std::cout << what << ": a boundary passed as the wait began; run again\n";
        continue;
      }
      ExpectEndsAtBoundary(sleeps, start, posix_detail::nth_boundary_after(start, ticks), returned,
                           what);
      return;
    }
    ADD_FAILURE() << what << ": a boundary passed as the wait began, ten times";
  }

  PseudoTerminal pty_;
  int port_fd_ = -1;
  std::atomic<std::int64_t> written_at_{0};
};

// A wait of the platform with its number of ticks.
struct WaitCase {
  const char* name;
  void (*run)(std::int16_t ticks);
};
void PrintTo(const WaitCase& wait, std::ostream* out) { *out << wait.name; }

class WaitTest : public TimingTest, public ::testing::WithParamInterface<WaitCase> {};

// Each wait ends at the n-th tick boundary from its start, begun at several points in a
// tick: boundaries count, not durations (two ticks begun 20 ms into a tick end 20 ms short
// of two periods). A wait of 18 ticks (a second) stops its long sleep short of the kernel's
// slack.
TEST_P(WaitTest, EndsAtItsBoundary) {
  for (std::int16_t ticks : {1, 2, 18}) {
    for (int phase_ms : {0, 20, 41}) {
      std::ostringstream what;
      what << GetParam().name << " of " << ticks << " ticks begun " << phase_ms
           << " ms into a tick";
      ExpectWaitEndsAtBoundary([ticks] { GetParam().run(ticks); }, ticks, phase_ms, what.str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitTest,
    ::testing::Values(WaitCase{"WaitTicks", [](std::int16_t ticks) { wait_ticks(ticks); }},
                      WaitCase{"ReceiveTimedGivesUp",
                               [](std::int16_t ticks) {
                                 EXPECT_EQ(COM_NO_DATA, com_receive_timed(0, ticks));
                               }},
                      WaitCase{"BreakLastsItsTicks",
                               [](std::int16_t ticks) { EXPECT_EQ(0, com_break(0, ticks)); }}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The byte ends the wait: once a poll has found the port readable, the wait sleeps no more.
void ExpectNoSleepAfterTheByte(const std::vector<Sleep>& sleeps, const char* what) {
  bool seen = false;
  for (const Sleep& sleep : sleeps) {
    EXPECT_FALSE(seen && sleep.asked != 0)
        << what << ": slept again after the byte came" << describe(sleeps, 0);
    seen = seen || sleep.port_readable;
  }
  EXPECT_TRUE(seen) << what << ": no poll found the byte" << describe(sleeps, 0);
}

TEST_F(TimingTest, ReceiveTimedReturnsAsSoonAsAByteArrives) {
  wait_ticks(1);
  std::thread writer = write_later(20, "x");
  poll_recorder::start(port_fd_);
  std::int16_t byte = com_receive_timed(0, kByteWaitTicks);
  std::vector<Sleep> sleeps = poll_recorder::stop();
  writer.join();
  EXPECT_EQ('x', byte);
  ExpectNoSleepAfterTheByte(sleeps, "com_receive_timed");
}

TEST_F(TimingTest, RxEmptyOnASilentLineSleepsUntilEachBoundary) {
  wait_ticks(1);
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpu_ms();
  int calls = 0;
  while (elapsed_ms(start) < 10 * TICK_MS) {
    ASSERT_EQ(1, com_rx_empty(0));
    ++calls;
  }
  double wall = elapsed_ms(start);
  EXPECT_LT(cpu_ms() - cpu_start, 0.2 * wall);
  EXPECT_LE(calls, 12) << "a call should sleep until the next boundary";
}

// Polls com_rx_empty until it answers 0 or `ticks` boundaries passed, recording its sleeps.
std::vector<Sleep> PollUntilAByte(int port_fd, int ticks, int* answer) {
  poll_recorder::start(port_fd);
  std::int64_t until = posix_detail::nth_boundary_after(now(), ticks);
  *answer = com_rx_empty(0);
  while (*answer == 1 && now() < until) *answer = com_rx_empty(0);
  return poll_recorder::stop();
}

TEST_F(TimingTest, RxEmptyWakesWhenAByteArrives) {
  wait_ticks(1);
  std::thread writer = write_later(20, "y");
  int answer = 1;
  std::vector<Sleep> sleeps = PollUntilAByte(port_fd_, kByteWaitTicks, &answer);
  writer.join();
  EXPECT_EQ(0, answer);
  ExpectNoSleepAfterTheByte(sleeps, "com_rx_empty");
  EXPECT_EQ('y', com_receive(0));
}

// A stream at the line's rate (9600 bit/s: a byte each 1.04 ms) is taken in batches of
// several bytes a sleep, every byte in order; a batch gathers for at most 16 byte times, not
// on to the tick boundary, so the last one is not held back.
TEST_F(TimingTest, RxEmptyTakesAStreamInBatches) {
  constexpr int kBytes = 240;
  constexpr long kByteNanoseconds = 1041667;
  constexpr std::int64_t kLongestBatch = 16 * kByteNanoseconds;
  std::thread writer([this] {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    for (int i = 0; i < kBytes; ++i) {
      at.tv_nsec += kByteNanoseconds;
      if (at.tv_nsec >= 1000000000) {
        at.tv_nsec -= 1000000000;
        ++at.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      pty_.write(std::string(1, static_cast<char>(i)));
      written_at_ = now();
    }
  });
  poll_recorder::start(port_fd_);
  auto start = std::chrono::steady_clock::now();
  int taken = 0;
  while (taken < kBytes && elapsed_ms(start) < 5000) {
    if (com_rx_empty(0)) continue;
    EXPECT_EQ(taken % 256, com_receive(0)) << "byte " << taken;
    ++taken;
  }
  std::vector<Sleep> sleeps = poll_recorder::stop();
  writer.join();
  EXPECT_EQ(kBytes, taken);
  // A sleep that leaves the bytes in the device (a batch gathering) lasts no longer than
  // the longest batch; every other one ends as a byte comes.
  int slept = 0;
  for (const Sleep& sleep : sleeps) {
    if (sleep.asked > 0) ++slept;
    if (!sleep.port_polled || sleep.port_input) continue;
    EXPECT_LE(sleep.asked, kLongestBatch)
        << "a batch was held too long" << describe(sleeps, written_at_);
  }
  EXPECT_LT(slept, kBytes / 3) << "slept for nearly every byte";
}

// A byte that answers a send is no part of a stream: it is taken as it comes, even right
// after a stream (at 1200 bit/s a batch would last beyond the tick boundary).
TEST_F(TimingTest, RxEmptyTakesAReplyAtOnceAfterAStream) {
  com_close(0);
  ASSERT_EQ(0, com_open(0, 3, 8192, 256, 1200, 0, 1, 8, 1, 1));
  port_fd_ = poll_recorder::descriptor_of(pty_.slave_path().c_str());
  pty_.write("stream");
  for (char expected : std::string("stream")) {
    auto start = std::chrono::steady_clock::now();
    while (com_rx_empty(0) && elapsed_ms(start) < 5000) {
    }
    ASSERT_EQ(expected, com_receive(0));
  }
  ASSERT_EQ(0, com_send(0, 'q'));
  wait_ticks(1);
  std::thread writer = write_later(20, "r");
  int answer = 1;
  std::vector<Sleep> sleeps = PollUntilAByte(port_fd_, kByteWaitTicks, &answer);
  writer.join();
  EXPECT_EQ(0, answer);
  ExpectNoSleepAfterTheByte(sleeps, "com_rx_empty after a stream");
  EXPECT_EQ('r', com_receive(0));
  EXPECT_EQ("q", pty_.read(1, 500));
}

// Queued bytes leaving do not end the wait: it still ends at the next boundary.
TEST_F(TimingTest, RxEmptySendsQueuedBytesAndStillSleepsToTheBoundary) {
  ExpectWaitEndsAtBoundary(
      [] {
        for (char byte : std::string("cmd")) {
          ASSERT_EQ(0, com_send(0, static_cast<std::uint8_t>(byte)));
        }
        EXPECT_EQ(1, com_rx_empty(0));
      },
      1, 0, "com_rx_empty");
  EXPECT_EQ("cmd", pty_.read(3, 500));
}

}  // namespace
