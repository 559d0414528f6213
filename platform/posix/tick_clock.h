// The clock tick on CLOCK_MONOTONIC: 65536 / 1193182 s a tick, counted from the program's
// start, and the instants of the tick boundaries that every wait sleeps until.
#ifndef RADPROG_PLATFORM_POSIX_TICK_CLOCK_H
#define RADPROG_PLATFORM_POSIX_TICK_CLOCK_H

#include <cstdint>

namespace posix_detail {

// Nanoseconds since the program's start (never negative).
std::int64_t clock_now();

// The tick count at `time` (nanoseconds since the start): how many boundaries have passed.
std::int64_t tick_at(std::int64_t time);

// The instant of the boundary that starts tick `tick`: the first nanosecond at which
// tick_at answers `tick`.
std::int64_t boundary_of(std::int64_t tick);

// The instant of the n-th tick boundary after `time` (n = 1: the next one).
inline std::int64_t nth_boundary_after(std::int64_t time, std::int64_t n) {
  return boundary_of(tick_at(time) + n);
}

}  // namespace posix_detail

#endif
