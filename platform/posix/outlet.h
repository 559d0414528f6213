// An outlet: a byte stream out of the process (standard output, standard error, the line
// trace) that never holds the run. Each write is one that cannot wait; what the reader does
// not take now waits in the outlet's fixed ring for the ports' poll loop to hand on as room
// comes, and what does not fit there is dropped and counted. A stream that fails for good
// (no reader any more, no space) drops everything after.
#ifndef RADPROG_PLATFORM_POSIX_OUTLET_H
#define RADPROG_PLATFORM_POSIX_OUTLET_H

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace posix_detail {

// How a write to the stream is kept from waiting.
enum class Writing {
  DIRECT,   // a regular file or a block device: a write never waits for a reader
  OWN,      // a non-blocking description: our own, or one already non-blocking
  SOCKET,   // send with MSG_DONTWAIT, which leaves the description alone
  GUARDED,  // none of those could be had: poll first, then at most PIPE_BUF bytes
};

struct Outlet {
  char* storage;
  int capacity;
  volatile sig_atomic_t fd;  // where the bytes go
  Writing writing = Writing::GUARDED;
  bool broken = false;  // the stream failed for good: all is dropped
  int error = 0;        // the errno that broke it
  int head = 0;
  int count = 0;
  unsigned long dropped = 0;             // bytes
  volatile sig_atomic_t line_ended = 1;  // the last byte delivered was a line end
};

// Chooses how the outlet's descriptor is written. A pipe, a FIFO or a terminal that would
// block gets a non-blocking open file description of its own (through /proc/self/fd), so
// that the other processes sharing the original are not affected.
void outlet_prepare(Outlet& outlet);

// One write that never waits; what write gives (-1 with errno EAGAIN when nothing fits).
// Async-signal-safe.
long outlet_write_now(const Outlet& outlet, const char* bytes, std::size_t length);

// Writes what is kept, then `bytes`, as far as the stream takes them now; the rest is kept,
// what does not fit dropped.
void outlet_output(Outlet& outlet, const char* bytes, std::size_t length);

// Keeps `bytes` whole for a later flush, writing nothing unless the ring is full; false
// (the bytes dropped and counted) when they do not fit even then.
bool outlet_keep(Outlet& outlet, const char* bytes, std::size_t length);

// Writes what is kept as far as the stream takes it now.
void outlet_flush(Outlet& outlet);

// Gives what is kept until `deadline` (CLOCK_MONOTONIC nanoseconds) to leave, waiting
// for room, then drops the rest.
void outlet_finish(Outlet& outlet, std::int64_t deadline);
// What the exit gives the kept bytes of every outlet (the console's, the trace's) to leave:
// one second from the start of the exit's finish.
constexpr std::int64_t OUTLET_FINISH_NANOSECONDS = 1000000000;

// The descriptor to poll for room, with POLLOUT, while the outlet keeps bytes; else -1.
int outlet_poll_fd(const Outlet& outlet);

}  // namespace posix_detail

#endif
