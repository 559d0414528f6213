// Standard output for the program's texts, standard error for the lines radprog adds; a
// reader that stops reading never holds the run (see console.h).
#include "platform/posix/console.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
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

// Standard output is a terminal: a progress line there may be replaced by the next before
// it is written (console_progress in platform/console.h). The newest one waits here.
bool output_is_terminal = false;
char kept_progress[32];
std::size_t kept_progress_length = 0;
// The clock tick in which the terminal was last handed a progress line: it gets at most one
// a tick, which the eye cannot tell from one a record.
std::int64_t progress_tick = -1;

void output(Outlet& stream, const char* bytes, std::size_t length);

// Hands the kept progress line to the terminal once it has taken everything before it and
// no progress line went out in this clock tick yet; with `now`, as other text follows or
// the program ends, it goes in any case. A line the terminal cannot take yet stays kept,
// to be replaced by the next.
void write_kept_progress(bool now) {
  if (kept_progress_length == 0) return;
  Outlet& stream = streams[0];
  if (stream.count > 0) outlet_flush(stream);
  std::int64_t tick = tick_at(clock_now());
  if (!now && (stream.count > 0 || tick == progress_tick)) return;
  std::size_t length = kept_progress_length;
  kept_progress_length = 0;
  progress_tick = tick;
  output(stream, kept_progress, length);
}

void output(Outlet& stream, const char* bytes, std::size_t length) {
  if (stream.count > 0) outlet_flush(stream);
  if (&stream == &streams[0]) write_kept_progress(true);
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
  if (!output_is_terminal || length > sizeof kept_progress) {
    output(streams[0], bytes, length);
    return;
  }
  std::memcpy(kept_progress, bytes, length);
  kept_progress_length = length;
  write_kept_progress(false);
}

void progress_due() { write_kept_progress(false); }

void note_output(const char* bytes, std::size_t length) {
  // On a terminal the two streams share one screen: the progress line shown first keeps
  // the lines in the order the program wrote them.
  if (output_is_terminal) write_kept_progress(true);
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
  if (which == 0) write_kept_progress(false);
}

void console_finish() {
  std::int64_t deadline = clock_now() + OUTLET_FINISH_NANOSECONDS;
  write_kept_progress(true);
  for (Outlet& stream : streams) outlet_finish(stream, deadline);
  if (streams[0].dropped > 0) {
    note_format("%lu bytes of console output could not be delivered and were dropped",
                streams[0].dropped);
    outlet_flush(streams[1]);
  }
}

void console_end_line_at_once() {
  if (!streams[0].line_ended) write_at_once(STDOUT_FILENO, "\n", 1);
}

void note_at_once(const char* text, std::size_t length) {
  write_at_once(STDERR_FILENO, text, length);
}

}  // namespace posix_detail
