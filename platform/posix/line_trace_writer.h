// The line trace on POSIX: with the setting RADPROG_TRACE=FILE, every event on the serial
// ports and the keyboard becomes one line of FILE (the format is platform/line_trace.h).
// Each hook does nothing while no trace is open, so the ports pay one test per call.
#ifndef RADPROG_PLATFORM_POSIX_LINE_TRACE_WRITER_H
#define RADPROG_PLATFORM_POSIX_LINE_TRACE_WRITER_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace posix_detail {

// Opens the file RADPROG_TRACE names ("off": none) the first time it is called with the
// setting given: at the program's start for the environment's, once the configuration files
// are read for theirs. A new file (created 0600: it holds the radio's personality), or an
// existing regular file or FIFO of the user's that nobody else can read, the file emptied.
// No symbolic link on the path is followed and no device node is ever opened
// (no_follow_open.h); a FIFO with no reader is not waited for. A file refused or not opened
// gets one line on standard error; the run goes on without a trace.
void trace_start();

// Writes out the lines kept so far, as far as the file takes them now. The ports call it
// before each wait that may sleep.
void trace_flush();

// The descriptor to poll for room, with POLLOUT, while lines wait to be written; else -1.
int trace_poll_fd();

// At the exit: gives the kept lines up to a second to leave, and says on standard error
// how many bytes were dropped because the reader did not take them.
void trace_finish();
// The same at the run's end, before its result line (console_settle); the exit's
// trace_finish then notes only what was dropped after it.
void trace_deliver();

// The bytes to show masked wherever they are sent.
void trace_hide_bytes(const char* bytes, std::size_t length);

// The hooks of the serial ports and the keyboard.
void trace_queued(int port, std::uint8_t byte);  // a byte into the transmit ring
void trace_dropped(int port);                    // the transmit ring emptied unsent
void trace_sent(int port, const iovec* spans, std::size_t bytes);
void trace_received(int port, const iovec* spans, std::size_t bytes);
void trace_line_change(int port, const char* line, bool level, bool rts, bool dtr);
void trace_break(int port, bool on);
// A line change the program asked for on a lost device, which nothing could set.
void trace_line_not_set(int port, const char* line, bool level);
// An exit at once (a second signal, a crash) set RTS and DTR on: their lines go to the
// file at once, after what it holds already. Async-signal-safe; the lines kept and not yet
// written are lost with the process.
void trace_lines_on_at_once(int port);
// The open, with the levels it set: DTR, then RTS.
void trace_open(int port, const char* path, std::int32_t rate, bool dtr, bool rts);
void trace_open_failed(int port);
void trace_close(int port);
void trace_lost(int port, const char* path, int error);
void trace_key(std::int16_t keystroke);
// A line for the header ("file: ...", "access code: ..."); ignored once the header is out.
void trace_header_text(const char* text);
// Bytes the program wrote to the console, shown as events among the others.
void trace_console(const char* bytes, std::size_t length);
void trace_abort(const char* cause);

}  // namespace posix_detail

#endif
