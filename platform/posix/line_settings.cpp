// termios2 access for the port: the only file of the platform that includes the kernel's
// terminal headers, whose struct termios clashes with the C library's.
#include "platform/posix/line_settings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace posix_detail {

// Copies, restores and re-rates a port's settings through whole-termios2 ioctls. A change starts
// from a full structure, the saved copy or the device's current one, so fields it doesn't touch
// keep their values; the first refused ioctl ends the call.
static_assert(sizeof(termios2) <= sizeof(SavedLineSettings::bytes),
              "SavedLineSettings must hold a termios2");

bool save_line_settings(int fd, SavedLineSettings* settings) {
  termios2 current{};
  if (ioctl(fd, TCGETS2, &current) != 0) return false;
  std::memcpy(settings->bytes, &current, sizeof current);
  return true;
}

bool restore_line_settings(int fd, const SavedLineSettings& settings, bool drain) {
  termios2 wanted;
  std::memcpy(&wanted, settings.bytes, sizeof wanted);
  wanted.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  if ((wanted.c_cflag & CBAUD) == B0) {
    termios2 current{};
    if (ioctl(fd, TCGETS2, &current) != 0) return false;
    // The input rate has its own code, IBSHIFT bits above the output one. Both codes move with the
    // numeric speeds, because under BOTHER the code alone doesn't give the rate.
    const tcflag_t speed_bits = CBAUD | (CBAUD << IBSHIFT);
    wanted.c_cflag = (wanted.c_cflag & ~speed_bits) | (current.c_cflag & speed_bits);
    wanted.c_ispeed = current.c_ispeed;
    wanted.c_ospeed = current.c_ospeed;
  }
  return ioctl(fd, drain ? TCSETSW2 : TCSETS2, &wanted) == 0;
}

bool set_custom_rate(int fd, std::int32_t rate) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  // Cleared first, since OR-ing BOTHER onto an old rate's bits could form another rate's code.
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = static_cast<speed_t>(rate);
  settings.c_ospeed = static_cast<speed_t>(rate);
  return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace posix_detail
