// Standard output for the program's texts, standard error for the lines radprog adds.
#include "platform/posix/console.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdarg>

#include "platform/platform.h"
#include "platform/posix/serial_ports.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {

namespace {

void write_all(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written > 0) {
      bytes += written;
      length -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      service(nth_boundary_after(clock_now(), 1), fd, POLLOUT);
    } else {
      return;  // EPIPE and the like: nobody reads the console any more
    }
  }
}

}  // namespace

void console_output(const char* bytes, std::size_t length) {
  write_all(STDOUT_FILENO, bytes, length);
}

void note_output(const char* bytes, std::size_t length) { write_all(STDERR_FILENO, bytes, length); }

void console_format(const char* format, ...) {
  char text[CONSOLE_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  int length = console_format_line(text, format, arguments);
  va_end(arguments);
  if (length >= 0) console_output(text, static_cast<std::size_t>(length));
}

}  // namespace posix_detail
