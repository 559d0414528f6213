// What the simulated serial line connects to: a radio that takes bytes, modem-line levels
// and breaks from the host and puts bytes on the line back. The radio model implements it;
// a fuzz target implements it with replies drawn from its input; radiosim drives the same
// interface in real time.
#ifndef RADPROG_SIM_RADIO_H
#define RADPROG_SIM_RADIO_H

#include <cstdint>
#include <limits>

#include "platform/platform.h"

namespace sim {

// Virtual time in units of the PC's timer input clock: 1193182 units a second, so that a
// clock tick (the platform's, CLOCK_TICK_NUMERATOR / CLOCK_TICK_DENOMINATOR s) is exactly
// 65536 units.
using Time = std::int64_t;
constexpr Time kUnitsPerSecond = CLOCK_TICK_DENOMINATOR;
constexpr Time kTick = CLOCK_TICK_NUMERATOR;
constexpr Time kNever = std::numeric_limits<Time>::max();

// Time one byte (start bit, 8 data bits, stop bit) occupies the line at `rate` bit/s.
constexpr Time byte_time(std::int32_t rate) { return (10 * kUnitsPerSecond + rate - 1) / rate; }

class Radio {
 public:
  virtual ~Radio() = default;
  // A byte from the host has arrived whole at time t.
  virtual void on_byte(std::uint8_t byte, Time t) = 0;
  // The host's RTS or DTR level changed at time t (true = on).
  virtual void on_lines(bool rts, bool dtr, Time t) = 0;
  // The host put a break on the line (true) or ended it (false) at time t.
  virtual void on_break(bool on, Time t) = 0;
  // The line rate the host opened the port with (bit/s); set before the first byte.
  virtual void on_rate(std::int32_t rate) { (void)rate; }
  // The earliest time at which the radio has something of its own to do, or kNever.
  virtual Time next_event() const = 0;
  // Runs the radio's own work that falls due at or before t.
  virtual void advance(Time t) = 0;
  // Takes the next byte the radio wants to put on the line, in order; false when none.
  // The line paces them: the caller takes one whenever the line towards the host is idle.
  virtual bool pop_output(std::uint8_t* byte) = 0;
  // The host's input lines as the far end drives them now, as platform/ports.h's COM_CTS,
  // COM_DSR, COM_DCD and COM_RI bits; -1 (the default) when the host's port cannot see
  // them, as on a pseudo-terminal.
  virtual int input_lines() const { return -1; }
  // How many breaks the far end has put on the line towards the host and ended so far; -1
  // (the default) when the host's port cannot count them.
  virtual int breaks_sent() const { return -1; }
};

}  // namespace sim

#endif
