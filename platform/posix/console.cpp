// Standard output for the program's texts, standard error for the lines radprog adds; a
// reader that stops reading never holds the run (see console.h).
#include "platform/posix/console.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

constexpr std::int64_t FINISH_NANOSECONDS = 1000000000;  // what the exit gives kept bytes

// How a write to a stream is kept from waiting.
enum class Writing {
  DIRECT,   // a regular file or a block device: a write never waits for a reader
  OWN,      // a non-blocking description: our own, or one already non-blocking
  SOCKET,   // send with MSG_DONTWAIT, which leaves the description alone
  GUARDED,  // none of those could be had: poll first, then at most PIPE_BUF bytes
};

struct Stream {
  int standard_fd;
  char* storage;
  int capacity;
  volatile sig_atomic_t fd;  // where the bytes go
  Writing writing = Writing::GUARDED;
  bool broken = false;  // the stream failed for good (no reader, no space): all is dropped
  int head = 0;
  int count = 0;
  unsigned long dropped = 0;
};

char output_storage[65536];
char error_storage[8192];
Stream streams[2] = {{STDOUT_FILENO, output_storage, sizeof output_storage, STDOUT_FILENO},
                     {STDERR_FILENO, error_storage, sizeof error_storage, STDERR_FILENO}};
volatile sig_atomic_t line_ended = 1;  // the last byte standard output took was a line end

// Standard output is a terminal: a progress line there may be replaced by the next before
// it is written (console_progress in platform.h). The newest one waits here.
bool output_is_terminal = false;
char kept_progress[32];
std::size_t kept_progress_length = 0;
// The clock tick in which the terminal was last handed a progress line: it gets at most one
// a tick, which the eye cannot tell from one a record.
std::int64_t progress_tick = -1;

// The same file as `fd` opened again, non-blocking: a pipe, a FIFO or a terminal gets an
// open file description of its own, whose O_NONBLOCK no other process sees. -1 when that
// cannot be had (no /proc, no permission, a FIFO without a reader).
int own_description(int fd, const struct stat& original) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int flags = fcntl(fd, F_GETFL);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (flags & O_APPEND));
  if (own < 0) return -1;
  struct stat reopened;
  if (fstat(own, &reopened) != 0 || reopened.st_dev != original.st_dev ||
      reopened.st_ino != original.st_ino || reopened.st_rdev != original.st_rdev) {
    close(own);
    return -1;
  }
  return own;
}

void prepare(Stream& stream) {
  struct stat status;
  if (fstat(stream.standard_fd, &status) != 0) return;
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    stream.writing = Writing::DIRECT;
  } else if (S_ISSOCK(status.st_mode)) {
    stream.writing = Writing::SOCKET;
  } else if (fcntl(stream.standard_fd, F_GETFL) & O_NONBLOCK) {
    stream.writing = Writing::OWN;
  } else {
    int own = own_description(stream.standard_fd, status);
    if (own >= 0) {
      stream.fd = own;
      stream.writing = Writing::OWN;
    }
  }
}

// One write that never waits; what write gives (-1 with errno EAGAIN when nothing fits).
ssize_t write_now(const Stream& stream, const char* bytes, std::size_t length) {
  int fd = stream.fd;
  switch (stream.writing) {
    case Writing::DIRECT:
    case Writing::OWN:
      return write(fd, bytes, length);
    case Writing::SOCKET:
      return send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Writing::GUARDED:
      break;
  }
  pollfd room{fd, POLLOUT, 0};
  if (poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) {
    if (room.revents & (POLLERR | POLLHUP | POLLNVAL)) return write(fd, bytes, 1);
    errno = EAGAIN;
    return -1;
  }
  return write(fd, bytes, length < PIPE_BUF ? length : PIPE_BUF);
}

// Writes from `bytes` until the stream refuses; returns how many it took, and marks the
// stream broken when it failed for good.
std::size_t deliver(Stream& stream, const char* bytes, std::size_t length) {
  std::size_t taken = 0;
  while (taken < length && !stream.broken) {
    ssize_t written = write_now(stream, bytes + taken, length - taken);
    if (written > 0) {
      taken += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      stream.broken = true;  // EPIPE, EFBIG, ENOSPC, EIO: nobody can read it any more
    }
  }
  if (&stream == &streams[0] && taken > 0) line_ended = bytes[taken - 1] == '\n';
  return taken;
}

void drop_kept(Stream& stream) {
  stream.dropped += static_cast<unsigned long>(stream.count);
  stream.head = stream.count = 0;
}

void flush(Stream& stream) {
  while (stream.count > 0 && !stream.broken) {
    std::size_t first = static_cast<std::size_t>(stream.capacity - stream.head < stream.count
                                                     ? stream.capacity - stream.head
                                                     : stream.count);
    std::size_t taken = deliver(stream, stream.storage + stream.head, first);
    stream.head = (stream.head + static_cast<int>(taken)) % stream.capacity;
    stream.count -= static_cast<int>(taken);
    if (taken < first) break;
  }
  if (stream.broken) drop_kept(stream);
}

void output(Stream& stream, const char* bytes, std::size_t length);

// Hands the kept progress line to the terminal once it has taken everything before it and
// no progress line went out in this clock tick yet; with `now`, as other text follows or
// the program ends, it goes in any case. A line the terminal cannot take yet stays kept,
// to be replaced by the next.
void write_kept_progress(bool now) {
  if (kept_progress_length == 0) return;
  Stream& stream = streams[0];
  if (stream.count > 0) flush(stream);
  std::int64_t tick = tick_at(clock_now());
  if (!now && (stream.count > 0 || tick == progress_tick)) return;
  std::size_t length = kept_progress_length;
  kept_progress_length = 0;
  progress_tick = tick;
  output(stream, kept_progress, length);
}

void output(Stream& stream, const char* bytes, std::size_t length) {
  if (stream.count > 0) flush(stream);
  if (&stream == &streams[0]) write_kept_progress(true);
  // Nothing kept back: straight out, as far as the stream takes it.
  std::size_t taken = stream.count == 0 ? deliver(stream, bytes, length) : 0;
  if (stream.broken) {
    stream.dropped += static_cast<unsigned long>(length - taken);
    return;
  }
  for (; taken < length && stream.count < stream.capacity; ++taken) {
    stream.storage[(stream.head + stream.count) % stream.capacity] = bytes[taken];
    ++stream.count;
  }
  stream.dropped += static_cast<unsigned long>(length - taken);
}

void write_at_once(int fd, const char* bytes, std::size_t length) {
  // Only a non-blocking description may be written blind; any other gets a look first.
  const Stream& stream = fd == STDOUT_FILENO ? streams[0] : streams[1];
  ssize_t ignored = write_now(stream, bytes, length);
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
  for (Stream& stream : streams) prepare(stream);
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

int console_poll_fd(int which) {
  const Stream& stream = streams[which];
  return stream.count > 0 && !stream.broken ? static_cast<int>(stream.fd) : -1;
}

void console_flush(int which) {
  flush(streams[which]);
  if (which == 0) write_kept_progress(false);
}

void console_finish() {
  std::int64_t deadline = clock_now() + FINISH_NANOSECONDS;
  write_kept_progress(true);
  for (Stream& stream : streams) {
    flush(stream);
    while (stream.count > 0 && !stream.broken) {
      std::int64_t remaining = deadline - clock_now();
      if (remaining <= 0) break;
      pollfd room{stream.fd, POLLOUT, 0};
      poll(&room, 1, static_cast<int>(remaining / 1000000) + 1);
      flush(stream);
    }
    drop_kept(stream);
  }
  if (streams[0].dropped > 0) {
    note_format("%lu bytes of console output could not be delivered and were dropped",
                streams[0].dropped);
    flush(streams[1]);
  }
}

void console_end_line_at_once() {
  if (!line_ended) write_at_once(STDOUT_FILENO, "\n", 1);
}

void note_at_once(const char* text, std::size_t length) {
  write_at_once(STDERR_FILENO, text, length);
}

}  // namespace posix_detail
