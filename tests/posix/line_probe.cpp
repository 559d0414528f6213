// termios2 reads and writes for the tests' pseudo-terminals.
#include "tests/posix/line_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>

// Reads and sets a pseudo-terminal's line settings with the termios2 ioctls, and prints a probe
// for a failing test's message. Flags print in hex and rates in decimal; vmin and vtime are
// widened to int, since a uint8_t would print as a character.
std::ostream& operator<<(std::ostream& out, const LineProbe& probe) {
  return out << std::hex << "{iflag " << probe.iflag << " oflag " << probe.oflag << " cflag "
             << probe.cflag << " lflag " << probe.lflag << std::dec << " rates " << probe.input_rate
             << "/" << probe.output_rate << " vmin " << int{probe.vmin} << " vtime "
             << int{probe.vtime} << "}";
}

LineProbe probe_line(int fd) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) {
    std::perror("TCGETS2");
    std::abort();
  }
  LineProbe probe;
  probe.iflag = settings.c_iflag;
  probe.oflag = settings.c_oflag;
  probe.cflag = settings.c_cflag;
  probe.lflag = settings.c_lflag;
  probe.input_rate = settings.c_ispeed;
  probe.output_rate = settings.c_ospeed;
  probe.vmin = settings.c_cc[VMIN];
  probe.vtime = settings.c_cc[VTIME];
  return probe;
}

void set_probe_rate(int fd, std::uint32_t rate) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) std::abort();
  // Output speed bits and the input ones, IBSHIFT higher, are both cleared before BOTHER goes in,
  // so no old rate code mixes with it; BOTHER makes the kernel take the two numeric speeds.
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = rate;
  settings.c_ospeed = rate;
  if (ioctl(fd, TCSETS2, &settings) != 0) std::abort();
}
