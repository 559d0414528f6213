// Standard output for the program's texts, standard error for the lines radprog adds; a
// reader that stops reading never holds the run (see console.h).
#include "platform/posix/console.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/outlet.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

char output_storage[65536];
char error_storage[8192];
Outlet streams[2] = {{output_storage, sizeof output_storage, STDOUT_FILENO},
                     {error_storage, sizeof error_storage, STDERR_FILENO}};

// Progress text held back from standard output. On a terminal, a progress line may be
// replaced by the next before it is written (console_progress in platform/console.h): the
// newest one waits here. On a pipe or a file every one is kept, and those of a clock tick
// gather here to leave in one write: one write and one wake-up of the reader a tick, not
// one a record.
bool output_is_terminal = false;
char held_progress[8192];
// How many bytes are held. A signal handler reads it (console_progress_at_once), so it is
// stored only after the bytes it counts.
volatile sig_atomic_t held_progress_length = 0;

std::size_t held_length() { return static_cast<std::size_t>(held_progress_length); }

void set_held_length(std::size_t length) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held_progress_length = static_cast<sig_atomic_t>(length);
}
// The clock tick in which standard output was last handed progress text: it gets at most
// one hand-over a tick, which the eye cannot tell from one a record.
std::int64_t progress_tick = -1;

void output(Outlet& stream, const char* bytes, std::size_t length);

// Hands the held progress text to standard output once no progress text went out in this
// clock tick yet (and, on a terminal, once it has taken everything before it); with `now`,
// as other text follows or the program ends, it goes in any case. A line the terminal
// cannot take yet stays held, to be replaced by the next.
void write_held_progress(bool now) {
  if (held_length() == 0) return;
  Outlet& stream = streams[0];
  if (stream.count > 0) outlet_flush(stream);
  std::int64_t tick = tick_at(clock_now());
  if (!now && (tick == progress_tick || (output_is_terminal && stream.count > 0))) return;
  std::size_t length = held_length();
  set_held_length(0);
  progress_tick = tick;
  outlet_output(stream, held_progress, length);
}

void output(Outlet& stream, const char* bytes, std::size_t length) {
  if (&stream == &streams[0]) write_held_progress(true);
  outlet_output(stream, bytes, length);
}

void write_at_once(int fd, const char* bytes, std::size_t length) {
  // Only a non-blocking description may be written blind; any other gets a look first.
  const Outlet& stream = fd == STDOUT_FILENO ? streams[0] : streams[1];
  long ignored = outlet_write_now(stream, bytes, length);
  (void)ignored;
}

}  // namespace

void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) close(null_fd);
    }
  }
}

void console_start() {
  occupy_standard_descriptors();
  for (Outlet& stream : streams) outlet_prepare(stream);
  output_is_terminal = isatty(STDOUT_FILENO) == 1;
  std::atexit(console_finish);
}

void console_output(const char* bytes, std::size_t length) { output(streams[0], bytes, length); }

void progress_output(const char* bytes, std::size_t length) {
  if (output_is_terminal) {
    set_held_length(0);  // the newest replaces the one held
  } else if (held_length() + length > sizeof held_progress) {
    write_held_progress(true);
  }
  if (length > sizeof held_progress) {
    output(streams[0], bytes, length);
    return;
  }
  std::memcpy(held_progress + held_length(), bytes, length);
  set_held_length(held_length() + length);
  write_held_progress(false);
}

void progress_due() { write_held_progress(false); }

std::int64_t progress_due_at() {
  if (held_length() == 0 || (output_is_terminal && streams[0].count > 0)) {
    return INT64_MAX;
  }
  return boundary_of(progress_tick + 1);
}

void note_output(const char* bytes, std::size_t length) {
  // The two streams often share one screen or one pipe: the progress text written first
  // keeps the lines in the order the program wrote them.
  write_held_progress(true);
  output(streams[1], bytes, length);
}

void note_format(const char* format, ...) {
  char line[CONSOLE_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  int length = note_format_line(line, format, arguments);
  va_end(arguments);
  if (length >= 0) note_output(line, static_cast<std::size_t>(length));
}

int console_poll_fd(int which) { return outlet_poll_fd(streams[which]); }

void console_flush(int which) {
  outlet_flush(streams[which]);
  if (which == 0) write_held_progress(false);
}

void console_deliver() {
  // The bytes already counted in a note: a second delivery (the exit's, after the end's)
  // names only what was dropped since.
  static unsigned long dropped_noted = 0;
  std::int64_t deadline = clock_now() + OUTLET_FINISH_NANOSECONDS;
  write_held_progress(true);
  for (Outlet& stream : streams) outlet_finish(stream, deadline);
  if (streams[0].dropped > dropped_noted) {
    note_format("%lu bytes of console output could not be delivered and were dropped",
                streams[0].dropped - dropped_noted);
    dropped_noted = streams[0].dropped;
    outlet_flush(streams[1]);
  }
}

void console_progress_at_once() {
  const std::size_t length = held_length();
  if (length == 0 || streams[0].count > 0) return;  // held text behind kept text stays
  long written = outlet_write_now(streams[0], held_progress, length);
  if (written > 0) streams[0].line_ended = held_progress[written - 1] == '\n';
}

void console_finish() { console_deliver(); }

void console_end_line_at_once() {
  if (!streams[0].line_ended) write_at_once(STDOUT_FILENO, "\n", 1);
}

void note_at_once(const char* text, std::size_t length) {
  write_at_once(STDERR_FILENO, text, length);
}

}  // namespace posix_detail
