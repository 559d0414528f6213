// The tick clock: CLOCK_MONOTONIC scaled to ticks of 65536 / 1193182 s in 128-bit
// arithmetic, so no rounding drifts over a run.
#include "platform/posix/tick_clock.h"

#include <time.h>

#include "platform/platform.h"

namespace posix_detail {
namespace {

constexpr unsigned __int128 NANOSECONDS_PER_SECOND = 1000000000;

std::int64_t monotonic_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The program's start: the first use of the clock, which the initializer below makes
// happen while the program loads.
std::int64_t origin() {
  static const std::int64_t start = monotonic_nanoseconds();
  return start;
}

const std::int64_t origin_at_load = origin();

}  // namespace

std::int64_t clock_now() {
  std::int64_t elapsed = monotonic_nanoseconds() - origin();
  return elapsed < 0 ? 0 : elapsed;
}

std::int64_t tick_at(std::int64_t time) {
  unsigned __int128 scaled = static_cast<unsigned __int128>(time) * CLOCK_TICK_DENOMINATOR;
  return static_cast<std::int64_t>(scaled / (CLOCK_TICK_NUMERATOR * NANOSECONDS_PER_SECOND));
}

std::int64_t boundary_of(std::int64_t tick) {
  unsigned __int128 scaled =
      static_cast<unsigned __int128>(tick) * CLOCK_TICK_NUMERATOR * NANOSECONDS_PER_SECOND;
  return static_cast<std::int64_t>((scaled + CLOCK_TICK_DENOMINATOR - 1) / CLOCK_TICK_DENOMINATOR);
}

}  // namespace posix_detail
