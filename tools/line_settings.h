// The settings a program has put on the slave side of a pseudo-terminal, as the master
// sees them. Kept apart from radiosim.cpp because reading them needs the kernel's termios2,
// whose header cannot share a file with <termios.h>.
#ifndef RADPROG_TOOLS_LINE_SETTINGS_H
#define RADPROG_TOOLS_LINE_SETTINGS_H

#include <cstdint>

struct LineSettings {
  std::uint32_t iflag = 0;
  std::uint32_t oflag = 0;
  std::uint32_t cflag = 0;
  std::uint32_t lflag = 0;
  std::int32_t rate = 0;  // output rate in bit/s, custom rates included

  bool operator==(const LineSettings& other) const {
    return iflag == other.iflag && oflag == other.oflag && cflag == other.cflag &&
           lflag == other.lflag && rate == other.rate;
  }
  bool operator!=(const LineSettings& other) const { return !(*this == other); }
};

// Reads the slave's settings through the master `master_fd` (on Linux the master answers
// termios requests with its slave's settings). Returns false when the request fails.
bool read_line_settings(int master_fd, LineSettings* settings);

#endif
