// The clock and the waits: the clock tick the program counts its time-outs in, the wall
// clock for the run log, and the wait for a tick boundary.
//
// What a caller may rely on: the tick count never goes back, from 0 at the program's
// start; wait_ticks returns at its tick boundary, never early, unless the abort request
// ends it (keyboard.h: a wait ends at a request the program has not yet been told of).
// None of these fails.
//
// The Platform's waits (wait_ticks here, com_receive_timed and com_break in ports.h) take
// one argument more than their free functions, `until_abort`: with it the wait also ends as
// soon as key_abort_requested() answers 1 (at once when it already does). The free
// functions set it by the abort request's rule.
#ifndef RADPROG_PLATFORM_CLOCK_H
#define RADPROG_PLATFORM_CLOCK_H

#include <cstdint>

// One clock tick is 65536 / 1193182 s, about 54.925 ms (18.2 ticks a second).
constexpr std::int64_t CLOCK_TICK_NUMERATOR = 65536;
constexpr std::int64_t CLOCK_TICK_DENOMINATOR = 1193182;

// What each platform gives for the clock.
class PlatformClock {
 public:
  virtual std::int64_t clock_tick_count() = 0;
  virtual void wait_ticks(std::int16_t n, bool until_abort) = 0;
  virtual std::int64_t clock_utc_seconds() = 0;

 protected:
  ~PlatformClock() = default;
};

// Returns at the n-th tick boundary from now (n at least 1), or as soon as an abort request
// is raised that the program has not been told of yet (keyboard.h).
void wait_ticks(std::int16_t n);
// How many tick boundaries have passed since the program started. Never waits.
std::int64_t clock_tick_count();
// The wall clock: whole seconds since 1970-01-01 00:00:00 UTC. Never waits.
std::int64_t clock_utc_seconds();

#endif
