// Pseudo-terminals, captured standard output and forked children for the POSIX platform's
// tests.
#include "tests/posix/posix_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/processes.h"

namespace {

// Where a child finds the pipe to the parent's wait_for_signal.
constexpr int CHILD_READY_FD = 3;

// Must run right after the failed call, since perror reads errno and any call in between may
// overwrite it.
[[noreturn]] void fail_setup(const char* what) {
  std::perror(what);
  std::abort();
}

// Everything readable from `fd` now, without waiting.
std::string drain(int fd) {
  // Stops at end of file or at a read error such as EAGAIN, so `fd` must be non-blocking: on a
  // blocking one the loop would wait until the last writer closes its end.
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return bytes;
    }
  }
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  master_ = test_support::open_pty(O_NONBLOCK, &slave_path_);
  if (master_ < 0) fail_setup("posix_openpt");
}

PseudoTerminal::~PseudoTerminal() { close_master(); }

void PseudoTerminal::close_master() {
  if (master_ >= 0) close(master_);
  // Marks the master as closed, so the destructor does not close a number that may by then belong
  // to another descriptor.
  master_ = -1;
}

void PseudoTerminal::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The line's buffer is full: wait up to 10 ms for room, then try the remaining bytes again.
      pollfd ready{master_, POLLOUT, 0};
      poll(&ready, 1, 10);
    } else {
      fail_setup("write to master");
    }
  }
}

std::string PseudoTerminal::read(std::size_t count, int timeout_ms,
                                 const std::function<void()>& pump) {
  std::string bytes;
  auto start = std::chrono::steady_clock::now();
  while (bytes.size() < count && elapsed_ms(start) < timeout_ms) {
    if (pump) pump();
    pollfd ready{master_, POLLIN, 0};
    // With a pump the poll returns at once, so that the pump runs again soon; without one it
    // sleeps up to 5 ms a pass.
    poll(&ready, 1, pump ? 0 : 5);
    char chunk[4096];
    // Never takes more than was asked, so later bytes stay for the next call: with 3 of 5 bytes
    // read, it asks for 2.
    std::size_t want = count - bytes.size() < sizeof chunk ? count - bytes.size() : sizeof chunk;
    ssize_t got = ::read(master_, chunk, want);
    if (got > 0) bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  // Text already buffered by stdio goes to the real descriptor first and not into the capture.
  std::fflush(nullptr);
  saved_ = dup(fd_);
  if (saved_ < 0 || pipe2(pipe_, O_CLOEXEC) != 0) fail_setup("capture");
  fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
  // Nothing reads the pipe before finish(), so a blocking writer would hang once it is full; this
  // asks for room for 1048576 bytes.
  fcntl(pipe_[0], F_SETPIPE_SZ, 1 << 20);
  dup2(pipe_[1], fd_);
}

OutputCapture::~OutputCapture() { finish(); }

std::string OutputCapture::finish() {
  // A second call, such as the destructor's after an explicit finish(), returns an empty string
  // and closes nothing.
  if (saved_ < 0) return {};
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  close(pipe_[1]);
  std::string captured = drain(pipe_[0]);
  close(pipe_[0]);
  return captured;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& time) { return time.tv_sec * 1000.0 + time.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Child::Child(const std::vector<std::string>& arguments, int stdin_fd, int stdout_fd) {
  int output[2];
  int error[2];
  int ready[2];
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0 ||
      pipe2(ready, O_CLOEXEC) != 0) {
    fail_setup("pipe");
  }
  std::vector<char*> argv;
  std::string program = POSIX_PLATFORM_CHILD;
  argv.push_back(&program[0]);
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) fail_setup("fork");
  if (pid_ == 0) {
    dup2(stdout_fd >= 0 ? stdout_fd : output[1], STDOUT_FILENO);
    dup2(error[1], STDERR_FILENO);
    if (stdin_fd >= 0) dup2(stdin_fd, STDIN_FILENO);
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. Otherwise dup2 gives a copy without it. This comes after the other dup2
    // calls because it may replace a descriptor they copy from.
    if (ready[1] == CHILD_READY_FD) {
      fcntl(CHILD_READY_FD, F_SETFD, 0);
    } else {
      dup2(ready[1], CHILD_READY_FD);
    }
    execv(argv[0], argv.data());
    std::perror("execv");
    // Skips the exit handlers and stdio buffers inherited from the parent's process.
    _exit(127);
  }
  // While the parent held these write ends, its reads could never see end of file.
  close(output[1]);
  close(error[1]);
  close(ready[1]);
  output_ = output[0];
  error_ = error[0];
  ready_ = ready[0];
  fcntl(output_, F_SETFL, O_NONBLOCK);
  fcntl(error_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (pid_ > 0) finish(0);
}

bool Child::wait_for_signal(int timeout_ms) {
  pollfd ready{ready_, POLLIN, 0};
  // A hang-up also makes poll return 1; the read then gives 0 bytes, and the result is false.
  if (poll(&ready, 1, timeout_ms) != 1) return false;
  char byte;
  return ::read(ready_, &byte, 1) == 1;
}

bool Child::wait_for_error(const std::string& text, int timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  // Searches all that was read so far, so text split across two reads is found, and text from an
  // earlier call counts.
  while (error_read_.find(text) == std::string::npos && elapsed_ms(start) < timeout_ms) {
    pollfd readable{error_, POLLIN, 0};
    poll(&readable, 1, 10);
    error_read_ += drain(error_);
  }
  return error_read_.find(text) != std::string::npos;
}

ChildResult Child::finish(int timeout_ms) {
  ChildResult result;
  if (pid_ <= 0) return result;
  result.error = error_read_;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Both pipes are emptied while waiting, or a child writing more than they hold would block and
    // never end.
    pollfd readable{output_, POLLIN, 0};
    poll(&readable, 1, 5);
    char chunk[4096];
    ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got > 0) result.output.append(chunk, static_cast<std::size_t>(got));
    result.error += drain(error_);
    pid_t done = waitpid(pid_, &result.status, WNOHANG);
    if (done == pid_) break;
    if (elapsed_ms(start) > timeout_ms) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &result.status, 0);
      break;
    }
  }
  // Collects what was written between the last reads and the child's end. It does not wait for end
  // of file, as another process may still hold the pipe.
  result.output += drain(output_);
  result.error += drain(error_);
  if (!result.error.empty()) {
    std::fprintf(stderr, "child's standard error:\n%s", result.error.c_str());
  }
  close(output_);
  close(error_);
  close(ready_);
  // Turns later calls, the destructor's included, into no-ops, so the pid is not waited for or
  // killed twice.
  pid_ = -1;
  return result;
}

int exit_code(const ChildResult& result) {
  return WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
}

void child_signal_parent() {
  char byte = 1;
  if (::write(CHILD_READY_FD, &byte, 1) != 1) _exit(3);
}

void child_check_failed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: child check failed: %s\n", file, line, condition);
  _exit(1);
}

void child_check_failed_values(const char* file, int line, const char* what, long long expected,
                               long long actual) {
  std::fprintf(stderr, "%s:%d: child check failed: %s is %lld, expected %lld\n", file, line, what,
               actual, expected);
  _exit(1);
}
