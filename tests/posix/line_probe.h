// The settings of a pseudo-terminal's slave as its master sees them, through the kernel's
// termios2 so that any bit rate shows. Its own file: <asm/termbits.h> clashes with
// <termios.h>.
#ifndef RADPROG_TESTS_POSIX_LINE_PROBE_H
#define RADPROG_TESTS_POSIX_LINE_PROBE_H

#include <cstdint>
#include <ostream>

struct LineProbe {
  std::uint32_t iflag = 0;
  std::uint32_t oflag = 0;
  std::uint32_t cflag = 0;
  std::uint32_t lflag = 0;
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
  std::uint8_t vmin = 0;
  std::uint8_t vtime = 0;

  bool operator==(const LineProbe& other) const {
    return iflag == other.iflag && oflag == other.oflag && cflag == other.cflag &&
           lflag == other.lflag && input_rate == other.input_rate &&
           output_rate == other.output_rate && vmin == other.vmin && vtime == other.vtime;
  }
};

std::ostream& operator<<(std::ostream& out, const LineProbe& probe);

// Reads the settings through `fd` (a master or the slave itself); aborts the test process
// when the kernel refuses.
LineProbe probe_line(int fd);

// Sets both directions of `fd`'s slave to `rate` bit/s with BOTHER (any rate).
void set_probe_rate(int fd, std::uint32_t rate);

#endif
