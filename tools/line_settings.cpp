// Reads a pseudo-terminal slave's settings with TCGETS2, which reports any rate in bit/s,
// standard or custom.
#include "tools/line_settings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool read_line_settings(int master_fd, LineSettings* settings) {
  struct termios2 t {};
  if (ioctl(master_fd, TCGETS2, &t) != 0) return false;
  settings->iflag = t.c_iflag;
  settings->oflag = t.c_oflag;
  settings->cflag = t.c_cflag;
  settings->lflag = t.c_lflag;
  settings->rate = static_cast<std::int32_t>(t.c_ospeed);
  return true;
}
