// What the POSIX platform's tests share: pseudo-terminal pairs, standard output captured
// through a pipe, forked children, and time measured in ticks.
#ifndef RADPROG_TESTS_POSIX_POSIX_TEST_SUPPORT_H
#define RADPROG_TESTS_POSIX_POSIX_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

// One clock tick in milliseconds: the platform's.
constexpr double TICK_MS = CLOCK_TICK_NUMERATOR * 1000.0 / CLOCK_TICK_DENOMINATOR;

// A pseudo-terminal pair: the test holds the master (non-blocking), the platform opens
// the slave by its path.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  void close_master();

  // Writes all of `bytes` to the slave's input.
  void write(const std::string& bytes);
  // Reads what the slave sent until `count` bytes came or `timeout_ms` passed; `pump` runs
  // between reads (the platform only moves bytes inside its calls).
  std::string read(std::size_t count, int timeout_ms, const std::function<void()>& pump = {});

 private:
  int master_ = -1;
  std::string slave_path_;
};

// Standard output (fd 1), or `fd`, sent into a pipe until finish().
class OutputCapture {
 public:
  explicit OutputCapture(int fd = 1);
  ~OutputCapture();
  // Puts the descriptor back and returns what was written meanwhile.
  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

// Milliseconds since `start`.
double elapsed_ms(std::chrono::steady_clock::time_point start);

// CPU time (user + system) of this process in milliseconds.
double cpu_ms();

// A child process that runs one scenario of the posix_platform_child program, so that it
// starts with the platform as a fresh program has it. Its standard output and error go to
// pipes the parent collects (what it wrote to standard error is also shown in the test's
// log); `stdin_fd`, when not -1, becomes its standard input, and `stdout_fd` its standard
// output in place of the pipe.
struct ChildResult {
  int status = 0;  // as waitpid gives it
  std::string output;
  std::string error;
};
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments, int stdin_fd = -1, int stdout_fd = -1);
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits up to `timeout_ms` for a byte the child sent with child_signal_parent(); false
  // when none came.
  bool wait_for_signal(int timeout_ms = 5000);
  // Reads the child's standard error (and what holds it after the child, its guardian)
  // until it holds `text`, for up to `timeout_ms`; finish() gives what was read with the
  // rest. False when the text did not come.
  bool wait_for_error(const std::string& text, int timeout_ms = 10000);
  // Waits for the child's end (killing it after `timeout_ms`) and collects its output.
  ChildResult finish(int timeout_ms = 10000);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int error_ = -1;
  int ready_ = -1;
  std::string error_read_;  // standard error read by wait_for_error
};

// The exit code of a child that exited, -1 for one a signal ended.
int exit_code(const ChildResult& result);

// In a child: tells the parent's wait_for_signal to return.
void child_signal_parent();

// In a child: a failed check prints where and why to standard error and ends the child
// with exit code 1 (the parent's check of the exit code reports it).
#define CHILD_CHECK(condition)                            \
  do {                                                    \
    if (!(condition)) {                                   \
      child_check_failed(__FILE__, __LINE__, #condition); \
    }                                                     \
  } while (0)
#define CHILD_CHECK_EQ(expected, actual)                                                    \
  do {                                                                                      \
    long long child_expected = (expected), child_actual = (actual);                         \
    if (child_expected != child_actual) {                                                   \
      child_check_failed_values(__FILE__, __LINE__, #actual, child_expected, child_actual); \
    }                                                                                       \
  } while (0)
[[noreturn]] void child_check_failed(const char* file, int line, const char* condition);
[[noreturn]] void child_check_failed_values(const char* file, int line, const char* what,
                                            long long expected, long long actual);

#endif
