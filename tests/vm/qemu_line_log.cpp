// A library the guest rig preloads into QEMU. QEMU passes the guest UART's and the guest
// FTDI adapter's modem-control settings to the host terminal as TIOCMGET and TIOCMSET
// requests, and the guest's break as tcsendbreak; a pseudo-terminal refuses the first two
// and has no break. For each terminal named in RADPROG_VM_LINES ("PTY=SOCKET,PTY=SOCKET"),
// this library answers the modem-line requests from the state it records (CTS, DSR and CD
// read as on, as from a radio that ties them on) and sends every RTS and DTR setting and
// every break, with its CLOCK_MONOTONIC time, as one datagram to the Unix socket SOCKET,
// where radiosim --line-events listens, and each rate QEMU sets on the terminal:
//   "<nanoseconds> lines <rts 0|1> <dtr 0|1>"   "<nanoseconds> break"   "<nanoseconds> rate
//   <bit/s>"
// A terminal named "PTY=SOCKET=paced" also gets the transmit time of a real line: each byte
// QEMU writes to it takes ten bit times at the rate last set, and until then a write is
// refused with EAGAIN and poll reports the terminal not writable, so QEMU's UART keeps the
// byte in its FIFO (with the transmitter-empty bit clear) and the guest's queue fills as on
// a real port. Only for the UART: QEMU writes to the FTDI adapter's terminal with retries
// that hold the guest's processor.
// A terminal named "PTY=SOCKET=loop" has a plug that loops RTS to CTS and DTR to DSR
// instead: CTS reads as the RTS last set, DSR as the DTR, CD and RI as off.
// A terminal named "PTY=SOCKET=log" has a line log, the file SOCKET.log: one line per
// event in the order QEMU made them, each with its CLOCK_MONOTONIC time in seconds, for
// every byte QEMU wrote to the terminal and every setting it made:
//   "<seconds> byte <HH>"   "<seconds> lines <rts> <dtr>"   "<seconds> break"
//   "<seconds> rate <bit/s>"
// Options may be combined ("PTY=SOCKET=paced=loop=log").
// Other descriptors and requests go to the C library unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);
using BreakFunction = int (*)(int, int);
using SetAttributesFunction = int (*)(int, int, const termios*);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using WritevFunction = ssize_t (*)(int, const iovec*, int);
using PpollFunction = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

struct Line {
  char pty[64];
  sockaddr_un socket_address;
  int bits;                // TIOCM_RTS and TIOCM_DTR as last set
  bool paced;              // writes take the line's transmit time
  bool looped;             // CTS follows RTS and DSR follows DTR
  int log_fd;              // the line log, or -1
  int rate;                // bit/s, as QEMU last set it
  long long line_free_at;  // CLOCK_MONOTONIC ns at which the next byte may start
};

constexpr int kMaxLines = 4;
Line lines[kMaxLines];
int line_count = 0;
bool any_paced = false;
bool any_logged = false;
int event_socket = -1;

IoctlFunction real_ioctl() {
  static IoctlFunction next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  return next;
}

WriteFunction real_write() {
  static WriteFunction next = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  return next;
}

__attribute__((constructor)) void set_up() {
  const char* setting = getenv("RADPROG_VM_LINES");
  if (setting == nullptr) return;
  char copy[1024];
  snprintf(copy, sizeof copy, "%s", setting);
  char* save = nullptr;
  for (char* item = strtok_r(copy, ",", &save); item != nullptr && line_count < kMaxLines;
       item = strtok_r(nullptr, ",", &save)) {
    char* equals = strchr(item, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    Line& line = lines[line_count++];
    snprintf(line.pty, sizeof line.pty, "%s", item);
    line.paced = false;
    line.looped = false;
    bool logged = false;
    char* option = strchr(equals + 1, '=');
    while (option != nullptr) {
      *option = '\0';
      char* next = strchr(option + 1, '=');
      if (next != nullptr) *next = '\0';
      line.paced = line.paced || strcmp(option + 1, "paced") == 0;
      line.looped = line.looped || strcmp(option + 1, "loop") == 0;
      logged = logged || strcmp(option + 1, "log") == 0;
      if (next != nullptr) *next = '=';
      option = next;
    }
    any_paced = any_paced || line.paced;
    line.socket_address.sun_family = AF_UNIX;
    snprintf(line.socket_address.sun_path, sizeof line.socket_address.sun_path, "%s", equals + 1);
    line.bits = 0;
    line.rate = 9600;
    line.line_free_at = 0;
    line.log_fd = -1;
    if (logged) {
      char path[sizeof line.socket_address.sun_path + 8];
      snprintf(path, sizeof path, "%s.log", line.socket_address.sun_path);
      line.log_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
      any_logged = any_logged || line.log_fd >= 0;
    }
  }
  event_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// The recorded line behind `fd`, or nullptr when `fd` is not one of the terminals.
Line* line_of(int fd) {
  if (line_count == 0) return nullptr;
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[64];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return nullptr;
  target[n] = '\0';
  for (int i = 0; i < line_count; ++i) {
    if (strcmp(lines[i].pty, target) == 0) return &lines[i];
  }
  return nullptr;
}

long long now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Adds one line, "<seconds> <what>", to the line log of `line`, if it has one.
void log_event(const Line& line, long long ns, const char* what) {
  if (line.log_fd < 0) return;
  char text[96];
  const int n = snprintf(text, sizeof text, "%lld.%09lld %s\n", ns / 1000000000LL,
                         ns % 1000000000LL, what);
  const int saved = errno;
  if (real_write()(line.log_fd, text, static_cast<size_t>(n)) < 0) {
    // Nothing to do: a log cut short shows as missing events.
  }
  errno = saved;
}

// Logs each of the `n` bytes QEMU wrote to the terminal of `line`.
void log_bytes(const Line& line, const unsigned char* bytes, ssize_t n) {
  if (line.log_fd < 0) return;
  const long long ns = now_ns();
  for (ssize_t i = 0; i < n; ++i) {
    char what[16];
    snprintf(what, sizeof what, "byte %02X", bytes[i]);
    log_event(line, ns, what);
  }
}

void send_event(const Line& line, const char* what) {
  char text[96];
  const long long ns = now_ns();
  const int n = snprintf(text, sizeof text, "%lld %s", ns, what);
  log_event(line, ns, what);
  const int saved = errno;
  sendto(event_socket, text, static_cast<size_t>(n), MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&line.socket_address), sizeof line.socket_address);
  errno = saved;
}

void set_bits(Line* line, int bits) {
  line->bits = bits & (TIOCM_RTS | TIOCM_DTR);
  char text[32];
  snprintf(text, sizeof text, "lines %d %d", (line->bits & TIOCM_RTS) ? 1 : 0,
           (line->bits & TIOCM_DTR) ? 1 : 0);
  send_event(*line, text);
}

// The input lines a loop plug makes from the output lines `bits`.
int input_lines_looped(int bits) {
  return ((bits & TIOCM_RTS) ? TIOCM_CTS : 0) | ((bits & TIOCM_DTR) ? TIOCM_DSR : 0);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
    Line* line = line_of(fd);
    if (line != nullptr) {
      int* bits = static_cast<int*>(argument);
      if (request == TIOCMGET) {
        *bits = line->bits |
                (line->looped ? input_lines_looped(line->bits) : TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
      } else if (request == TIOCMSET) {
        set_bits(line, *bits);
      } else if (request == TIOCMBIS) {
        set_bits(line, line->bits | *bits);
      } else {
        set_bits(line, line->bits & ~*bits);
      }
      return 0;
    }
  }
  return real_ioctl()(fd, request, argument);
}

extern "C" int tcsendbreak(int fd, int duration) noexcept {
  Line* line = line_of(fd);
  if (line != nullptr) {
    send_event(*line, "break");
    return 0;
  }
  static BreakFunction next = reinterpret_cast<BreakFunction>(dlsym(RTLD_NEXT, "tcsendbreak"));
  return next(fd, duration);
}

extern "C" int tcsetattr(int fd, int when, const termios* settings) noexcept {
  static SetAttributesFunction next =
      reinterpret_cast<SetAttributesFunction>(dlsym(RTLD_NEXT, "tcsetattr"));
  Line* line = line_of(fd);
  if (line != nullptr && settings != nullptr) {
    static const struct {
      speed_t speed;
      int rate;
    } kRates[] = {{B50, 50},         {B75, 75},         {B110, 110},      {B134, 134},
                  {B150, 150},       {B200, 200},       {B300, 300},      {B600, 600},
                  {B1200, 1200},     {B1800, 1800},     {B2400, 2400},    {B4800, 4800},
                  {B9600, 9600},     {B19200, 19200},   {B38400, 38400},  {B57600, 57600},
                  {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
    const speed_t speed = cfgetospeed(settings);
    for (const auto& entry : kRates) {
      if (entry.speed != speed) continue;
      char text[32];
      snprintf(text, sizeof text, "rate %d", entry.rate);
      send_event(*line, text);
      line->rate = entry.rate;
    }
  }
  return next(fd, when, settings);
}

namespace {

// The paced line behind `fd`, or nullptr.
Line* paced_line_of(int fd) {
  if (!any_paced) return nullptr;
  Line* line = line_of(fd);
  return line != nullptr && line->paced ? line : nullptr;
}

// Nanoseconds one byte (start bit, eight data bits, stop bit) takes on `line`.
long long byte_time(const Line& line) { return 10LL * 1000000000LL / line.rate; }

// How many of `size` bytes may go out now on `line` (at most one), taking their time.
size_t allowance(Line* line, size_t size) {
  if (size == 0) return 0;
  const long long now = now_ns();
  if (now < line->line_free_at) return 0;
  line->line_free_at = now + byte_time(*line);
  return 1;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
  Line* line = any_paced || any_logged ? line_of(fd) : nullptr;
  if (line != nullptr && line->paced) {
    size = allowance(line, size);
    if (size == 0) {
      errno = EAGAIN;
      return -1;
    }
  }
  const ssize_t n = real_write()(fd, bytes, size);
  if (line != nullptr && n > 0) log_bytes(*line, static_cast<const unsigned char*>(bytes), n);
  return n;
}

extern "C" ssize_t writev(int fd, const iovec* parts, int count) {
  static WritevFunction next = reinterpret_cast<WritevFunction>(dlsym(RTLD_NEXT, "writev"));
  Line* line = any_paced || any_logged ? line_of(fd) : nullptr;
  if (line != nullptr && line->paced) {
    for (int i = 0; i < count; ++i) {
      if (parts[i].iov_len == 0) continue;
      if (allowance(line, parts[i].iov_len) == 0) {
        errno = EAGAIN;
        return -1;
      }
      iovec one = {parts[i].iov_base, 1};
      const ssize_t n = next(fd, &one, 1);
      if (n > 0) log_bytes(*line, static_cast<const unsigned char*>(parts[i].iov_base), n);
      return n;
    }
  }
  const ssize_t n = next(fd, parts, count);
  ssize_t left = n;
  for (int i = 0; line != nullptr && i < count && left > 0; ++i) {
    const ssize_t part = static_cast<ssize_t>(parts[i].iov_len) < left
                             ? static_cast<ssize_t>(parts[i].iov_len)
                             : left;
    log_bytes(*line, static_cast<const unsigned char*>(parts[i].iov_base), part);
    left -= part;
  }
  return n;
}

// QEMU's main loop waits for a refused byte's terminal to become writable: a paced line is
// not writable until its next byte may start.
extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  static PpollFunction next = reinterpret_cast<PpollFunction>(dlsym(RTLD_NEXT, "ppoll"));
  constexpr nfds_t kMaxHeld = 8;
  nfds_t held[kMaxHeld];
  nfds_t held_count = 0;
  long long due = 0;
  for (nfds_t i = 0; i < count && held_count < kMaxHeld; ++i) {
    if (fds[i].fd < 0 || !(fds[i].events & POLLOUT)) continue;
    Line* line = paced_line_of(fds[i].fd);
    if (line == nullptr || now_ns() >= line->line_free_at) continue;
    if (due == 0 || line->line_free_at < due) due = line->line_free_at;
    fds[i].events &= static_cast<short>(~POLLOUT);
    held[held_count++] = i;
  }
  if (held_count == 0) return next(fds, count, timeout, mask);
  long long wait = due - now_ns();
  if (wait < 0) wait = 0;
  if (timeout != nullptr) {
    const long long asked = timeout->tv_sec * 1000000000LL + timeout->tv_nsec;
    if (asked < wait) wait = asked;
  }
  timespec shorter = {static_cast<time_t>(wait / 1000000000LL),
                      static_cast<long>(wait % 1000000000LL)};
  int ready = next(fds, count, &shorter, mask);
  const bool now_due = now_ns() >= due;
  for (nfds_t k = 0; k < held_count; ++k) {
    pollfd& entry = fds[held[k]];
    entry.events |= POLLOUT;
    if (ready >= 0 && now_due) {
      if (entry.revents == 0) ++ready;
      entry.revents |= POLLOUT;
    }
  }
  return ready;
}
