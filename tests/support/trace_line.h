// The line trace's format as tests check and read it.
#ifndef RADPROG_TESTS_SUPPORT_TRACE_LINE_H
#define RADPROG_TESTS_SUPPORT_TRACE_LINE_H

#include <string>
#include <vector>

namespace test_support {

// True when `line` is a trace event line: " *D+.DDD ms +D+ ticks  " and then one kind of
// event ("-> ", "<- ", "RTS on "/"RTS off", "DTR on "/"DTR off", "BREAK on"/"BREAK off"
// alone, "OPEN ", "CLOSE ", "ERROR ", "KEY ", "ABORT ", `CONSOLE "..."`), or the
// continuation of a long byte group (" +N  -> ..."). Checked by hand rather than with
// std::regex, whose inlined automaton GCC 12 warns about under the sanitizers
// (maybe-uninitialized), which -Werror turns into a failed build.
bool is_trace_line(const std::string& line);
// A header line: "# " and its text.
bool is_header_line(const std::string& line);
// A byte group's further line: spaces, "+" and the offset, then the arrow.
bool is_continuation_line(const std::string& line);
// The event after the time ("" for a header or continuation line).
std::string trace_event(const std::string& line);

// A byte group as read back from its lines: a hidden byte reads as 0 with `hidden` set.
struct TraceGroup {
  bool sent = false;
  std::string bytes;
  std::vector<bool> hidden;
  std::string name;  // what the trace says the bytes are, "" for none
  int lines = 1;     // the group's lines, its continuations included
  bool valid = true;
};
// Every byte group of a trace, in order, each joined from its lines.
std::vector<TraceGroup> trace_groups(const std::string& trace);

}  // namespace test_support

#endif
