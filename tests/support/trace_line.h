// The line trace's format as tests check it: one event a line, after its time in ms and in
// ticks.
#ifndef RADPROG_TESTS_SUPPORT_TRACE_LINE_H
#define RADPROG_TESTS_SUPPORT_TRACE_LINE_H

#include <string>

namespace test_support {

// True when `line` is a trace line: " *D+.DDD ms +D+ ticks  " and then one kind of event
// ("-> ", "<- ", "RTS on "/"RTS off", "DTR on "/"DTR off", "BREAK on"/"BREAK off" alone,
// "OPEN ", "CLOSE ", "ERROR ", "KEY ", "ABORT "). Checked by hand rather than with
// std::regex, whose inlined automaton GCC 12 warns about under the sanitizers
// (maybe-uninitialized), which -Werror turns into a failed build.
bool is_trace_line(const std::string& line);

}  // namespace test_support

#endif
