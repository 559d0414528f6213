// The table of the four serial ports and what every part of the serial code shares about
// one port: its descriptor, its rings, the levels the program set, whether it was lost.
// Internal to the serial code (serial_ports.h is its interface to the platform).
#ifndef RADPROG_PLATFORM_POSIX_PORT_TABLE_H
#define RADPROG_PLATFORM_POSIX_PORT_TABLE_H

#include <climits>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/byte_ring.h"
#include "platform/posix/line_settings.h"

namespace posix_detail {

constexpr int MAX_BUFFER = INT16_MAX;

struct Port {
  int fd = -1;
  bool lost = false;   // the device vanished: the descriptor is no longer touched
  int rescue_fd = -1;  // the device opened again after the loss, to set RTS and DTR on
  bool rescued = false;  // RTS and DTR set on after the loss (a new open or connection)
  char path[PATH_MAX] = {};
  SavedLineSettings saved_settings{};
  bool exclusive = false;        // TIOCEXCL taken, to hand back with TIOCNXCL
  bool low_latency_set = false;  // ASYNC_LOW_LATENCY set by the open, to clear at the close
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

extern Port ports[COM_PORT_COUNT];
extern std::uint8_t receive_storage[COM_PORT_COUNT][MAX_BUFFER];
extern std::uint8_t transmit_storage[COM_PORT_COUNT][MAX_BUFFER];

// The port numbered `port`, or nullptr when there is no such port.
Port* port_at(std::int16_t port);
int index_of(const Port& port);

// The errors of a device that is no longer there (a USB adapter pulled, a pseudo-terminal
// whose master closed).
bool vanished(int error);
// The refusals of a device that has no modem lines or serial driver (a pseudo-terminal).
bool refused(int error);

// Marks `port` lost after `error`, says so, tries to set RTS and DTR on through a new open
// (or a new connection) and raises the abort request (port_loss.cpp).
void lose(Port& port, int error);
// Runs `result` of an ioctl or tcflush on `port` past the vanished check. True when it
// worked or was merely refused.
bool device_answered(Port& port, int result);

// Tells the signal handlers whether the Vpp supply is off: RTS and DTR on at every open port.
void note_vpp_state();

// Bytes of `port` still to go out: in its ring, or for a network port in its connection's
// queue.
bool output_waiting(const Port& port);
// True when `port` holds a received byte for the program.
bool holds_received(const Port* port);
// The time `bytes` bytes take on the line of `port` (ten bits a byte).
std::int64_t byte_times(const Port& port, int bytes);

// The byte movement (port_poll.cpp): one read into, one write from the rings of `port`.
void receive_from_device(Port& port);
void transmit_to_device(Port& port);
// Sleeps until `deadline` while received bytes gather in the device, then takes them: a
// keystroke, a signal, output progress or a lost device end the sleep early.
void gather_batch(Port& port, std::int64_t deadline);

}  // namespace posix_detail

#endif
