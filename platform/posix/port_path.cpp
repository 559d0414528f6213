// Which device a port names, and the terminals refused as a radio's line.
#include "platform/posix/port_path.h"

#include <errno.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/port_table.h"
#include "platform/posix/serial_ports.h"

namespace posix_detail {

void report_open_failure(const char* path, int error) {
  const char* hint = "";
  if (error == EACCES || error == EPERM) hint = " (is the user in the dialout group?)";
  if (error == EBUSY) hint = " (in use by another program)";
  // The failure need not come from open itself: port_open also reports a failed tcgetattr here,
  // which is where ENOTTY shows up.
  if (error == ENOTTY) hint = " (not a serial device)";
  note_format("Can not open %s: %s%s", path, std::strerror(error), hint);
}

static_assert(COM_DEVICE_CAPACITY == PATH_MAX, "a device setting is a path");

bool device_path(int index, char (&path)[PATH_MAX]) {
  char name[] = "RADPROG_COM1";
  // sizeof counts the closing NUL, so this is the last digit: index 0 gives RADPROG_COM1, index 3
  // RADPROG_COM4. One digit is all it can write.
  name[sizeof name - 2] = static_cast<char>('1' + index);
  const char* setting = setting_value(name);
  if (setting == nullptr) {
    std::snprintf(path, sizeof path, "/dev/ttyS%d", index);
    return true;
  }
  // Set but empty is an error, not a request for the default. Each refusal leaves `path` as it
  // was.
  if (setting[0] == '\0') {
    note_format("Can not open COM%d: %s%s is empty", index + 1, name, setting_where(name));
    return false;
  }
  // A length equal to the buffer's is refused too, as the NUL needs a place; the strcpy below
  // relies on this.
  if (std::strlen(setting) >= sizeof path) {
    note_format("Can not open COM%d: %s%s is too long", index + 1, name, setting_where(name));
    return false;
  }
  for (const char* c = setting; *c != '\0'; ++c) {
    // Without the cast, a byte of 0x80 or more would be negative where char is signed, and UTF-8
    // names would be refused.
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
      note_format("Can not open COM%d: %s%s holds a control character", index + 1, name,
                  setting_where(name));
      return false;
    }
  }
  std::strcpy(path, setting);
  return true;
}

int own_terminal(const char* path) {
  struct stat device;
  if (stat(path, &device) != 0 || !S_ISCHR(device.st_mode)) return -1;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat standard;
    // Device numbers are compared, not names, so a link to the terminal is caught as well. isatty
    // leaves out character devices such as /dev/null.
    if (fstat(fd, &standard) == 0 && S_ISCHR(standard.st_mode) && isatty(fd) &&
        standard.st_rdev == device.st_rdev) {
      return fd;
    }
  }
  return -1;
}

// /dev/tty has a device number of its own, so own_terminal does not match it to the terminal it
// stands for.
bool is_controlling_terminal_alias(const char* path) {
  struct stat device;
  struct stat alias;
  return stat(path, &device) == 0 && stat("/dev/tty", &alias) == 0 && S_ISCHR(device.st_mode) &&
         device.st_rdev == alias.st_rdev;
}

const char* system_terminal(const char* path) {
  struct stat device;
  if (stat(path, &device) != 0 || !S_ISCHR(device.st_mode)) return nullptr;
  const unsigned device_major = major(device.st_rdev);
  const unsigned device_minor = minor(device.st_rdev);
  constexpr unsigned VIRTUAL_CONSOLES = 64;  // minors of TTY_MAJOR below the serial ports
  if (device_major == TTYAUX_MAJOR && device_minor == 1) return "the system console";
  if (device_major == TTYAUX_MAJOR && device_minor == 2) return "the pseudo-terminal multiplexer";
  // /dev/tty1 (minor 1) is refused, while /dev/ttyS0 (minor 64) passes.
  if (device_major == TTY_MAJOR && device_minor < VIRTUAL_CONSOLES) return "a virtual console";
  return nullptr;
}

const char* port_device(std::int16_t index) {
  static char path[PATH_MAX];
  Port* port = port_at(index);
  if (port == nullptr) return "";
  // A path already stored by port_open wins over the setting. Otherwise the result sits in the
  // static buffer, which a later call may overwrite.
  if (port->path[0] != '\0') return port->path;
  char name[] = "RADPROG_COM1";
  name[sizeof name - 2] = static_cast<char>('1' + index);
  const char* setting = setting_value(name);
  if (setting == nullptr) {
    std::snprintf(path, sizeof path, "/dev/ttyS%d", index);
  } else {
    // None of device_path's checks are made here: an empty setting gives an empty name, and one
    // too long is cut.
    std::snprintf(path, sizeof path, "%s", setting);
  }
  return path;
}

}  // namespace posix_detail
