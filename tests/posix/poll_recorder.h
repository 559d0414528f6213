// Every ppoll the POSIX platform makes, as it asked the kernel and as the kernel answered,
// on the platform's own clock. The timing tests judge a wait by what it asked (until which
// instant it slept, whether it slept again) rather than by how soon a busy machine woke it.
// Linked into the timing test alone: it takes the place of the C library's ppoll there.
#ifndef RADPROG_TESTS_POSIX_POLL_RECORDER_H
#define RADPROG_TESTS_POSIX_POLL_RECORDER_H

#include <cstdint>
#include <vector>

namespace poll_recorder {

struct Sleep {
  std::int64_t began = 0;      // clock_now() as the call began
  std::int64_t asked = 0;      // the timeout asked, in nanoseconds (-1: none)
  std::int64_t ended = 0;      // clock_now() as it returned
  bool port_polled = false;    // the watched descriptor was among those polled
  bool port_input = false;     // it was polled for input
  bool port_readable = false;  // it was found ready to read
};

// Records the calls made on this thread from now on, and which of them found `port_fd`
// readable (-1: none watched). Forgets what was recorded before.
void start(int port_fd = -1);
// Stops recording and gives what was recorded.
std::vector<Sleep> stop();

// The descriptor of this process open on `path` (the port's device), or -1.
int descriptor_of(const char* path);

}  // namespace poll_recorder

#endif
