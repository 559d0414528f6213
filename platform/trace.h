// The line trace as the program feeds it: what the trace must hide and what its header
// says. The trace itself (every byte, line change and console text with its time) the
// platform writes on its own, in the format of line_trace.h, when the user asks for one.
//
// What a caller may rely on: neither operation sends anything on the line, waits or fails.
// The free function that formats,
// trace_header_printf, ends in the Platform's trace_header_write, which takes the line
// already formatted; trace_hide carries its name and arguments.
#ifndef RADPROG_PLATFORM_TRACE_H
#define RADPROG_PLATFORM_TRACE_H

#include <cstddef>

// What each platform gives for the trace.
class PlatformTrace {
 public:
  virtual void trace_hide(const char* bytes, std::size_t length) = 0;
  virtual void trace_header_write(const char* text) = 0;
  virtual void trace_begin() = 0;

 protected:
  ~PlatformTrace() = default;
};

// Names bytes the line trace must never show (the access code): wherever the program sends
// them, the trace shows each one masked. Sends nothing, never waits.
void trace_hide(const char* bytes, std::size_t length);
// One line for the line trace's header, which says what the run was ("file: ...", "access
// code: ..."); the header goes out before the first event once a port opens. Never a secret.
void trace_header_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The configuration files are read: a trace that only a file asks for begins here (one the
// environment asks for began with the program). Sends nothing, never waits.
void trace_begin();

#endif
