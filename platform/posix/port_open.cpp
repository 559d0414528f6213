// The open and the close of a port: its settings saved, set for the run and put back, its
// lock and exclusive use, the guardian started and released, and the signal handlers and
// the keyboard hooked up around the first open.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/guardian.h"
#include "platform/posix/keyboard.h"
#include "platform/posix/line_settings.h"
#include "platform/posix/line_trace_writer.h"
#include "platform/posix/port_path.h"
#include "platform/posix/port_table.h"
#include "platform/posix/rfc2217_port.h"
#include "platform/posix/serial_ports.h"
#include "platform/posix/signals.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

bool first_open_begun = false;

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

// Hands back the ASYNC_LOW_LATENCY the open set (Port::low_latency_set).
void clear_low_latency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags &= ~ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &serial);
}

// Takes the port's lock; false when another program holds it. The guardian of an earlier
// run that sets the lines on a device come back holds it for a moment only, so a lock
// held is looked at again for a tenth of a second before it counts.
constexpr int LOCK_TRIES = 10;
constexpr int LOCK_TRY_MILLISECONDS = 10;

bool lock_port(int fd) {
  for (int tries = 1;; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
    if (tries >= LOCK_TRIES) return false;
    poll(nullptr, 0, LOCK_TRY_MILLISECONDS);
  }
}

// Puts back what a partly done open changed on `port` and closes it.
void abandon_open(Port& port, bool settings_changed) {
  if (settings_changed) restore_line_settings(port.fd, port.saved_settings, false);
  if (port.low_latency_set) clear_low_latency(port.fd);
  if (port.exclusive) ioctl(port.fd, TIOCNXCL);
  close(port.fd);
  port = Port{};
}

void at_program_exit() {
  port_close_all();
  guardians_reap();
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

// The keyboard takes the terminal while a port is open (Ctrl-C is a keystroke then; before
// the first open, and once the last port is closed, the terminal's SIGINT is the abort
// request). It is given back at the last close, before the end of the run writes its log
// and its last lines, so that nothing that may wait there holds a terminal left raw.
void after_open() { keyboard_take_terminal(); }

void after_close() {
  for (const Port& port : ports) {
    if (port.fd >= 0) return;
  }
  keyboard_restore_terminal();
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
  after_open();
  note_vpp_state();
  guardian_start(index, -1, port.path, nullptr, false);
  return 0;
}

}  // namespace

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
  if (!lock_port(port.fd)) {
    note_format("Can not open %s: port in use by another program", port.path);
    abandon_open(port, false);
    return COM_OPEN_FAILED;
  }
  port.exclusive = ioctl(port.fd, TIOCEXCL) == 0;
  serial_struct serial{};
  if (ioctl(port.fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
    serial.flags |= ASYNC_LOW_LATENCY;
    port.low_latency_set = ioctl(port.fd, TIOCSSERIAL, &serial) == 0;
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
  // The guardian is forked before the lines are set, so that its start does not sit between
  // the lines and the pause after the open; it is waited for (guardian_ready) before
  // anything can switch Vpp on. The signal handlers are already in place while it starts.
  guardian_start(index, port.fd, port.path, &port.saved_settings, port.exclusive);
  // DTR, then RTS, last. A device without modem lines refuses: nothing to drive.
  int lines[] = {TIOCM_DTR, TIOCM_RTS};
  std::int16_t levels[] = {dtr, rts};
  for (int line = 0; line < 2; ++line) {
    if (ioctl(port.fd, levels[line] ? TIOCMBIS : TIOCMBIC, &lines[line]) != 0 && !refused(errno)) {
      report_open_failure(port.path, errno);
      guardian_abandon(index);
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
  after_open();
  note_vpp_state();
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
    trace_close(index);
    if (port->lost) close(port->fd);
    const bool lines_on = port->rts && port->dtr;
    const bool lines_lost = port->lost && !port->rescued;
    *port = Port{};
    guardian_release(index, lines_on, lines_lost);
    note_vpp_state();
    after_close();
    return 0;
  }
  if (port->usable()) {
    let_the_ring_leave(*port);
    track_port(index, -1, nullptr);
    restore_line_settings(port->fd, port->saved_settings, true);
    if (port->low_latency_set) clear_low_latency(port->fd);
    if (port->exclusive) ioctl(port->fd, TIOCNXCL);
  } else if (port->rescue_fd >= 0) {
    track_port(index, -1, nullptr);
    restore_line_settings(port->rescue_fd, port->saved_settings, false);
    close(port->rescue_fd);
  }
  trace_close(index);
  // The lock belongs to the open description, which the guardian shares until it has
  // taken its word: given up here, the port is free the moment it is closed.
  flock(port->fd, LOCK_UN);
  close(port->fd);
  const bool lines_on = port->rts && port->dtr;
  const bool lines_lost = port->lost && !port->rescued;
  *port = Port{};
  guardian_release(index, lines_on, lines_lost);
  note_vpp_state();
  after_close();
  return 0;
}

std::int16_t port_close_all() {
  for (std::int16_t index = 0; index < COM_PORT_COUNT; ++index) port_close(index);
  return 0;
}

}  // namespace posix_detail
