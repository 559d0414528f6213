// The line trace writer: each event is formatted into one line and kept in a buffer that
// goes to the trace file whenever the ports are about to sleep (trace_flush), when it is
// full, and at the process's exit. Writing costs one system call a wake-up, not one an
// event, and a run killed while it waits leaves a trace that ends at its last event.
#include "platform/posix/line_trace_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/line_trace.h"
#include "platform/platform.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

constexpr std::size_t MAX_GROUP = 32767;  // the largest ring, so the largest write or read
constexpr std::size_t PENDING_SIZE = 65536;

int trace_fd = -1;
std::uint8_t hidden[TRACE_HIDDEN_MAX];
std::size_t hidden_length = 0;
TraceMask masks[COM_PORT_COUNT];
// One group's bytes in a row, their masks and its line: static, as the largest is large.
std::uint8_t group[MAX_GROUP];
bool group_hidden[MAX_GROUP];
char line[trace_bytes_line_size(MAX_GROUP)];
char pending[PENDING_SIZE];  // lines not yet written
std::size_t pending_count = 0;

bool tracing(int port) { return trace_fd >= 0 && port >= 0 && port < COM_PORT_COUNT; }

// The DTR level each port's trace last showed, for the lines of an exit at once.
volatile sig_atomic_t traced_dtr[COM_PORT_COUNT] = {};

void write_out(const char* at, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(trace_fd, at, length);
    if (written > 0) {
      at += written;
      length -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // a full disk loses the trace's end, never the run
    }
  }
}

void write_line(std::size_t length) {
  if (pending_count + length > sizeof pending) trace_flush();
  if (length > sizeof pending) {
    write_out(line, length);
    return;
  }
  std::memcpy(pending + pending_count, line, length);
  pending_count += length;
}

void write_text(const char* text) {
  std::int64_t now = clock_now();
  write_line(trace_format_text(line, sizeof line, now, tick_at(now), text));
}

// Gathers `bytes` bytes from `spans` (at most two, as a ring gives them) into `group`.
std::size_t gather(const iovec* spans, std::size_t bytes) {
  if (bytes > MAX_GROUP) bytes = MAX_GROUP;
  std::size_t first = spans[0].iov_len < bytes ? spans[0].iov_len : bytes;
  std::memcpy(group, spans[0].iov_base, first);
  if (bytes > first) std::memcpy(group + first, spans[1].iov_base, bytes - first);
  return bytes;
}

void write_group(bool sent, std::size_t count, const bool* masked) {
  std::int64_t now = clock_now();
  write_line(trace_format_bytes(line, sizeof line, now, tick_at(now), sent, group, masked, count));
}

}  // namespace

void trace_start() {
  const char* path = std::getenv("RADPROG_TRACE");
  if (path == nullptr || trace_fd >= 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    note_printf("cannot write the trace to %s: %s; going on without it", path,
                std::strerror(errno));
    return;
  }
  // Standard input, output and error stay where they are, even when one was closed.
  if (fd <= 2) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
    if (fd < 0) return;
  }
  trace_fd = fd;
  for (TraceMask& mask : masks) trace_mask_set(mask, hidden, hidden_length);
  std::atexit(trace_flush);
}

void trace_flush() {
  if (trace_fd < 0 || pending_count == 0) return;
  write_out(pending, pending_count);
  pending_count = 0;
}

void trace_hide_bytes(const char* bytes, std::size_t length) {
  if (length > TRACE_HIDDEN_MAX) length = TRACE_HIDDEN_MAX;
  std::memcpy(hidden, bytes, length);
  hidden_length = length;
  for (TraceMask& mask : masks) trace_mask_set(mask, hidden, hidden_length);
}

void trace_queued(int port, std::uint8_t byte) {
  if (tracing(port)) trace_mask_queue(masks[port], byte);
}

void trace_dropped(int port) {
  if (tracing(port)) trace_mask_drop(masks[port]);
}

void trace_sent(int port, const iovec* spans, std::size_t bytes) {
  if (!tracing(port)) return;
  std::size_t count = gather(spans, bytes);
  for (std::size_t i = 0; i < count; ++i) group_hidden[i] = trace_mask_take(masks[port]);
  write_group(true, count, group_hidden);
}

void trace_received(int port, const iovec* spans, std::size_t bytes) {
  if (!tracing(port)) return;
  write_group(false, gather(spans, bytes), nullptr);
}

void trace_line_change(int port, const char* name, bool level, bool rts, bool dtr) {
  if (!tracing(port)) return;
  traced_dtr[port] = dtr ? 1 : 0;
  std::int64_t now = clock_now();
  write_line(trace_format_line_change(line, sizeof line, now, tick_at(now), name, level, rts, dtr));
}

void trace_lines_on_at_once(int port) {
  if (!tracing(port)) return;
  const std::int64_t now = clock_now();
  const std::int64_t tick = tick_at(now);
  char lines[2 * 128];
  std::size_t length = trace_format_line_change(lines, sizeof lines / 2, now, tick, "RTS", true,
                                                true, traced_dtr[port] != 0);
  length += trace_format_line_change(lines + length, sizeof lines - length, now, tick, "DTR", true,
                                     true, true);
  ssize_t ignored = write(trace_fd, lines, length);
  (void)ignored;
}

void trace_break(int port, bool on) {
  if (tracing(port)) write_text(on ? "BREAK on" : "BREAK off");
}

void trace_open(int port, const char* path, std::int32_t rate, bool dtr, bool rts) {
  if (!tracing(port)) return;
  masks[port] = TraceMask{};
  trace_mask_set(masks[port], hidden, hidden_length);
  char text[TRACE_LINE_SIZE - 64];
  std::snprintf(text, sizeof text, "OPEN COM%d %s at %ld bit/s", port + 1, path,
                static_cast<long>(rate));
  write_text(text);
  trace_line_change(port, "DTR", dtr, false, dtr);
  trace_line_change(port, "RTS", rts, rts, dtr);
}

void trace_open_failed(int port) {
  if (!tracing(port)) return;
  char text[64];
  std::snprintf(text, sizeof text, "ERROR COM%d not opened", port + 1);
  write_text(text);
}

void trace_close(int port) {
  if (!tracing(port)) return;
  char text[32];
  std::snprintf(text, sizeof text, "CLOSE COM%d", port + 1);
  write_text(text);
  trace_flush();
}

void trace_lost(int port, const char* path, int error) {
  if (!tracing(port)) return;
  trace_mask_drop(masks[port]);
  char text[TRACE_LINE_SIZE - 64];
  std::snprintf(text, sizeof text, "ERROR COM%d %s lost: %s", port + 1, path, std::strerror(error));
  write_text(text);
}

void trace_key(std::int16_t keystroke) {
  if (trace_fd < 0) return;
  char text[32];
  trace_key_text(text, keystroke);
  write_text(text);
}

void trace_abort() {
  if (trace_fd >= 0) write_text("ABORT requested");
}

}  // namespace posix_detail
