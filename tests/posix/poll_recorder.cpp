// The ppoll that the POSIX platform's poll loop calls, in the timing test's program: it
// notes each call and hands it on to the C library's. Built without _FORTIFY_SOURCE, which
// would turn this definition into an inline wrapper; a fortified caller's checked entry
// (__ppoll_chk) comes here too.
#undef _FORTIFY_SOURCE
#include "tests/posix/poll_recorder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/posix/tick_clock.h"

namespace poll_recorder {
namespace {

// Held only while the notes are read or changed, never across the real ppoll, so a long sleep on
// the recorded thread does not block other threads' polls.
std::mutex guard;
bool recording = false;
std::thread::id recorded_thread;
int watched_fd = -1;
std::vector<Sleep> sleeps;

using PpollFunction = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

PpollFunction real_ppoll() {
  // RTLD_NEXT searches past this program's own ppoll; finding that one again would recurse without
  // end. The static keeps the lookup to the first call.
  static const PpollFunction real = reinterpret_cast<PpollFunction>(dlsym(RTLD_NEXT, "ppoll"));
  if (real == nullptr) std::abort();
  return real;
}

}  // namespace

void start(int port_fd) {
  std::lock_guard<std::mutex> lock(guard);
  sleeps.clear();
  // Reserved anew each time, as stop() moves the buffer out; up to 4096 notes then need no
  // allocation between timed calls.
  sleeps.reserve(4096);
  watched_fd = port_fd;
  // Only the calling thread is recorded, so start() must run on the thread that polls.
  recorded_thread = std::this_thread::get_id();
  recording = true;
}

std::vector<Sleep> stop() {
  std::lock_guard<std::mutex> lock(guard);
  recording = false;
  return std::move(sleeps);
}

int descriptor_of(const char* path) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(folder)) {
    char link[300];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
    // readlink adds no terminator, hence the byte kept back. "." and ".." are not links, so they
    // fail here and are skipped.
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::strcmp(target, path) == 0) found = std::atoi(entry->d_name);
  }
  closedir(folder);
  return found;
}

}  // namespace poll_recorder

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  using namespace poll_recorder;
  bool noted;
  {
    std::lock_guard<std::mutex> lock(guard);
    noted = recording && std::this_thread::get_id() == recorded_thread;
  }
  if (!noted) return real_ppoll()(fds, count, timeout, mask);
  Sleep sleep;
  // In nanoseconds, with -1 for a wait without limit: {1 s, 500000000 ns} gives 1500000000. The
  // cast widens tv_sec before it is multiplied.
  sleep.asked = timeout == nullptr
                    ? -1
                    : static_cast<std::int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
  // Read after the guard is released, so that waiting for it does not count as sleep.
  sleep.began = posix_detail::clock_now();
  int ready = real_ppoll()(fds, count, timeout, mask);
  sleep.ended = posix_detail::clock_now();
  for (nfds_t at = 0; at < count; ++at) {
    if (fds[at].fd != watched_fd) continue;
    sleep.port_polled = true;
    sleep.port_input = (fds[at].events & POLLIN) != 0;
    // After a failed call revents may hold old values, so they count only when ready is positive.
    sleep.port_readable = ready > 0 && (fds[at].revents & POLLIN) != 0;
  }
  std::lock_guard<std::mutex> lock(guard);
  sleeps.push_back(sleep);
  return ready;
}

extern "C" int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask,
                           size_t) {
  return ppoll(fds, count, timeout, mask);
}
