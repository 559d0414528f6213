// Streams out of the process that never hold the run (see outlet.h).
#include "platform/posix/outlet.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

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

// Writes from `bytes` until the stream refuses; returns how many it took, and marks the
// outlet broken when the stream failed for good.
std::size_t deliver(Outlet& outlet, const char* bytes, std::size_t length) {
  std::size_t taken = 0;
  while (taken < length && !outlet.broken) {
    long written = outlet_write_now(outlet, bytes + taken, length - taken);
    if (written > 0) {
      taken += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      // EPIPE, EFBIG, ENOSPC, EIO: nobody can read it any more.
      outlet.broken = true;
      outlet.error = written < 0 ? errno : EIO;
    }
  }
  if (taken > 0) outlet.line_ended = bytes[taken - 1] == '\n';
  return taken;
}

void drop_kept(Outlet& outlet) {
  outlet.dropped += static_cast<unsigned long>(outlet.count);
  outlet.head = outlet.count = 0;
}

// Appends `length` bytes, which fit, to the ring: at most two copies.
void store(Outlet& outlet, const char* bytes, std::size_t length) {
  const std::size_t capacity = static_cast<std::size_t>(outlet.capacity);
  const std::size_t end = (static_cast<std::size_t>(outlet.head + outlet.count)) % capacity;
  const std::size_t first = capacity - end < length ? capacity - end : length;
  std::memcpy(outlet.storage + end, bytes, first);
  std::memcpy(outlet.storage, bytes + first, length - first);
  outlet.count += static_cast<int>(length);
}

std::size_t room(const Outlet& outlet) {
  return static_cast<std::size_t>(outlet.capacity - outlet.count);
}

}  // namespace

void outlet_prepare(Outlet& outlet) {
  struct stat status;
  if (fstat(outlet.fd, &status) != 0) return;
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    outlet.writing = Writing::DIRECT;
  } else if (S_ISSOCK(status.st_mode)) {
    outlet.writing = Writing::SOCKET;
  } else if (fcntl(outlet.fd, F_GETFL) & O_NONBLOCK) {
    outlet.writing = Writing::OWN;
  } else {
    int own = own_description(outlet.fd, status);
    if (own >= 0) {
      outlet.fd = own;
      outlet.writing = Writing::OWN;
    }
  }
}

long outlet_write_now(const Outlet& outlet, const char* bytes, std::size_t length) {
  int fd = outlet.fd;
  switch (outlet.writing) {
    case Writing::DIRECT:
    case Writing::OWN:
      return write(fd, bytes, length);
    case Writing::SOCKET:
      return send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Writing::GUARDED:
      break;
  }
  pollfd ready{fd, POLLOUT, 0};
  if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) {
    if (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) return write(fd, bytes, 1);
    errno = EAGAIN;
    return -1;
  }
  return write(fd, bytes, length < PIPE_BUF ? length : PIPE_BUF);
}

void outlet_flush(Outlet& outlet) {
  while (outlet.count > 0 && !outlet.broken) {
    std::size_t first = static_cast<std::size_t>(outlet.capacity - outlet.head < outlet.count
                                                     ? outlet.capacity - outlet.head
                                                     : outlet.count);
    std::size_t taken = deliver(outlet, outlet.storage + outlet.head, first);
    outlet.head = (outlet.head + static_cast<int>(taken)) % outlet.capacity;
    outlet.count -= static_cast<int>(taken);
    if (taken < first) break;
  }
  if (outlet.broken) drop_kept(outlet);
}

void outlet_output(Outlet& outlet, const char* bytes, std::size_t length) {
  if (outlet.count > 0) outlet_flush(outlet);
  // Nothing kept back: straight out, as far as the stream takes it.
  std::size_t taken = outlet.count == 0 ? deliver(outlet, bytes, length) : 0;
  if (outlet.broken) {
    outlet.dropped += static_cast<unsigned long>(length - taken);
    return;
  }
  std::size_t kept = length - taken < room(outlet) ? length - taken : room(outlet);
  store(outlet, bytes + taken, kept);
  outlet.dropped += static_cast<unsigned long>(length - taken - kept);
}

bool outlet_keep(Outlet& outlet, const char* bytes, std::size_t length) {
  if (!outlet.broken && room(outlet) < length) outlet_flush(outlet);
  if (outlet.broken || room(outlet) < length) {
    outlet.dropped += static_cast<unsigned long>(length);
    return false;
  }
  store(outlet, bytes, length);
  return true;
}

void outlet_finish(Outlet& outlet, std::int64_t deadline) {
  outlet_flush(outlet);
  while (outlet.count > 0 && !outlet.broken) {
    std::int64_t remaining = deadline - clock_now();
    if (remaining <= 0) break;
    pollfd ready{outlet.fd, POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(remaining / 1000000) + 1);
    outlet_flush(outlet);
  }
  drop_kept(outlet);
}

int outlet_poll_fd(const Outlet& outlet) {
  return outlet.count > 0 && !outlet.broken ? static_cast<int>(outlet.fd) : -1;
}

}  // namespace posix_detail
