// A port whose device vanished (or whose server went away): the run ends, and RTS and DTR
// are asked for on through a fresh open so that Vpp goes off.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/posix/console.h"
#include "platform/posix/line_trace_writer.h"
#include "platform/posix/port_table.h"
#include "platform/posix/rfc2217_port.h"
#include "platform/posix/signals.h"

namespace posix_detail {
namespace {

// The descriptor of a lost port is dead (hung up, or its device gone), but the device may
// still be there under its name: a fresh open asks it for RTS and DTR on (Vpp off) and is
// kept until the close, with HUPCL off so that the close leaves them on.
void rescue(Port& port) {
  int index = static_cast<int>(&port - ports);
  if (port.network) {
    // A server that is still there takes RTS and DTR on over a new connection.
    port.rescued = rfc2217_rescue(index, port.path);
    if (!port.rescued) {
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
      port.rescued = true;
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

}  // namespace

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

bool device_answered(Port& port, int result) {
  if (result == 0) return true;
  if (vanished(errno)) lose(port, errno);
  return false;
}

}  // namespace posix_detail
