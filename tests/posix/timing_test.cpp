// The POSIX platform in real time: tick boundaries, time-outs, the early return when a byte
// arrives, and polling loops that sleep instead of spinning. Bounds are in ticks, with
// slack for a loaded machine on the late side only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/tick_clock.h"
#include "tests/posix/posix_test_support.h"

namespace {

constexpr double LATE_MS = 15;  // how late a wake-up may come on a busy machine

using Clock = std::chrono::steady_clock;

// Where a wait of `ticks` boundaries begun `phase_ms` after a boundary ends, counted from
// its beginning.
double boundary_wait_ms(double phase_ms, int ticks) {
  double passed = static_cast<int>(phase_ms / TICK_MS);
  return (passed + ticks) * TICK_MS - phase_ms;
}

class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_posix_platform();
    setenv("RADPROG_COM1", pty_.slave_path().c_str(), 1);
    ASSERT_EQ(0, com_open(0, 3, 8192, 256, 9600, 0, 1, 8, 1, 1));
  }
  void TearDown() override {
    com_close_all();
    unsetenv("RADPROG_COM1");
  }

  // The master writes `bytes` after `delay_ms`, from another thread, and notes when.
  std::thread write_later(int delay_ms, std::string bytes) {
    return std::thread([this, delay_ms, bytes] {
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      written_at_ = Clock::now();
      pty_.write(bytes);
    });
  }

  // Milliseconds from the write to `end`.
  double after_write_ms(Clock::time_point end) const {
    return std::chrono::duration<double, std::milli>(end - written_at_).count();
  }

  PseudoTerminal pty_;
  Clock::time_point written_at_;
};

TEST_F(TimingTest, WaitTicksReturnsAtTheNthBoundaryFromNow) {
  wait_ticks(1);  // from here on each wait starts right after a boundary
  auto start = Clock::now();
  wait_ticks(1);
  double one = elapsed_ms(start);
  EXPECT_GT(one, 0.5 * TICK_MS);
  EXPECT_LT(one, TICK_MS + LATE_MS);

  start = Clock::now();
  wait_ticks(3);
  double three = elapsed_ms(start);
  EXPECT_GT(three, 2 * TICK_MS);
  EXPECT_LT(three, 3 * TICK_MS + LATE_MS);

  // Begun 20 ms into a tick, two ticks end 20 ms short of two periods: boundaries count,
  // not durations.
  auto boundary = Clock::now();
  usleep(20000);
  double phase = elapsed_ms(boundary);
  start = Clock::now();
  wait_ticks(2);
  double two = elapsed_ms(start);
  EXPECT_GT(two, TICK_MS);
  EXPECT_LT(two, boundary_wait_ms(phase, 2) + LATE_MS) << "begun " << phase << " ms into a tick";
}

// Milliseconds from `deadline` (on the platform's tick clock) to now.
double ms_after(std::int64_t deadline) {
  return static_cast<double>(posix_detail::clock_now() - deadline) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Nanoseconds this thread has spent runnable but waiting for a processor (the kernel's
// schedstat), or 0 when the kernel does not keep it.
double run_delay_ms() {
  std::ifstream stat("/proc/thread-self/schedstat");
  unsigned long long on_cpu = 0, waiting = 0;
  if (!(stat >> on_cpu >> waiting)) return 0;
  return static_cast<double>(waiting) / 1e6;
}

// A wait of a second ends at its boundary, not the kernel's 0.1% of the sleep later. How
// late each wait ends, less the time this thread meanwhile waited for a processor (which a
// busy machine adds, whatever the program asks for); the median over a few waits, each begun
// at another point in a tick, stays within 0.5 ms. None may end early.
TEST_F(TimingTest, LongWaitsEndAtTheirBoundary) {
  constexpr std::int16_t kTicks = 18;
  const std::function<void()> waits[] = {
      [] { wait_ticks(kTicks); },
      [] { EXPECT_EQ(COM_NO_DATA, com_receive_timed(0, kTicks)); },
      [] { EXPECT_EQ(0, com_break(0, kTicks)); },
      [] { wait_ticks(kTicks); },
      [] { EXPECT_EQ(COM_NO_DATA, com_receive_timed(0, kTicks)); },
  };
  std::vector<double> late_ms, own_ms;
  std::ostringstream seen;
  int phase_ms = 0;
  for (const auto& wait : waits) {
    phase_ms = (phase_ms + 23) % 50;
    usleep(static_cast<useconds_t>(phase_ms) * 1000);
    std::int64_t boundary = posix_detail::nth_boundary_after(posix_detail::clock_now(), kTicks);
    double delayed_before = run_delay_ms();
    wait();
    late_ms.push_back(ms_after(boundary));
    own_ms.push_back(late_ms.back() - (run_delay_ms() - delayed_before));
    seen << " " << late_ms.back() << " (" << own_ms.back() << ")";
  }
  EXPECT_GE(*std::min_element(late_ms.begin(), late_ms.end()), 0)
      << "a wait ended before its boundary:" << seen.str();
  EXPECT_LT(median(own_ms), 0.5) << "ms after the boundary (without the processor waits):"
                                 << seen.str();
}

TEST_F(TimingTest, ReceiveTimedGivesUpAfterTicksMinusOneToTicksPeriods) {
  for (std::int16_t ticks : {1, 2, 4}) {
    for (int phase_ms : {0, 30}) {
      wait_ticks(1);
      auto boundary = Clock::now();
      usleep(static_cast<useconds_t>(phase_ms) * 1000);
      double phase = elapsed_ms(boundary);
      auto start = Clock::now();
      EXPECT_EQ(COM_NO_DATA, com_receive_timed(0, ticks));
      double waited = elapsed_ms(start);
      EXPECT_GE(waited, (ticks - 1) * TICK_MS) << ticks << " ticks, phase " << phase;
      EXPECT_LT(waited, boundary_wait_ms(phase, ticks) + LATE_MS)
          << ticks << " ticks, phase " << phase;
    }
  }
}

TEST_F(TimingTest, ReceiveTimedReturnsAsSoonAsAByteArrives) {
  wait_ticks(1);
  std::thread writer = write_later(20, "x");
  std::int16_t byte = com_receive_timed(0, 18);
  auto end = Clock::now();
  writer.join();
  EXPECT_EQ('x', byte);
  EXPECT_LT(after_write_ms(end), LATE_MS) << "the byte was held back";
}

TEST_F(TimingTest, RxEmptyOnASilentLineSleepsUntilEachBoundary) {
  wait_ticks(1);
  auto start = Clock::now();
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

TEST_F(TimingTest, RxEmptyWakesWhenAByteArrives) {
  wait_ticks(1);
  auto start = Clock::now();
  std::thread writer = write_later(20, "y");
  int answer = com_rx_empty(0);
  while (answer == 1 && elapsed_ms(start) < 3 * TICK_MS) answer = com_rx_empty(0);
  auto end = Clock::now();
  writer.join();
  EXPECT_EQ(0, answer);
  EXPECT_LT(after_write_ms(end), LATE_MS) << "it slept on to the boundary";
  EXPECT_EQ('y', com_receive(0));
}

// The times this thread has gone to sleep.
long sleeps_so_far() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A stream at the line's rate (9600 bit/s: a byte each 1.04 ms) is taken in batches of
// several bytes a wake-up, every byte in order, the last soon after it came.
TEST_F(TimingTest, RxEmptyTakesAStreamInBatches) {
  constexpr int kBytes = 240;
  constexpr long kByteNanoseconds = 1041667;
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
      written_at_ = Clock::now();
      pty_.write(std::string(1, static_cast<char>(i)));
    }
  });
  long sleeps_before = sleeps_so_far();
  auto start = Clock::now();
  int taken = 0;
  while (taken < kBytes && elapsed_ms(start) < 2000) {
    if (com_rx_empty(0)) continue;
    EXPECT_EQ(taken % 256, com_receive(0)) << "byte " << taken;
    ++taken;
  }
  auto end = Clock::now();
  long sleeps = sleeps_so_far() - sleeps_before;
  writer.join();
  EXPECT_EQ(kBytes, taken);
  EXPECT_LT(after_write_ms(end), 8 * 1.0417 + LATE_MS) << "the last batch was held too long";
  EXPECT_LT(sleeps, kBytes / 3) << "woke for nearly every byte";
}

// A byte that answers a send is no part of a stream: it is taken as it comes, even right
// after a stream (at 1200 bit/s a batch would last beyond the tick boundary).
TEST_F(TimingTest, RxEmptyTakesAReplyAtOnceAfterAStream) {
  com_close(0);
  ASSERT_EQ(0, com_open(0, 3, 8192, 256, 1200, 0, 1, 8, 1, 1));
  pty_.write("stream");
  for (char expected : std::string("stream")) {
    auto start = Clock::now();
    while (com_rx_empty(0) && elapsed_ms(start) < 500) {
    }
    ASSERT_EQ(expected, com_receive(0));
  }
  ASSERT_EQ(0, com_send(0, 'q'));
  wait_ticks(1);
  std::thread writer = write_later(20, "r");
  auto start = Clock::now();
  int answer = com_rx_empty(0);
  while (answer == 1 && elapsed_ms(start) < 3 * TICK_MS) answer = com_rx_empty(0);
  auto end = Clock::now();
  writer.join();
  EXPECT_EQ(0, answer);
  EXPECT_LT(after_write_ms(end), LATE_MS) << "the reply waited for a batch";
  EXPECT_EQ('r', com_receive(0));
  EXPECT_EQ("q", pty_.read(1, 500));
}

TEST_F(TimingTest, RxEmptySendsQueuedBytesAndStillSleepsToTheBoundary) {
  wait_ticks(1);
  for (char byte : std::string("cmd")) ASSERT_EQ(0, com_send(0, static_cast<std::uint8_t>(byte)));
  auto start = Clock::now();
  EXPECT_EQ(1, com_rx_empty(0));
  EXPECT_GT(elapsed_ms(start), 0.8 * TICK_MS) << "the bytes leaving ended the wait";
  EXPECT_EQ("cmd", pty_.read(3, 500));
}

TEST_F(TimingTest, BreakLastsItsTicks) {
  wait_ticks(1);
  auto start = Clock::now();
  EXPECT_EQ(0, com_break(0, 2));
  double held = elapsed_ms(start);
  EXPECT_GT(held, 1.8 * TICK_MS);
  EXPECT_LT(held, 2 * TICK_MS + LATE_MS);
}

}  // namespace
