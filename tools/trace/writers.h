// The three things radprog-trace makes of a run: a picture (SVG), a logic analyser's file
// (VCD, at bit level) and a summary in about twenty lines.
#ifndef RADPROG_TOOLS_TRACE_WRITERS_H
#define RADPROG_TOOLS_TRACE_WRITERS_H

#include <string>

#include "tools/trace/run_view.h"
#include "tools/trace/trace_reader.h"

namespace radprog_trace {

// RTS, DTR, VPP, BREAK, TXD and RXD as value changes; each byte as a start bit, eight data
// bits (least significant first) and a stop bit at the line's rate, a break as TXD held low.
// Levels not known (before the first line change; the hidden access code's data bits) are x.
std::string vcd_text(const Trace& trace, const RunView& view);

// One SVG picture of the whole run, with no script in it.
std::string svg_text(const Trace& trace, const RunView& view);

// The run in about twenty lines.
std::string summary_text(const Trace& trace, const RunView& view);

}  // namespace radprog_trace

#endif
