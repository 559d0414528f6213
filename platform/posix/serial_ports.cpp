// The serial operations on an open port: the modem lines, the buffers' clear, a byte sent
// and received, the waits for a byte, for the drain and of a break, and the input lines.
#include "platform/posix/serial_ports.h"

#include <errno.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "platform/platform.h"
#include "platform/posix/guardian.h"
#include "platform/posix/keyboard.h"
#include "platform/posix/line_trace_writer.h"
#include "platform/posix/port_table.h"
#include "platform/posix/rfc2217_port.h"
#include "platform/posix/signals.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

constexpr std::int64_t DRAIN_POLL_NANOSECONDS = 1000000;  // the shortest wait for the drain
// While bytes stream in, a receive wait takes them in batches, as a UART's FIFO or a USB
// adapter hands them over: it sleeps as long as the last batch took on the line, at least
// MIN_BATCH_BYTES and at most MAX_BATCH_BYTES byte times.
constexpr int MIN_BATCH_BYTES = 8;
constexpr int MAX_BATCH_BYTES = 16;

// Sets `bit` (TIOCM_RTS or TIOCM_DTR) to `level`; returns the level it had. A line going
// off may switch Vpp on: the port's guardian is waited for first (a bounded wait, and none
// once it is ready or known to be missing).
std::int16_t set_line(std::int16_t index, int bit, std::int16_t level) {
  service(0);
  Port* port = port_at(index);
  if (port == nullptr || port->fd < 0) return 0;
  if (level == 0) guardian_ready(index);
  std::int16_t& tracked = bit == TIOCM_RTS ? port->rts : port->dtr;
  std::int16_t previous = tracked;
  tracked = level != 0 ? 1 : 0;
  const char* name = bit == TIOCM_RTS ? "RTS" : "DTR";
  if (port->lost && !port->rescued) {
    // No device takes it: the trace must not say the line is where it was asked to be.
    trace_line_not_set(index, name, tracked);
  } else {
    trace_line_change(index, name, tracked, port->rts, port->dtr);
  }
  if (port->usable() && port->network) {
    bool queued =
        bit == TIOCM_RTS ? rfc2217_set_rts(index, tracked) : rfc2217_set_dtr(index, tracked);
    if (!queued) lose(*port, ENOBUFS);
  } else if (port->usable()) {
    int bits = bit;
    device_answered(*port, ioctl(port->fd, tracked ? TIOCMBIS : TIOCMBIC, &bits));
  } else if (port->rescue_fd >= 0) {
    int bits = bit;
    ioctl(port->rescue_fd, tracked ? TIOCMBIS : TIOCMBIC, &bits);
  }
  note_vpp_state();
  return previous;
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

}  // namespace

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
