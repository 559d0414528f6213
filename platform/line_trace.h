// The line trace's format, shared by the POSIX trace writer and the simulated platform's
// trace of its record. A header of lines starting with "# " says what the run was; then one
// line per event, starting with the time since the program's start in milliseconds and in
// clock ticks. Bytes appear in hex and printable ASCII, as one group per write or read,
// with what they are in the protocol after them; a group of more than 64 bytes goes on in
// lines of 32 that start with their offset in the group. The bytes the program named hidden
// (the access code) appear as "**" and "*", with their length kept. The console's texts
// stand in their place among the events, with C escapes.
//
//   # radprog line trace, version 1.3
//   # started 2026-12-21 18:40:02 UTC
//   # command line: radprog fw.hex -1
//   # file: fw.hex
//   # access code: from the setting RADPROG_ACCESS_CODE
//   # port: COM1 /dev/ttyUSB0 at 9600 bit/s
//         0.000 ms      0 ticks  OPEN COM1 /dev/ttyUSB0 at 9600 bit/s
//      1234.567 ms     22 ticks  -> 47 45                   |GE|  identify
//      1240.001 ms     22 ticks  <- 01 20                   |. |  identification
//      1300.000 ms     23 ticks  RTS off -> Vpp undefined (RTS off, DTR on)
//      1300.000 ms     23 ticks  BREAK on
//      1310.000 ms     23 ticks  CONSOLE "Zeroing flash part...\n"
//      1310.000 ms     23 ticks  -> 02                      |.|  zero command
//      9000.000 ms    163 ticks  <- 00 01 02 ... (32 bytes)   |...|  personality bytes 0-6143
//                          +32   <- 20 21 22 ... (32 bytes)   |...|
#ifndef RADPROG_PLATFORM_LINE_TRACE_H
#define RADPROG_PLATFORM_LINE_TRACE_H

#include <cstddef>
#include <cstdint>

// The longest sequence that can be hidden.
constexpr std::size_t TRACE_HIDDEN_MAX = 16;
// Room for a line of text events and line changes; a byte line needs
// trace_bytes_line_size(count).
constexpr std::size_t TRACE_LINE_SIZE = 600;
// A byte group's name. A group of more than TRACE_WRAP_AFTER bytes (a personality, say;
// a record of 32 data bytes still stands on one line) goes on in lines of
// TRACE_BYTES_PER_LINE.
constexpr std::size_t TRACE_NAME_SIZE = 64;
constexpr std::size_t TRACE_WRAP_AFTER = 64;
constexpr std::size_t TRACE_BYTES_PER_LINE = 32;

constexpr std::size_t trace_bytes_line_size(std::size_t count) {
  return 64 + TRACE_NAME_SIZE + 4 * TRACE_WRAP_AFTER + (count / TRACE_BYTES_PER_LINE + 1) * 170;
}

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
// null) marks the bytes shown masked; `name` (may be null or empty) follows the first line.
// More than TRACE_WRAP_AFTER bytes go on in lines of TRACE_BYTES_PER_LINE, each starting with "+"
// and the offset of its first byte in the group where the time stands. `out` must hold
// trace_bytes_line_size(count) bytes. Returns the length of the lines, each "\n" included.
std::size_t trace_format_bytes(char* out, std::size_t size, std::int64_t nanoseconds,
                               std::int64_t tick, bool sent, const std::uint8_t* bytes,
                               const bool* hidden, std::size_t count, const char* name = nullptr);

// What the bytes on a line are in the protocol: the commands of the radio's running firmware
// while the Vpp supply is off, the loader's while it is on, and each reply after the command
// it answers. Fed every line change and byte group of one port in order.
enum TraceCommand {
  TRACE_NO_COMMAND,
  TRACE_ACCESS_CODE,
  TRACE_LOADER_COMMAND,  // zero, erase or program: one-byte replies
  TRACE_WAKE,
  TRACE_IDENTIFY,
  TRACE_READ_ALL,
};
struct TraceNamer {
  bool rts = true;  // as the open leaves them: Vpp off
  bool dtr = true;
  TraceCommand last = TRACE_NO_COMMAND;
  std::int64_t received = 0;  // bytes received since the last command
};
// A port opened, or its RTS and DTR changed.
void trace_namer_lines(TraceNamer& namer, bool rts, bool dtr);
// The name of a group the program sent (`hidden` may be null); "" when it is none of the
// protocol's commands.
void trace_name_sent(TraceNamer& namer, const std::uint8_t* bytes, const bool* hidden,
                     std::size_t count, char (&name)[TRACE_NAME_SIZE]);
// The name of a group received, as a reply to the last command.
void trace_name_received(TraceNamer& namer, const std::uint8_t* bytes, std::size_t count,
                         char (&name)[TRACE_NAME_SIZE]);

// A header line: "# ", the text with control characters shown as "?", and a line end.
std::size_t trace_format_header(char* out, std::size_t size, const char* text);
// The header's start: the program's line with its version, and the start in UTC.
std::size_t trace_format_header_start(char* out, std::size_t size, const char* version,
                                      std::int64_t utc_seconds);

// The console's texts as trace events: the bytes written are cut into pieces, each ending
// after a line end, after a carriage return that does not begin it (the progress lines),
// or when full; a writer also ends the piece in hand before any other event, so that every
// piece stands in its place.
constexpr std::size_t TRACE_CONSOLE_PIECE = 120;
struct TraceConsole {
  char text[TRACE_CONSOLE_PIECE] = {};
  std::size_t length = 0;
  std::int64_t nanoseconds = 0;  // when its first byte was written
  std::int64_t tick = 0;
};
// Takes bytes into the piece until it ends: returns how many were taken, and sets *ended
// when the piece is whole. `nanoseconds` and `tick` are the time of the write.
std::size_t trace_console_take(TraceConsole& console, const char* bytes, std::size_t length,
                               std::int64_t nanoseconds, std::int64_t tick, bool* ended);
// The piece as an event line, `CONSOLE "..."` at the time of its first byte; empties the
// piece. 0 when it was empty.
std::size_t trace_format_console(char* out, std::size_t size, TraceConsole& console);

// What RTS and DTR switch: both off is Vpp on, both on is Vpp off.
const char* trace_vpp_state(bool rts, bool dtr);

// A change of RTS or DTR (`line` is "RTS" or "DTR") with the Vpp state both levels give.
std::size_t trace_format_line_change(char* out, std::size_t size, std::int64_t nanoseconds,
                                     std::int64_t tick, const char* line, bool level, bool rts,
                                     bool dtr);

// Any other event: "BREAK on", "OPEN ...", "CLOSE ...", "ERROR ...", "KEY ...", "ABORT ...".
std::size_t trace_format_text(char* out, std::size_t size, std::int64_t nanoseconds,
                              std::int64_t tick, const char* text);

// The abort request's text for trace_format_text: "ABORT requested: CAUSE", the cause's
// control characters shown as "?" so that it stays on its line; "ABORT requested" alone
// when the cause is empty.
void trace_abort_text(char* text, std::size_t size, const char* cause);

// A keystroke's text for trace_format_text: "KEY 61 |a|", or "KEY 4B00" for a scan code.
void trace_key_text(char (&text)[32], std::int16_t keystroke);

#endif
