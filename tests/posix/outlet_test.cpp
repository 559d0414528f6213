// The outlet's write through a description it could not make its own (a blocking pipe
// shared with other processes): it never waits, so it writes no more than poll has promised
// room for.
#include "platform/posix/outlet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// The exit status of `pid` once it has ended within `limit`, or -1 (then it is killed).
int status_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

TEST(OutletTest, AWriteThroughASharedBlockingDescriptionTakesNoMoreThanPollPromised) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  // The pipe filled, then one page taken out: poll says it has room, for that page alone.
  ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
  std::vector<char> bytes(65536, 'x');
  while (write(pipe_ends[1], bytes.data(), bytes.size()) > 0) {
  }
  const long page = sysconf(_SC_PAGESIZE);  // a pipe's buffers are pages
  ASSERT_EQ(read(pipe_ends[0], bytes.data(), static_cast<std::size_t>(page)), page);
  ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, 0), 0);  // blocking, as another process left it

  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    char kept[16];
    posix_detail::Outlet outlet = {kept, static_cast<int>(sizeof kept), pipe_ends[1]};
    outlet.writing = posix_detail::Writing::GUARDED;
    const long written = posix_detail::outlet_write_now(outlet, bytes.data(), bytes.size());
    _exit(written > 0 && written <= PIPE_BUF ? 0 : 1);
  }
  // Ended at once when it keeps its promise; a write that waits for the reader never ends.
  const int status = status_within(writer, std::chrono::seconds(30));
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  ASSERT_NE(status, -1) << "the write waited for the reader";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
