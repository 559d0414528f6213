// The serial ports: open and close with their settings saved and put back, the receive and
// transmit rings, the modem lines, and the poll loop that every call and wait runs.
#include "platform/posix/serial_ports.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/byte_ring.h"
#include "platform/posix/console.h"
#include "platform/posix/guardian.h"
#include "platform/posix/keyboard.h"
#include "platform/posix/line_settings.h"
#include "platform/posix/line_trace_writer.h"
#include "platform/posix/rfc2217_port.h"
#include "platform/posix/signals.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

constexpr int MAX_BUFFER = INT16_MAX;
constexpr std::int64_t DRAIN_POLL_NANOSECONDS = 1000000;  // the shortest wait for the drain
// The kernel may end a ppoll up to 0.1% of its timeout late (0.5% for a process of lowered
// priority). A sleep longer than a tick stops short by 1/128 of it, and the short sleep that
// follows ends at the deadline.
constexpr std::int64_t LONG_SLEEP_NANOSECONDS = 60000000;
constexpr std::int64_t LONG_SLEEP_SHORTENING = 128;
// While bytes stream in, a receive wait takes them in batches, as a UART's FIFO or a USB
// adapter hands them over: it sleeps as long as the last batch took on the line, at least
// MIN_BATCH_BYTES and at most MAX_BATCH_BYTES byte times.
constexpr int MIN_BATCH_BYTES = 8;
// A poll this recent counts as the keyboard's state now: the program's tests of the
// keyboard between two waits (before a send, before the reply wait) make no system call of
// their own, and a keystroke in that window is seen by the next poll, the wait's.
constexpr std::int64_t FRESH_POLL_NANOSECONDS = 250000;
constexpr int MAX_BATCH_BYTES = 16;

struct Port {
  int fd = -1;
  bool lost = false;   // the device vanished: the descriptor is no longer touched
  int rescue_fd = -1;  // the device opened again after the loss, to set RTS and DTR on
  char path[PATH_MAX] = {};
  SavedLineSettings saved_settings{};
  bool exclusive = false;        // TIOCEXCL taken, to hand back with TIOCNXCL
  bool set_low_latency = false;  // ASYNC_LOW_LATENCY set by the open, to clear at the close
  Ring receive;
  Ring transmit;
  std::int16_t rts = 0;
  std::int16_t dtr = 0;
  std::int32_t rate = 0;  // the line's rate as set
  // Bytes are streaming in: the last read took `batch` bytes and left the device empty, and
  // nothing has been sent since, so more are likely on their way.
  bool streaming = false;
  int batch = 0;
  bool network = false;  // an RFC 2217 connection (rfc2217_port.h), not a local device

  bool usable() const { return fd >= 0 && !lost; }
};

Port ports[COM_PORT_COUNT];
std::uint8_t receive_storage[COM_PORT_COUNT][MAX_BUFFER];
std::uint8_t transmit_storage[COM_PORT_COUNT][MAX_BUFFER];
bool first_open_begun = false;
bool first_open_done = false;
std::int64_t last_poll_end = -FRESH_POLL_NANOSECONDS;  // when the last ppoll returned

Port* port_at(std::int16_t port) {
  return port >= 0 && port < COM_PORT_COUNT ? &ports[port] : nullptr;
}

// The errors of a device that is no longer there (a USB adapter pulled, a pseudo-terminal
// whose master closed).
bool vanished(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// The refusals of a device that has no modem lines or serial driver (a pseudo-terminal).
bool refused(int error) { return error == ENOTTY || error == EINVAL; }

// The descriptor of a lost port is dead (hung up, or its device gone), but the device may
// still be there under its name: a fresh open asks it for RTS and DTR on (Vpp off) and is
// kept until the close, with HUPCL off so that the close leaves them on.
void rescue(Port& port) {
  int index = static_cast<int>(&port - ports);
  if (port.network) {
    // A server that is still there takes RTS and DTR on over a new connection.
    if (!rfc2217_rescue(index, port.path)) {
      note_format(
          "Vpp may still be on: %s could not be reached again to set RTS and DTR on (%s); "
          "check the server's port, or power-cycle the radio",
          port.path, std::strerror(errno));
    }
    return;
  }
  int fd = open(port.path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int error = errno;
  if (fd >= 0) {
    termios settings;
    if (tcgetattr(fd, &settings) == 0 && (settings.c_cflag & HUPCL)) {
      settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
      tcsetattr(fd, TCSANOW, &settings);
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &lines) == 0 || refused(errno)) {
      port.rescue_fd = fd;
      track_port(index, fd, &port.saved_settings);
      return;
    }
    error = errno;
    close(fd);
  }
  note_format(
      "Vpp may still be on: %s could not be opened again to set RTS and DTR on (%s); "
      "unplug the adapter, or power-cycle the radio",
      port.path, std::strerror(error));
}

void lose(Port& port, int error) {
  if (port.lost) return;
  port.lost = true;
  port.receive.clear();
  port.transmit.clear();
  track_port(static_cast<int>(&port - ports), -1, nullptr);
  trace_lost(static_cast<int>(&port - ports), port.path, error);
  note_format("serial device %s lost (%s): ending the run", port.path, std::strerror(error));
  char cause[PATH_MAX + 64];
  std::snprintf(cause, sizeof cause, "serial device %s lost (%s)", port.path, std::strerror(error));
  rescue(port);
  request_abort(cause);
}

// Runs `result` of an ioctl or tcflush on `port` past the vanished check. True when it
// worked or was merely refused.
bool device_answered(Port& port, int result) {
  if (result == 0) return true;
  if (vanished(errno)) lose(port, errno);
  return false;
}

int index_of(const Port& port) { return static_cast<int>(&port - ports); }

// Bytes of `port` still to go out: in its ring, or for a network port in its connection's
// queue.
bool output_waiting(const Port& port) {
  return port.transmit.count > 0 || (port.network && rfc2217_output_pending(index_of(port)));
}

void receive_from_device(Port& port) {
  iovec spans[2];
  int span_count = port.receive.free_spans(spans);
  ssize_t got = port.network ? rfc2217_read(index_of(port), port.fd, spans, span_count)
                             : readv(port.fd, spans, span_count);
  port.streaming = got > 0 && got < port.receive.room();
  if (got > 0) {
    port.receive.count += static_cast<int>(got);
    port.batch = static_cast<int>(got);
    trace_received(index_of(port), spans, static_cast<std::size_t>(got));
  } else if (got < 0 && (port.network || vanished(errno))) {
    lose(port, errno);
  }
}

void transmit_to_device(Port& port) {
  iovec spans[2];
  int span_count = port.transmit.held_spans(spans);
  ssize_t put = port.network ? rfc2217_write(index_of(port), port.fd, spans, span_count)
                             : writev(port.fd, spans, span_count);
  if (put > 0) {
    trace_sent(index_of(port), spans, static_cast<std::size_t>(put));
    port.transmit.consume(static_cast<int>(put));
  } else if (put < 0 && (port.network || vanished(errno))) {
    lose(port, errno);
  }
}

void service_port(Port& port, short revents) {
  if (port.network && !(revents & POLLNVAL)) {
    // A socket's hang-up or error shows in its read.
    if (revents & (POLLIN | POLLHUP | POLLERR)) receive_from_device(port);
    if ((revents & POLLOUT) && port.usable()) transmit_to_device(port);
  } else if (revents & POLLNVAL) {
    lose(port, EBADF);
  } else if (revents & (POLLERR | POLLHUP)) {
    int queued = 0;
    lose(port, ioctl(port.fd, TIOCOUTQ, &queued) != 0 ? errno : EIO);
  } else {
    if (revents & POLLIN) receive_from_device(port);
    if ((revents & POLLOUT) && port.usable()) transmit_to_device(port);
  }
}

// Tells the signal handlers whether the Vpp supply is off: RTS and DTR on at every open port.
void note_vpp_state() {
  bool off = true;
  for (const Port& port : ports) {
    if (port.fd >= 0 && !(port.rts && port.dtr)) off = false;
  }
  track_vpp(off);
}

// Sets `bit` (TIOCM_RTS or TIOCM_DTR) to `level`; returns the level it had.
std::int16_t set_line(std::int16_t index, int bit, std::int16_t level) {
  service(0);
  Port* port = port_at(index);
  if (port == nullptr || port->fd < 0) return 0;
  std::int16_t& tracked = bit == TIOCM_RTS ? port->rts : port->dtr;
  std::int16_t previous = tracked;
  tracked = level != 0 ? 1 : 0;
  trace_line_change(index, bit == TIOCM_RTS ? "RTS" : "DTR", tracked, port->rts, port->dtr);
  if (port->usable() && port->network) {
    bool queued =
        bit == TIOCM_RTS ? rfc2217_set_rts(index, tracked) : rfc2217_set_dtr(index, tracked);
    if (!queued) lose(*port, ENOBUFS);
  } else if (port->usable()) {
    int bits = bit;
    device_answered(*port, ioctl(port->fd, tracked ? TIOCMBIS : TIOCMBIC, &bits));
  }
  note_vpp_state();
  return previous;
}

// True when `port` holds a received byte for the program.
bool holds_received(const Port* port) {
  return port != nullptr && port->usable() && port->receive.count > 0;
}

// The bytes of `port` in the kernel's output queue (0 when it cannot tell).
int kernel_queued(Port& port) {
  int queued = 0;
  if (!device_answered(port, ioctl(port.fd, TIOCOUTQ, &queued))) return 0;
  return queued;
}

// True when nothing of `port` waits to be sent: its ring and the kernel's queue are empty.
bool transmit_drained(Port& port) {
  if (!port.usable()) return true;
  if (port.transmit.count > 0) return false;
  if (port.network) return rfc2217_drain_left(index_of(port), port.fd) == 0;
  return kernel_queued(port) == 0;
}

// How long the kernel's queue of `port` takes to leave on the line: the kernel does not
// signal the drain, so a wait for it lasts as long as the queued bytes need, not less.
std::int64_t drain_time(Port& port) {
  std::int64_t time = port.network
                          ? rfc2217_drain_left(index_of(port), port.fd)
                          : std::int64_t{kernel_queued(port)} * 10 * 1000000000 / port.rate;
  return time < DRAIN_POLL_NANOSECONDS ? DRAIN_POLL_NANOSECONDS : time;
}

// The termios constant for `rate`, or B0 when it has none.
speed_t standard_speed(std::int32_t rate) {
  struct Entry {
    std::int32_t rate;
    speed_t speed;
  };
  static const Entry table[] = {
      {50, B50},       {75, B75},       {110, B110},     {150, B150},
      {200, B200},     {300, B300},     {600, B600},     {1200, B1200},
      {1800, B1800},   {2400, B2400},   {4800, B4800},   {9600, B9600},
      {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (const Entry& entry : table) {
    if (entry.rate == rate) return entry.speed;
  }
  return B0;
}

void report_open_failure(const char* path, int error) {
  const char* hint = "";
  if (error == EACCES || error == EPERM) hint = " (is the user in the dialout group?)";
  if (error == EBUSY) hint = " (in use by another program)";
  if (error == ENOTTY) hint = " (not a serial device)";
  note_format("Can not open %s: %s%s", path, std::strerror(error), hint);
}

// The device behind port `index`: RADPROG_COM<n>, or /dev/ttyS<n-1> when unset. False
// (after printing why) when the setting cannot be used.
bool device_path(int index, char (&path)[PATH_MAX]) {
  char name[] = "RADPROG_COM1";
  name[sizeof name - 2] = static_cast<char>('1' + index);
  const char* setting = std::getenv(name);
  if (setting == nullptr) {
    std::snprintf(path, sizeof path, "/dev/ttyS%d", index);
    return true;
  }
  if (setting[0] == '\0') {
    note_format("Can not open COM%d: %s is empty", index + 1, name);
    return false;
  }
  if (std::strlen(setting) >= sizeof path) {
    note_format("Can not open COM%d: %s is too long", index + 1, name);
    return false;
  }
  for (const char* c = setting; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
      note_format("Can not open COM%d: %s holds a control character", index + 1, name);
      return false;
    }
  }
  std::strcpy(path, setting);
  return true;
}

// The standard descriptor (0-2) that is the terminal at `path`, or -1: a port there would
// make radprog's own keyboard and console the radio's line.
int own_terminal(const char* path) {
  struct stat device;
  if (stat(path, &device) != 0 || !S_ISCHR(device.st_mode)) return -1;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat standard;
    if (fstat(fd, &standard) == 0 && S_ISCHR(standard.st_mode) && isatty(fd) &&
        standard.st_rdev == device.st_rdev) {
      return fd;
    }
  }
  return -1;
}

// True when `path` names the controlling terminal's alias, /dev/tty.
bool is_controlling_terminal_alias(const char* path) {
  struct stat device;
  struct stat alias;
  return stat(path, &device) == 0 && stat("/dev/tty", &alias) == 0 && S_ISCHR(device.st_mode) &&
         device.st_rdev == alias.st_rdev;
}

// What the character device at `path` is when it is a terminal of the system's own and no
// line to a radio: the system console, a virtual console, the pseudo-terminal multiplexer
// (every open of which makes a new pseudo-terminal). nullptr for any other.
const char* system_terminal(const char* path) {
  struct stat device;
  if (stat(path, &device) != 0 || !S_ISCHR(device.st_mode)) return nullptr;
  const unsigned device_major = major(device.st_rdev);
  const unsigned device_minor = minor(device.st_rdev);
  constexpr unsigned VIRTUAL_CONSOLES = 64;  // minors of TTY_MAJOR below the serial ports
  if (device_major == TTYAUX_MAJOR && device_minor == 1) return "the system console";
  if (device_major == TTYAUX_MAJOR && device_minor == 2) return "the pseudo-terminal multiplexer";
  if (device_major == TTY_MAJOR && device_minor < VIRTUAL_CONSOLES) return "a virtual console";
  return nullptr;
}

void set_low_latency(int fd, bool on) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags = on ? (serial.flags | ASYNC_LOW_LATENCY) : (serial.flags & ~ASYNC_LOW_LATENCY);
  ioctl(fd, TIOCSSERIAL, &serial);
}

// Puts back what a partly done open changed on `port` and closes it.
void abandon_open(Port& port, bool settings_changed) {
  if (settings_changed) restore_line_settings(port.fd, port.saved_settings, false);
  if (port.set_low_latency) set_low_latency(port.fd, false);
  if (port.exclusive) ioctl(port.fd, TIOCNXCL);
  close(port.fd);
  port = Port{};
}

void at_program_exit() {
  port_close_all();
  keyboard_restore_terminal();
  signals_after_poll();  // an abort's cause not yet named
}

// The signal handlers are in place before anything is opened: a signal from the moment the
// first open begins is an abort request, so that none can end the process with a port open
// and no shutdown run (a server or a device the open has just reached, a guardian being
// started). The abort request shows once the open is done.
void before_first_open() {
  if (first_open_begun) return;
  first_open_begun = true;
  std::atexit(at_program_exit);
  install_signal_handlers();
}

// The keyboard takes the terminal once a port is open (Ctrl-C is a keystroke from then on;
// before, the terminal's SIGINT is the abort request).
void after_first_open() {
  if (first_open_done) return;
  first_open_done = true;
  keyboard_take_terminal();
}

// The port's settings for the run: raw, receiver on, modem lines not watched, no flow
// control, reads that never wait, and HUPCL off so no close drops RTS and DTR.
termios run_settings(const termios& original, std::int16_t data_bits, std::int16_t stop_bits) {
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  termios settings = original;
  cfmakeraw(&settings);
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  settings.c_cflag &=
      ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
  settings.c_cflag |= sizes[data_bits - 5] | CREAD | CLOCAL;
  if (stop_bits == 2) settings.c_cflag |= CSTOPB;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  return settings;
}

// A port on a network serial server (rfc2217_port.h): the same checks as a local open have
// been made; the connection takes the rate, the format and the lines.
std::int16_t open_network_port(std::int16_t index, std::int16_t receive_size,
                               std::int16_t transmit_size, std::int32_t rate,
                               std::int16_t stop_bits, std::int16_t data_bits, std::int16_t dtr,
                               std::int16_t rts) {
  Port& port = ports[index];
  occupy_standard_descriptors();
  const std::int32_t line_rate = com_line_rate(rate);
  port.fd = rfc2217_open(index, port.path, line_rate, data_bits, stop_bits, dtr, rts);
  if (port.fd < 0) {
    port = Port{};
    return COM_OPEN_FAILED;
  }
  port.network = true;
  port.rate = line_rate;
  port.dtr = dtr != 0 ? 1 : 0;
  port.rts = rts != 0 ? 1 : 0;
  port.receive.reset(receive_storage[index], receive_size);
  port.transmit.reset(transmit_storage[index], transmit_size);
  trace_open(index, port.path, line_rate, port.dtr, port.rts);
  track_port(index, port.fd, nullptr);  // an exit at once sends RTS and DTR on
  after_first_open();
  note_vpp_state();
  guardian_start(index, -1, port.path, nullptr, false);
  return 0;
}

}  // namespace

namespace {

// One ppoll over the ports, the keyboard, the signal pipe, the console and `extra_fd`, and
// whatever it finds done. `take_input` false leaves received bytes in the device (a batch
// is gathering); a vanished device still shows.
void poll_once(std::int64_t deadline, int extra_fd, short extra_events, bool take_input) {
  enum : int { KEYBOARD = COM_PORT_COUNT, WAKE, EXTRA, TRACE, CONSOLE };
  pollfd fds[COM_PORT_COUNT + 6];
  int owners[COM_PORT_COUNT + 6];
  nfds_t count = 0;
  auto add = [&](int fd, short events, int owner) {
    fds[count] = {fd, events, 0};
    owners[count++] = owner;
  };
  for (int index = 0; index < COM_PORT_COUNT; ++index) {
    const Port& port = ports[index];
    if (!port.usable()) continue;
    // Always polled, even with nothing to move, so that a vanished device shows.
    short events = 0;
    if (take_input && port.receive.room() > 0) events |= POLLIN;
    if (output_waiting(port)) events |= POLLOUT;
    add(port.fd, events, index);
  }
  int keyboard_fd = keyboard_poll_fd();
  if (keyboard_fd >= 0) add(keyboard_fd, POLLIN, KEYBOARD);
  if (signal_wake_fd() >= 0) add(signal_wake_fd(), POLLIN, WAKE);
  if (extra_fd >= 0) add(extra_fd, extra_events, EXTRA);
  // A console stream that keeps bytes back gets them out as its reader makes room.
  for (int which = 0; which < 2; ++which) {
    if (console_poll_fd(which) >= 0) add(console_poll_fd(which), POLLOUT, CONSOLE + which);
  }

  // A deadline of key_abort_at ends the sleep when it falls due.
  if (abort_deadline() < deadline) deadline = abort_deadline();
  std::int64_t remaining = deadline - clock_now();
  if (remaining < 0) remaining = 0;
  if (remaining > LONG_SLEEP_NANOSECONDS) remaining -= remaining / LONG_SLEEP_SHORTENING;
  timespec timeout{static_cast<time_t>(remaining / 1000000000),
                   static_cast<long>(remaining % 1000000000)};
  if (remaining > 0) {
    trace_flush();
    progress_due();
  }
  // The trace's lines that its reader could not take yet leave as it makes room.
  if (trace_poll_fd() >= 0) add(trace_poll_fd(), POLLOUT, TRACE);
  int ready = ppoll(fds, count, &timeout, nullptr);
  last_poll_end = clock_now();
  if (ready > 0) {
    for (nfds_t at = 0; at < count; ++at) {
      if (fds[at].revents == 0) continue;
      if (owners[at] < COM_PORT_COUNT) {
        if (ports[owners[at]].usable()) service_port(ports[owners[at]], fds[at].revents);
      } else if (owners[at] == KEYBOARD) {
        keyboard_service(fds[at].revents);
      } else if (owners[at] == WAKE) {
        drain_signal_wake();
      } else if (owners[at] == TRACE) {
        trace_flush();
      } else if (owners[at] >= CONSOLE) {
        console_flush(owners[at] - CONSOLE);
      }
    }
  }
  if (signals_after_poll()) keyboard_after_continue();
  check_abort_deadline();
}

// Sleeps until `deadline` while received bytes gather in the device, then takes them: a
// keystroke, a signal, output progress or a lost device end the sleep early.
void gather_batch(Port& port, std::int64_t deadline) {
  while (port.usable() && !keyboard_key_waiting() && clock_now() < deadline) {
    poll_once(deadline, -1, 0, false);
  }
  if (port.usable() && port.receive.room() > 0) receive_from_device(port);
}

// The time `bytes` bytes take on the line of `port` (ten bits a byte).
std::int64_t byte_times(const Port& port, int bytes) {
  return std::int64_t{bytes} * 10 * 1000000000 / port.rate;
}

}  // namespace

void service(std::int64_t deadline, int extra_fd, short extra_events) {
  poll_once(deadline, extra_fd, extra_events, true);
}

bool polled_just_now() { return clock_now() - last_poll_end < FRESH_POLL_NANOSECONDS; }

void service_pending() {
  // A non-blocking write takes what fits; the rest waits for the next poll.
  for (Port& port : ports) {
    if (port.usable() && output_waiting(port)) transmit_to_device(port);
  }
  if (console_poll_fd(0) >= 0 || console_poll_fd(1) >= 0) service(0);
}

void sleep_until(std::int64_t deadline, bool until_abort) {
  do {
    if (until_abort && abort_requested()) return;
    service(deadline);
  } while (clock_now() < deadline);
}

const char* port_device(std::int16_t index) {
  static char path[PATH_MAX];
  Port* port = port_at(index);
  if (port == nullptr) return "";
  if (port->path[0] != '\0') return port->path;
  char name[] = "RADPROG_COM1";
  name[sizeof name - 2] = static_cast<char>('1' + index);
  const char* setting = std::getenv(name);
  if (setting == nullptr) {
    std::snprintf(path, sizeof path, "/dev/ttyS%d", index);
  } else {
    std::snprintf(path, sizeof path, "%s", setting);
  }
  return path;
}

std::int16_t port_open(std::int16_t index, std::int16_t receive_size, std::int16_t transmit_size,
                       std::int32_t rate, std::int16_t parity, std::int16_t stop_bits,
                       std::int16_t data_bits, std::int16_t dtr, std::int16_t rts) {
  service(0);
  Port* found = port_at(index);
  if (found == nullptr) {
    note_format("Can not open COM%d: no such port (COM1 to COM%d)", index + 1, COM_PORT_COUNT);
    return COM_OPEN_FAILED;
  }
  Port& port = *found;
  if (port.fd >= 0) {
    note_format("Can not open %s: already open", port.path);
    return COM_OPEN_FAILED;
  }
  if (rate < COM_MIN_RATE || rate > COM_MAX_RATE) {
    note_format("Unsupported line speed %ld bit/s (%ld to %ld)", static_cast<long>(rate),
                static_cast<long>(COM_MIN_RATE), static_cast<long>(COM_MAX_RATE));
    return COM_OPEN_FAILED;
  }
  if (parity != 0 || data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2) {
    note_format("Unsupported line format: %d data bits, parity %d, %d stop bits", data_bits, parity,
                stop_bits);
    return COM_OPEN_FAILED;
  }
  if (receive_size < 1 || transmit_size < 1) {
    note_format("Unsupported buffer sizes: %d to receive, %d to send", receive_size, transmit_size);
    return COM_OPEN_FAILED;
  }
  before_first_open();
  if (!device_path(index, port.path)) return COM_OPEN_FAILED;
  if (rfc2217_path(port.path)) {
    return open_network_port(index, receive_size, transmit_size, rate, stop_bits, data_bits, dtr,
                             rts);
  }
  int terminal_fd = own_terminal(port.path);
  if (terminal_fd >= 0 || is_controlling_terminal_alias(port.path)) {
    static const char* const names[] = {"standard input", "standard output", "standard error"};
    note_format("Can not open %s: it is radprog's own terminal (%s), not a line to a radio",
                port.path, terminal_fd >= 0 ? names[terminal_fd] : "the controlling terminal");
    port = Port{};
    return COM_OPEN_FAILED;
  }
  if (const char* what = system_terminal(port.path)) {
    note_format("Can not open %s: it is %s, not a line to a radio", port.path, what);
    port = Port{};
    return COM_OPEN_FAILED;
  }

  occupy_standard_descriptors();
  port.fd = open(port.path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (port.fd < 0) {
    report_open_failure(port.path, errno);
    port = Port{};
    return COM_OPEN_FAILED;
  }
  termios original;
  if (tcgetattr(port.fd, &original) != 0 || !save_line_settings(port.fd, &port.saved_settings)) {
    report_open_failure(port.path, errno);
    abandon_open(port, false);
    return COM_OPEN_FAILED;
  }
  // Another program's lock: leave its port untouched.
  if (flock(port.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    note_format("Can not open %s: port in use by another program", port.path);
    abandon_open(port, false);
    return COM_OPEN_FAILED;
  }
  port.exclusive = ioctl(port.fd, TIOCEXCL) == 0;
  serial_struct serial{};
  if (ioctl(port.fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
    serial.flags |= ASYNC_LOW_LATENCY;
    port.set_low_latency = ioctl(port.fd, TIOCSSERIAL, &serial) == 0;
  }

  std::int32_t line_rate = com_line_rate(rate);
  port.rate = line_rate;
  speed_t speed = standard_speed(line_rate);
  termios settings = run_settings(original, data_bits, stop_bits);
  cfsetspeed(&settings, speed != B0 ? speed : B38400);
  if (tcsetattr(port.fd, TCSANOW, &settings) != 0 ||
      (speed == B0 && !set_custom_rate(port.fd, line_rate))) {
    int error = errno;
    note_format("Can not open %s: line speed %ld bit/s not set: %s", port.path,
                static_cast<long>(line_rate), std::strerror(error));
    abandon_open(port, true);
    return COM_OPEN_FAILED;
  }
  // DTR, then RTS, last. A device without modem lines refuses: nothing to drive.
  int lines[] = {TIOCM_DTR, TIOCM_RTS};
  std::int16_t levels[] = {dtr, rts};
  for (int line = 0; line < 2; ++line) {
    if (ioctl(port.fd, levels[line] ? TIOCMBIS : TIOCMBIC, &lines[line]) != 0 && !refused(errno)) {
      report_open_failure(port.path, errno);
      abandon_open(port, true);
      return COM_OPEN_FAILED;
    }
  }
  // Bytes that arrived before the open belong to no exchange of this run.
  tcflush(port.fd, TCIFLUSH);

  port.dtr = dtr != 0 ? 1 : 0;
  port.rts = rts != 0 ? 1 : 0;
  port.receive.reset(receive_storage[index], receive_size);
  port.transmit.reset(transmit_storage[index], transmit_size);
  track_port(index, port.fd, &port.saved_settings);
  trace_open(index, port.path, line_rate, port.dtr, port.rts);
  after_first_open();
  note_vpp_state();
  // The guardian is there before anything can switch Vpp on; the signal handlers are
  // already in place while it starts.
  guardian_start(index, port.fd, port.path, &port.saved_settings, port.exclusive);
  return 0;
}

namespace {

// What the ring still holds gets its chance to leave before a close: as long as the bytes
// need on the line and a second more, so that a device or a server that takes nothing
// cannot hold the end of the run.
constexpr std::int64_t CLOSE_GRACE_NANOSECONDS = 1000000000;

void let_the_ring_leave(Port& port) {
  const std::int64_t deadline =
      clock_now() + byte_times(port, port.transmit.count) + CLOSE_GRACE_NANOSECONDS;
  service(0);
  while (port.usable() && port.transmit.count > 0 && clock_now() < deadline) service(deadline);
}

}  // namespace

std::int16_t port_close(std::int16_t index) {
  Port* port = port_at(index);
  if (port == nullptr || port->fd < 0) return 0;
  if (port->network) {
    track_port(index, -1, nullptr);
    if (port->usable()) let_the_ring_leave(*port);
    rfc2217_close(index, port->usable() ? port->fd : -1);
    if (port->lost) close(port->fd);
    const bool lines_on = port->rts && port->dtr;
    *port = Port{};
    guardian_release(index, lines_on);
    note_vpp_state();
    return 0;
  }
  if (port->usable()) {
    let_the_ring_leave(*port);
    track_port(index, -1, nullptr);
    restore_line_settings(port->fd, port->saved_settings, true);
    if (port->set_low_latency) set_low_latency(port->fd, false);
    if (port->exclusive) ioctl(port->fd, TIOCNXCL);
  } else if (port->rescue_fd >= 0) {
    track_port(index, -1, nullptr);
    restore_line_settings(port->rescue_fd, port->saved_settings, false);
    close(port->rescue_fd);
  }
  trace_close(index);
  close(port->fd);
  const bool lines_on = port->rts && port->dtr;
  *port = Port{};
  guardian_release(index, lines_on);
  note_vpp_state();
  return 0;
}

std::int16_t port_close_all() {
  for (std::int16_t index = 0; index < COM_PORT_COUNT; ++index) port_close(index);
  return 0;
}

std::int16_t port_set_rts(std::int16_t port, std::int16_t level) {
  return set_line(port, TIOCM_RTS, level);
}

std::int16_t port_set_dtr(std::int16_t port, std::int16_t level) {
  return set_line(port, TIOCM_DTR, level);
}

std::int16_t port_clear(std::int16_t index, std::int16_t which) {
  Port* port = port_at(index);
  if (port != nullptr && port->usable() && port->network) {
    if (which & 1) port->receive.clear();
    if (which & 2) port->transmit.clear();
    if (!rfc2217_purge(index, port->fd, which & 1, which & 2)) lose(*port, errno);
  } else if (port != nullptr && port->usable()) {
    if (which & 1) {
      port->receive.clear();
      port->streaming = false;
      device_answered(*port, tcflush(port->fd, TCIFLUSH));
    }
    if ((which & 2) && port->usable()) {
      port->transmit.clear();
      trace_dropped(index);
      device_answered(*port, tcflush(port->fd, TCOFLUSH));
    }
  }
  service(0);
  return 0;
}

std::int16_t port_send(std::int16_t index, std::uint8_t byte) {
  Port* port = port_at(index);
  if (port == nullptr || port->fd < 0) return COM_TX_FULL;
  if (port->lost) return 0;  // discarded: the run is being ended
  // The ring goes to the device at the next call that services it, so a burst leaves in
  // one write; only a full ring is pushed out now.
  if (port->transmit.room() == 0) service(0);
  if (!port->usable()) return 0;
  if (port->transmit.room() == 0) return COM_TX_FULL;
  port->transmit.push(byte);
  port->streaming = false;  // what comes back now answers this
  trace_queued(index, byte);
  return 0;
}

std::int16_t port_receive(std::int16_t index) {
  Port* port = port_at(index);
  // A byte already held needs no look at the device, only queued bytes a chance to leave.
  if (holds_received(port)) {
    service_pending();
  } else {
    service(0);
  }
  return holds_received(port) ? port->receive.pop() : COM_NO_DATA;
}

std::int16_t port_receive_timed(std::int16_t index, std::int16_t ticks, bool until_abort) {
  service(0);
  Port* port = port_at(index);
  if (port == nullptr) return COM_NO_DATA;
  std::int64_t deadline = nth_boundary_after(clock_now(), ticks > 0 ? ticks : 0);
  for (;;) {
    if (!port->usable()) return COM_NO_DATA;
    if (port->receive.count > 0) return port->receive.pop();
    if (clock_now() >= deadline || (until_abort && abort_requested())) return COM_NO_DATA;
    service(deadline);
  }
}

std::int16_t port_rx_empty(std::int16_t index) {
  Port* port = port_at(index);
  if (holds_received(port)) {
    service_pending();
    return 0;
  }
  // One ppoll both takes a byte already there and sleeps until one comes: a keystroke, a
  // signal, a lost device or the next tick boundary end the wait, queued bytes leaving
  // on the way do not. While bytes stream in, it first lets a batch gather.
  const std::int64_t boundary = nth_boundary_after(clock_now(), 1);
  if (port != nullptr && port->usable() && port->streaming && !keyboard_key_waiting()) {
    int batch = port->batch < MIN_BATCH_BYTES   ? MIN_BATCH_BYTES
                : port->batch > MAX_BATCH_BYTES ? MAX_BATCH_BYTES
                                                : port->batch;
    std::int64_t gathered = clock_now() + byte_times(*port, batch);
    gather_batch(*port, gathered < boundary ? gathered : boundary);
    if (holds_received(port)) return 0;
  }
  do {
    service(keyboard_key_waiting() ? 0 : boundary);
  } while (!holds_received(port) && !keyboard_key_waiting() && clock_now() < boundary);
  return holds_received(port) ? 0 : 1;
}

std::int16_t port_tx_empty(std::int16_t index) {
  service(0);
  Port* port = port_at(index);
  if (port == nullptr || transmit_drained(*port)) return 1;
  if (!keyboard_key_waiting()) {
    std::int64_t now = clock_now();
    std::int64_t deadline = nth_boundary_after(now, 1);
    if (port->transmit.count == 0 && port->usable()) {
      std::int64_t drained = now + drain_time(*port);
      if (drained < deadline) deadline = drained;
    }
    service(deadline);
  }
  return transmit_drained(*port) ? 1 : 0;
}

std::int16_t port_break(std::int16_t index, std::int16_t ticks, bool until_abort) {
  service(0);
  Port* port = port_at(index);
  if (port == nullptr || !port->usable() || (until_abort && abort_requested())) return 0;
  if (ticks < 0) ticks = 0;
  if (ticks > 255) ticks = 255;
  if (port->network) {
    if (!rfc2217_set_break(index, true)) lose(*port, ENOBUFS);
  } else {
    device_answered(*port, ioctl(port->fd, TIOCSBRK));
  }
  trace_break(index, true);
  sleep_until(nth_boundary_after(clock_now(), ticks), until_abort);
  if (port->usable() && port->network) {
    if (!rfc2217_set_break(index, false)) lose(*port, ENOBUFS);
  } else if (port->usable()) {
    device_answered(*port, ioctl(port->fd, TIOCCBRK));
  }
  trace_break(index, false);
  return 0;
}

// A network port's server reports the input lines in its notices (the last one read
// counts); a local device without modem lines (a pseudo-terminal) refuses the ioctl.
std::int16_t port_input_lines(std::int16_t index) {
  service(0);
  Port* port = port_at(index);
  if (port == nullptr || !port->usable()) return COM_NOT_SEEN;
  if (port->network) return rfc2217_input_lines(index);
  int bits = 0;
  if (!device_answered(*port, ioctl(port->fd, TIOCMGET, &bits))) return COM_NOT_SEEN;
  return static_cast<std::int16_t>(
      ((bits & TIOCM_CTS) ? COM_CTS : 0) | ((bits & TIOCM_DSR) ? COM_DSR : 0) |
      ((bits & TIOCM_CAR) ? COM_DCD : 0) | ((bits & TIOCM_RNG) ? COM_RI : 0));
}

// The driver's count of received breaks; a driver that keeps no counts refuses the ioctl. A
// network port counts its server's break notices.
std::int16_t port_breaks_received(std::int16_t index) {
  service(0);
  Port* port = port_at(index);
  if (port == nullptr || !port->usable()) return COM_NOT_SEEN;
  if (port->network) return rfc2217_breaks_received(index);
  serial_icounter_struct counts{};
  if (!device_answered(*port, ioctl(port->fd, TIOCGICOUNT, &counts))) return COM_NOT_SEEN;
  return static_cast<std::int16_t>(static_cast<unsigned>(counts.brk) & 0x7FFF);
}

}  // namespace posix_detail
