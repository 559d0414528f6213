// The line trace's format, shared by the POSIX trace writer and the simulated platform's
// trace of its record: one line per event, starting with the time since the program's start
// in milliseconds and in clock ticks. Bytes appear in hex and printable ASCII, as one group
// per write or read; the bytes the program named hidden (the access code) appear as "**"
// and "*", with their length kept.
//
//      1234.567 ms     22 ticks  -> 47 45                   |GE|
//      1240.001 ms     22 ticks  <- 01 20                   |. |
//      1300.000 ms     23 ticks  RTS off  -> Vpp undefined (RTS off, DTR on)
//      1300.000 ms     23 ticks  BREAK on
//      1300.000 ms     23 ticks  OPEN COM1 /dev/ttyUSB0 at 9600 bit/s
#ifndef RADPROG_PLATFORM_LINE_TRACE_H
#define RADPROG_PLATFORM_LINE_TRACE_H

#include <cstddef>
#include <cstdint>

// The longest sequence that can be hidden.
constexpr std::size_t TRACE_HIDDEN_MAX = 16;
// Room for a line of text events and line changes; a byte line needs
// trace_bytes_line_size(count).
constexpr std::size_t TRACE_LINE_SIZE = 600;

constexpr std::size_t trace_bytes_line_size(std::size_t count) { return 64 + 4 * count; }

// Which bytes of the stream the program sends are hidden: every occurrence of the named
// sequence, found as the bytes are queued and applied as they leave, so that a sequence
// that leaves in two writes is hidden in both.
struct TraceMask {
  std::uint8_t hidden[TRACE_HIDDEN_MAX] = {};
  std::size_t hidden_length = 0;
  std::uint8_t recent[TRACE_HIDDEN_MAX] = {};  // the last bytes queued, oldest first
  std::size_t recent_count = 0;
  std::int64_t queued = 0;  // bytes queued so far
  std::int64_t taken = 0;   // bytes that have left so far
  static constexpr int RANGES = 8;
  std::int64_t range_from[RANGES] = {};  // hidden stream positions [from, to)
  std::int64_t range_to[RANGES] = {};
  int next_range = 0;
};

// Names the sequence to hide (at most TRACE_HIDDEN_MAX bytes; longer ones are cut).
void trace_mask_set(TraceMask& mask, const std::uint8_t* bytes, std::size_t length);
// A byte queued for sending.
void trace_mask_queue(TraceMask& mask, std::uint8_t byte);
// The bytes queued but not yet left were dropped.
void trace_mask_drop(TraceMask& mask);
// The next byte leaves: true when it is hidden.
bool trace_mask_take(TraceMask& mask);

// The line's start: "<ms> ms <ticks> ticks  ". Returns its length. This and
// trace_format_line_change are async-signal-safe: an exit from a signal handler traces its
// line change.
std::size_t trace_format_time(char* out, std::size_t size, std::int64_t nanoseconds,
                              std::int64_t tick);

// A byte line: "->" for bytes sent to the radio, "<-" for bytes received. `hidden` (may be
// null) marks the bytes shown masked. `out` must hold trace_bytes_line_size(count) bytes.
// Returns the line's length, its "\n" included.
std::size_t trace_format_bytes(char* out, std::size_t size, std::int64_t nanoseconds,
                               std::int64_t tick, bool sent, const std::uint8_t* bytes,
                               const bool* hidden, std::size_t count);

// What RTS and DTR switch: both off is Vpp on, both on is Vpp off.
const char* trace_vpp_state(bool rts, bool dtr);

// A change of RTS or DTR (`line` is "RTS" or "DTR") with the Vpp state both levels give.
std::size_t trace_format_line_change(char* out, std::size_t size, std::int64_t nanoseconds,
                                     std::int64_t tick, const char* line, bool level, bool rts,
                                     bool dtr);

// Any other event: "BREAK on", "OPEN ...", "CLOSE ...", "ERROR ...", "KEY ...", "ABORT ...".
std::size_t trace_format_text(char* out, std::size_t size, std::int64_t nanoseconds,
                              std::int64_t tick, const char* text);

// A keystroke's text for trace_format_text: "KEY 61 |a|", or "KEY 4B00" for a scan code.
void trace_key_text(char (&text)[32], std::int16_t keystroke);

#endif
