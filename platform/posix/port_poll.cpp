// The byte movement: the one poll loop that every call and wait of the serial code runs,
// moving bytes between the rings and the devices, reading the keyboard, flushing the
// console and the trace, and noticing signals.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/posix/console.h"
#include "platform/posix/guardian.h"
#include "platform/posix/keyboard.h"
#include "platform/posix/line_trace_writer.h"
#include "platform/posix/port_table.h"
#include "platform/posix/rfc2217_port.h"
#include "platform/posix/serial_ports.h"
#include "platform/posix/signals.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

// The kernel may end a ppoll up to 0.1% of its timeout late (0.5% for a process of lowered
// priority). A sleep longer than a tick stops short by 1/128 of it, and the short sleep that
// follows ends at the deadline.
constexpr std::int64_t LONG_SLEEP_NANOSECONDS = 60000000;
constexpr std::int64_t LONG_SLEEP_SHORTENING = 128;
// A poll this recent counts as the keyboard's state now: the program's tests of the
// keyboard between two waits (before a send, before the reply wait) make no system call of
// their own, and a keystroke in that window is seen by the next poll, the wait's.
constexpr std::int64_t FRESH_POLL_NANOSECONDS = 250000;

std::int64_t last_poll_end = -FRESH_POLL_NANOSECONDS;  // when the last ppoll returned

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

// One ppoll over the ports, the keyboard, the signal pipe, the console and `extra_fd`, and
// whatever it finds done. `take_input` false leaves received bytes in the device (a batch
// is gathering); a vanished device still shows.
void poll_once(std::int64_t deadline, int extra_fd, short extra_events, bool take_input) {
  enum : int { KEYBOARD = COM_PORT_COUNT, WAKE, EXTRA, TRACE, CONSOLE, GUARDIAN = CONSOLE + 2 };
  pollfd fds[2 * COM_PORT_COUNT + 6];
  int owners[2 * COM_PORT_COUNT + 6];
  nfds_t count = 0;
  auto add = [&](int fd, short events, int owner) {
    fds[count] = {fd, events, 0};
    owners[count++] = owner;
  };
  // Received bytes a TLS session holds: the socket shows nothing, so the poll must not sleep.
  bool buffered[COM_PORT_COUNT] = {};
  bool any_buffered = false;
  for (int index = 0; index < COM_PORT_COUNT; ++index) {
    const Port& port = ports[index];
    if (!port.usable()) continue;
    // Always polled, even with nothing to move, so that a vanished device shows.
    short events = 0;
    if (take_input && port.receive.room() > 0) events |= POLLIN;
    if ((events & POLLIN) && port.network && rfc2217_input_buffered(index)) {
      buffered[index] = any_buffered = true;
    }
    if (output_waiting(port)) events |= POLLOUT;
    add(port.fd, events, index);
  }
  int keyboard_fd = keyboard_poll_fd();
  if (keyboard_fd >= 0) add(keyboard_fd, POLLIN, KEYBOARD);
  if (signal_wake_fd() >= 0) add(signal_wake_fd(), POLLIN, WAKE);
  if (extra_fd >= 0) add(extra_fd, extra_events, EXTRA);
  // A guardian's link: its "ready", or its end, which is said at once.
  for (int index = 0; index < COM_PORT_COUNT; ++index) {
    if (guardian_poll_fd(index) >= 0) add(guardian_poll_fd(index), POLLIN, GUARDIAN + index);
  }
  // A console stream that keeps bytes back gets them out as its reader makes room.
  for (int which = 0; which < 2; ++which) {
    if (console_poll_fd(which) >= 0) add(console_poll_fd(which), POLLOUT, CONSOLE + which);
  }

  // A deadline of key_abort_at ends the sleep when it falls due, and so does the moment the
  // held progress text is due: a progress line is never held past the next tick boundary.
  if (abort_deadline() < deadline) deadline = abort_deadline();
  if (progress_due_at() < deadline) deadline = progress_due_at();
  std::int64_t remaining = deadline - clock_now();
  if (remaining < 0 || any_buffered) remaining = 0;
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
  for (nfds_t at = 0; at < count; ++at) {
    if (owners[at] < COM_PORT_COUNT && buffered[owners[at]]) fds[at].revents |= POLLIN;
    if (fds[at].revents != 0) ready = ready > 0 ? ready : 1;
  }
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
      } else if (owners[at] >= GUARDIAN) {
        guardian_service(owners[at] - GUARDIAN);
      } else if (owners[at] >= CONSOLE) {
        console_flush(owners[at] - CONSOLE);
      }
    }
  }
  progress_due();
  if (signals_after_poll()) keyboard_after_continue();
  check_abort_deadline();
}

}  // namespace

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

void gather_batch(Port& port, std::int64_t deadline) {
  while (port.usable() && !keyboard_key_waiting() && clock_now() < deadline) {
    poll_once(deadline, -1, 0, false);
  }
  if (port.usable() && port.receive.room() > 0) receive_from_device(port);
}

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

}  // namespace posix_detail
