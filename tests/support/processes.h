// Child processes, pipes, pseudo-terminals and files for the end-to-end tests and the
// benchmark, which run the built radprog against the built radiosim in real time.
#ifndef RADPROG_TESTS_SUPPORT_PROCESSES_H
#define RADPROG_TESTS_SUPPORT_PROCESSES_H

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

using Clock = std::chrono::steady_clock;

// A path for `name` in a scratch folder of this process's own (tests run side by side), the
// folder made if need be.
std::string scratch_path(const std::string& name);
// Writes `contents` to scratch_path(name) and returns that path.
std::string write_scratch_file(const std::string& name, const std::string& contents);

// The whole contents of a file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// Writes all of `bytes` to `fd`, retrying after a signal. False on an error.
bool write_all(int fd, const void* bytes, std::size_t size);

// A new pseudo-terminal: returns the master descriptor (opened with O_RDWR | O_NOCTTY |
// O_CLOEXEC and `flags`) and sets `slave_path`. -1 on failure.
int open_pty(int flags, std::string* slave_path);

// Waits up to `limit` for `pid` to end; returns its wait status, or -1 on time-out.
int wait_for(pid_t pid, Clock::duration limit);

// The processes whose parent is `parent` and whose name (comm) is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name);

// Waits up to `limit` for process `pid` to have ended (gone, or a zombie that its parent
// has not reaped yet). True when it has.
bool process_ends(pid_t pid, Clock::duration limit);

// A child process that is ended (SIGTERM, then SIGKILL) if it still runs when its owner
// lets go of it, and that ends with its parent.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Forks and execs `argv` with standard input `in` (0 keeps the parent's, -1 is
  // /dev/null), standard output `out` and standard error into the file `err`; `environment`
  // holds NAME=VALUE settings to add, or NAME alone to remove. With its own input it runs in
  // a process group of its own.
  void start(const std::vector<std::string>& argv, int in, int out, const std::string& err,
             const std::vector<std::string>& environment = {});
  pid_t pid() const { return pid_; }
  // The next start leads a session of its own, its input (a terminal) its controlling
  // terminal, as a login shell's job would have it.
  void lead_session() { lead_session_ = true; }
  // Waits up to `limit` for the child to end by itself; returns its wait status, or -1.
  int wait(Clock::duration limit);
  // Ends the child if it still runs (SIGTERM, after 3 s SIGKILL) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  bool lead_session_ = false;
};

// A pipe whose ends close with it.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read();
  void close_write();

 private:
  int fds_[2] = {-1, -1};
};

// Appends what `fd` delivers to `text` until `done(text)` holds, the writer closes its end
// (returns true in both cases) or `limit` passes (returns false).
template <typename Done>
bool read_until(int fd, std::string* text, Clock::duration limit, Done done) {
  const auto deadline = Clock::now() + limit;
  while (!done(*text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return true;  // end of output
    }
  }
  return true;
}

// Starts radiosim (`argv[0]` its path) in `child`, with standard input /dev/null and its
// errors into the file `err`, and returns the line's path, the first line it prints; empty
// when none came within `limit`.
std::string start_radiosim(Child* child, const std::vector<std::string>& argv,
                           const std::string& err, const std::vector<std::string>& environment = {},
                           Clock::duration limit = std::chrono::seconds(10));

}  // namespace test_support

#endif
