// Reads a line trace written by radprog, radprog-personality or radprog-check into events,
// checking every line: a trace that is cut short, damaged or of another version is refused
// with the number of the line that shows it, so that nothing drawn from it is ever wrong.
#ifndef RADPROG_TOOLS_TRACE_TRACE_READER_H
#define RADPROG_TOOLS_TRACE_TRACE_READER_H

#include <cstdint>
#include <string>
#include <vector>

namespace radprog_trace {

enum class EventKind {
  kConsole,   // console text, unescaped
  kOpen,      // the port opened: port, device, rate
  kClose,     // the port closed
  kLine,      // RTS or DTR changed: line, level, and both levels after it
  kBreak,     // a break began (level true) or ended
  kSent,      // bytes to the radio
  kReceived,  // bytes from the radio
  kKey,       // a keystroke
  kAbort,     // the abort request
  kError,     // the port not opened, or lost
};

struct Event {
  int line_number = 0;  // of the event's first line in the file, from 1
  std::int64_t nanoseconds = 0;  // since the program's start (microsecond resolution)
  std::int64_t tick = 0;
  EventKind kind = EventKind::kConsole;
  std::string text;  // console text; the error's or open's words; the key's code; the abort's cause
  // Bytes, with the hidden ones (the access code) marked; their protocol name, if any.
  std::vector<std::uint8_t> bytes;
  std::vector<bool> hidden;
  std::string name;
  // Line changes: which line ("RTS" or "DTR"), its new level, and both after the change.
  std::string line;
  bool level = false;
  bool rts = true;
  bool dtr = true;
  // Open: the port's number (1-4), its device and its rate in bit/s.
  int port = 0;
  std::string device;
  long rate = 0;
};

struct Trace {
  std::string version;
  std::string started;
  std::string command_line;
  std::string file;  // the header's "file:" line, whole
  std::string port;  // the header's "port:" line, whole
  std::vector<std::string> header;  // every header line, without "# "
  std::vector<Event> events;
  int line_count = 0;
};

// Reads `text` (the whole file) into `trace`. On failure returns false and sets `error` to
// "line N: what is wrong".
bool read_trace(const std::string& text, const std::string& expected_version, Trace& trace,
                std::string& error);

// Whether RTS and DTR give Vpp on, off or undefined.
const char* vpp_state(bool rts, bool dtr);

}  // namespace radprog_trace

#endif
