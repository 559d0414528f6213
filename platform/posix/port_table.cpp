// The port table and the small facts about one port that the serial code shares.
#include "platform/posix/port_table.h"

#include <errno.h>

#include "platform/posix/rfc2217_port.h"
#include "platform/posix/signals.h"

namespace posix_detail {

// Holds the storage for the serial ports and answers small questions about one entry; a port's
// number is its position in the array, so none is stored.
Port ports[COM_PORT_COUNT];
std::uint8_t receive_storage[COM_PORT_COUNT][MAX_BUFFER];
std::uint8_t transmit_storage[COM_PORT_COUNT][MAX_BUFFER];

Port* port_at(std::int16_t port) {
  return port >= 0 && port < COM_PORT_COUNT ? &ports[port] : nullptr;
}

int index_of(const Port& port) { return static_cast<int>(&port - ports); }

bool vanished(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

bool refused(int error) { return error == ENOTTY || error == EINVAL; }

void note_vpp_state() {
  bool off = true;
  for (const Port& port : ports) {
    // One open port with either line off clears the flag; with no port open it stays true.
    if (port.fd >= 0 && !(port.rts && port.dtr)) off = false;
  }
  track_vpp(off);
}

bool output_waiting(const Port& port) {
  return port.transmit.count > 0 || (port.network && rfc2217_output_pending(index_of(port)));
}

bool holds_received(const Port* port) {
  return port != nullptr && port->usable() && port->receive.count > 0;
}

std::int64_t byte_times(const Port& port, int bytes) {
  // Widened to 64 bits before multiplying. At 9600 baud one byte gives 1041666 ns; a zero rate
  // must not reach this.
  return std::int64_t{bytes} * 10 * 1000000000 / port.rate;
}

}  // namespace posix_detail
