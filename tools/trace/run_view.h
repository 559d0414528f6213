// What a trace's events say about the run, in the terms a bench engineer looks for: the
// phases, when Vpp was on, the breaks, each byte group's time on the wire, each record with
// its reply, the keys and the abort. The picture, the logic analyser's file and the summary
// are all drawn from this one reading.
#ifndef RADPROG_TOOLS_TRACE_RUN_VIEW_H
#define RADPROG_TOOLS_TRACE_RUN_VIEW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/trace/trace_reader.h"

namespace radprog_trace {

struct Span {
  std::int64_t begin = 0;  // nanoseconds since the program's start
  std::int64_t end = 0;
};

struct Phase {
  std::string name;  // "wake-up", "backup", "watchdog wait", "loader", "zero", ...
  Span span;
};

// One byte group on the wire. `wire`: its bytes one after the other at the line's rate, each
// group after the one before in its direction (what a logic analyser would see, late where the
// bytes came faster than the rate, as on a pseudo-terminal). `shown`: the same length from its
// write (or up to its read), cut short where the next group in that direction begins (or the
// last one ended), so that it never stands where another event does.
struct Burst {
  const Event* event = nullptr;
  Span wire;
  Span shown;
};

enum class ReplyKind { kOk, kResend, kFail, kNone };

// One send of a record and the loader's answer.
struct RecordSend {
  const Event* sent = nullptr;
  const Event* reply = nullptr;  // null when none came before the next command
  unsigned address = 0;
  int data_bytes = 0;
  bool resent = false;  // the same record was sent just before and asked for again
  ReplyKind kind = ReplyKind::kNone;
  std::int64_t reply_after = 0;  // from the record's write to its reply's read, nanoseconds
};

struct RunView {
  long rate = 0;                 // the rate the line ran at, bit/s (0: never opened)
  std::int64_t bit_time = 0;     // nanoseconds, 0 when never opened
  std::int64_t begin = 0;        // the first event
  std::int64_t end = 0;          // the last event (the close, where there is one)
  bool closed = false;
  std::vector<Phase> phases;
  std::vector<Span> vpp_on;
  std::vector<Span> vpp_undefined;
  std::vector<Span> rts_off;
  std::vector<Span> dtr_off;
  std::vector<Span> breaks;
  std::vector<Burst> sent;
  std::vector<Burst> received;
  std::vector<RecordSend> records;
  std::vector<const Event*> consoles;
  std::vector<const Event*> keys;
  std::vector<const Event*> errors;
  const Event* abort = nullptr;
  std::string last_console_line;  // the last whole console line before the close
};

// Reads the run out of `trace`, whose events must outlive the view.
RunView view_run(const Trace& trace);

// How long `bytes` bytes take on a line at `rate` bit/s (9600 when not known), in nanoseconds.
std::int64_t wire_time(long rate, std::size_t bytes);

// "%.3f s" of nanoseconds, and milliseconds as the trace writes them.
std::string seconds_text(std::int64_t nanoseconds);
std::string milliseconds_text(std::int64_t nanoseconds);

}  // namespace radprog_trace

#endif
