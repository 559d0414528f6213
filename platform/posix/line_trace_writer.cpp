// The line trace writer: each event is formatted into one line and kept in the trace's
// outlet, which goes to the trace file whenever the ports are about to sleep (trace_flush),
// as the reader makes room, when it is full, and at the process's exit. Writing costs one
// system call a wake-up, not one an event, and a run killed while it waits leaves a trace
// that ends at its last event. The trace never holds the run: a reader that stops reading
// (a FIFO's) costs the lines that do not fit, counted and said at the exit.
#include "platform/posix/line_trace_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "build_config.h"
#include "platform/line_trace.h"
#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/no_follow_open.h"
#include "platform/posix/outlet.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

constexpr std::size_t MAX_GROUP = 32767;  // the largest ring, so the largest write or read
// Room for the longest line four times over: a reader's pauses cost no line up to then.
constexpr std::size_t KEPT_SIZE = 4 * trace_bytes_line_size(MAX_GROUP);

const char* trace_path = "";
bool failure_said = false;
char kept[KEPT_SIZE];  // lines not yet written
Outlet trace_outlet = {kept, static_cast<int>(sizeof kept), -1};
std::uint8_t hidden[TRACE_HIDDEN_MAX];
std::size_t hidden_length = 0;
TraceMask masks[COM_PORT_COUNT];
// One group's bytes in a row, their masks and its line: static, as the largest is large.
std::uint8_t group[MAX_GROUP];
bool group_hidden[MAX_GROUP];
char line[trace_bytes_line_size(MAX_GROUP)];
// The header goes before the first event once the first port is open (or at the exit): by
// then the program has named its file and where the access code came from. The lines before
// it (the console's) wait here.
char header[4096];
std::size_t header_length = 0;
bool header_out = false;
char early[16384];
std::size_t early_length = 0;
TraceNamer namers[COM_PORT_COUNT];
TraceConsole console_piece;
char console_line[TRACE_LINE_SIZE];

bool is_tracing() { return trace_outlet.fd >= 0; }

bool tracing(int port) { return is_tracing() && port >= 0 && port < COM_PORT_COUNT; }

// The DTR level each port's trace last showed, for the lines of an exit at once.
volatile sig_atomic_t traced_dtr[COM_PORT_COUNT] = {};

// Why the file `status` describes cannot hold the trace, or null when it can: the user's
// own regular file, or FIFO (a live reader's), that nobody else can read, since the trace
// holds the radio's personality. A pipe has no name that is not a symbolic link.
const char* refusal(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
    return "it is neither a regular file nor a FIFO";
  if (status.st_uid != geteuid()) return "it belongs to another user";
  if (status.st_mode & (S_IRGRP | S_IROTH)) return "other users can read it";
  return nullptr;
}

// A trace that failed for good (a full disk, a reader gone) is said once, when it fails; the
// run goes on without it.
void say_failure() {
  if (!trace_outlet.broken || failure_said) return;
  failure_said = true;
  note_format("writing the trace to %s failed (%s): the rest of the trace is lost", trace_path,
              std::strerror(trace_outlet.error));
}

void put_header() {
  if (header_out) return;
  header_out = true;
  outlet_keep(trace_outlet, header, header_length);
  if (early_length > 0) outlet_keep(trace_outlet, early, early_length);
  early_length = 0;
  say_failure();
}

void keep_line(const char* text, std::size_t length) {
  if (!header_out) {
    if (early_length + length <= sizeof early) {
      std::memcpy(early + early_length, text, length);
      early_length += length;
      return;
    }
    put_header();
  }
  outlet_keep(trace_outlet, text, length);
  say_failure();
}

// The console piece in hand goes before any other event.
void end_console_piece() {
  if (console_piece.length > 0) {
    keep_line(console_line, trace_format_console(console_line, sizeof console_line, console_piece));
  }
}

void write_line(std::size_t length) {
  end_console_piece();
  keep_line(line, length);
}

void add_header_line(const char* text) {
  header_length += trace_format_header(header + header_length, sizeof header - header_length, text);
}

// "command line:" and the words of /proc/self/cmdline, as far as the header holds them.
void add_command_line() {
  char words[1024] = "command line:";
  std::size_t at = std::strlen(words);
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char read_bytes[900];
  ssize_t got = read(fd, read_bytes, sizeof read_bytes);
  close(fd);
  for (ssize_t i = 0; i < got && at + 2 < sizeof words; ++i) {
    if (i == 0 || read_bytes[i - 1] == '\0') words[at++] = ' ';
    if (read_bytes[i] != '\0') words[at++] = read_bytes[i];
  }
  words[at] = '\0';
  add_header_line(words);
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

void write_group(int port, bool sent, std::size_t count, const bool* masked) {
  char name[TRACE_NAME_SIZE];
  if (sent) {
    trace_name_sent(namers[port], group, masked, count, name);
  } else {
    trace_name_received(namers[port], group, count, name);
  }
  std::int64_t now = clock_now();
  write_line(
      trace_format_bytes(line, sizeof line, now, tick_at(now), sent, group, masked, count, name));
}

}  // namespace

void trace_start() {
  const char* path = setting_value("RADPROG_TRACE");
  if (path == nullptr || std::strcmp(path, "off") == 0 || is_tracing()) return;
  // No link is followed anywhere on the path, and what has the last name is looked at through
  // an O_PATH descriptor before it is reopened for writing (no_follow_open.h): a device node
  // is never opened, not even for a moment, and a name swapped after the look is not what
  // gets opened. No O_TRUNC: a file is emptied only once it is known to be one to empty.
  // O_NONBLOCK keeps a FIFO without a reader from holding the open.
  bool created = false;
  const char* reason = nullptr;
  int fd = open_no_follow(path, O_WRONLY, 0600, refusal, &created, &reason);
  struct stat status;
  if (fd >= 0) {
    if (fstat(fd, &status) != 0) {
      reason = std::strerror(errno);
    } else if (S_ISREG(status.st_mode) && !created && ftruncate(fd, 0) != 0) {
      reason = std::strerror(errno);
    } else {
      reason = nullptr;
    }
  }
  if (reason != nullptr) {
    if (fd >= 0) close(fd);
    note_format("cannot write the trace to %s: %s; going on without it", path, reason);
    return;
  }
  // A FIFO's reader that goes away makes a write fail (EPIPE, said once) and must not end
  // the run with SIGPIPE, not even before the port's open ignores that signal for good.
  if (S_ISFIFO(status.st_mode)) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
  trace_path = path;
  trace_outlet.fd = fd;
  outlet_prepare(trace_outlet);
  for (TraceMask& mask : masks) trace_mask_set(mask, hidden, hidden_length);
  header_length = trace_format_header_start(header, sizeof header, RADPROG_VERSION,
                                            static_cast<std::int64_t>(std::time(nullptr)));
  add_command_line();
  std::atexit(trace_finish);
}

void trace_flush() {
  if (!is_tracing() || trace_outlet.count == 0) return;
  outlet_flush(trace_outlet);
  say_failure();
}

int trace_poll_fd() { return outlet_poll_fd(trace_outlet); }

void trace_deliver() {
  // The bytes already counted in a note: the exit's delivery, after the end's, names only
  // what was dropped since.
  static unsigned long dropped_noted = 0;
  if (!is_tracing()) return;
  end_console_piece();
  put_header();
  outlet_finish(trace_outlet, clock_now() + OUTLET_FINISH_NANOSECONDS);
  say_failure();
  if (!trace_outlet.broken && trace_outlet.dropped > dropped_noted) {
    note_format(
        "%lu bytes of the trace could not be written and were dropped: its reader "
        "did not take them",
        trace_outlet.dropped - dropped_noted);
    dropped_noted = trace_outlet.dropped;
  }
}

void trace_finish() { trace_deliver(); }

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
  write_group(port, true, count, group_hidden);
}

void trace_received(int port, const iovec* spans, std::size_t bytes) {
  if (!tracing(port)) return;
  write_group(port, false, gather(spans, bytes), nullptr);
}

void trace_header_text(const char* text) {
  if (is_tracing() && !header_out) add_header_line(text);
}

void trace_console(const char* bytes, std::size_t length) {
  if (!is_tracing()) return;
  const std::int64_t now = clock_now();
  const std::int64_t tick = tick_at(now);
  while (length > 0) {
    bool ended = false;
    const std::size_t taken = trace_console_take(console_piece, bytes, length, now, tick, &ended);
    if (ended) end_console_piece();
    bytes += taken;
    length -= taken;
  }
}

void trace_line_change(int port, const char* name, bool level, bool rts, bool dtr) {
  if (!tracing(port)) return;
  traced_dtr[port] = dtr ? 1 : 0;
  trace_namer_lines(namers[port], rts, dtr);
  std::int64_t now = clock_now();
  write_line(trace_format_line_change(line, sizeof line, now, tick_at(now), name, level, rts, dtr));
}

void trace_line_not_set(int port, const char* name, bool level) {
  if (!tracing(port)) return;
  char text[64];
  std::snprintf(text, sizeof text, "ERROR COM%d %s %s not set: the device is lost", port + 1, name,
                level ? "on" : "off");
  write_text(text);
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
  long ignored = outlet_write_now(trace_outlet, lines, length);
  (void)ignored;
}

void trace_break(int port, bool on) {
  if (tracing(port)) write_text(on ? "BREAK on" : "BREAK off");
}

void trace_open(int port, const char* path, std::int32_t rate, bool dtr, bool rts) {
  if (!tracing(port)) return;
  masks[port] = TraceMask{};
  trace_mask_set(masks[port], hidden, hidden_length);
  namers[port] = TraceNamer{};
  char text[TRACE_LINE_SIZE - 64];
  if (!header_out) {
    std::snprintf(text, sizeof text, "port: COM%d %s at %ld bit/s", port + 1, path,
                  static_cast<long>(rate));
    add_header_line(text);
    end_console_piece();
    put_header();
  }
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
  if (!is_tracing()) return;
  char text[32];
  trace_key_text(text, keystroke);
  write_text(text);
}

void trace_abort(const char* cause) {
  if (!is_tracing()) return;
  char text[TRACE_LINE_SIZE - 64];
  trace_abort_text(text, sizeof text, cause);
  write_text(text);
}

}  // namespace posix_detail
