// Child processes, pipes, pseudo-terminals and files for the end-to-end tests and the
// benchmark.
#include "tests/support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace test_support {

std::string scratch_path(const std::string& name) {
  // The process id in the folder's name keeps test processes that run at the same time apart.
  // Every call from one process gets the same folder, and creating one that exists already is no
  // error.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("radprog-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

std::string write_scratch_file(const std::string& name, const std::string& contents) {
  std::string path = scratch_path(name);
  write_bytes(path, contents);
  return path;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A read that fails half-way (the /proc file of a process that ends meanwhile: ESRCH)
  // makes libstdc++'s stream buffer throw; such a file reads as empty, as a process gone.
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool write_all(int fd, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe or terminal may take only part of the bytes, so the next round goes on after those it
    // took.
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int open_pty(int flags, std::string* slave_path) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | flags);
  if (master < 0) return -1;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return -1;
  }
  *slave_path = name;
  return master;
}

// Polls every 10 ms and reaps `pid` once it has ended. The result is the raw wait status, so exit
// code 1 comes back as 256. A limit of zero still looks once.
int wait_for(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // A process that is no child of this one, or is reaped already, gives -1 at once, without
    // waiting for the limit.
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

namespace {

// The state letter and the parent of process `pid` from /proc (state 0 when it is gone).
struct ProcessStatus {
  char state = 0;
  pid_t parent = 0;
  std::string name;
};
ProcessStatus status_of(pid_t pid) {
  ProcessStatus status;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const std::size_t open = stat.find('(');
  // The last ")" ends the name. In "42 (a) b) S 7" it stands at index 8, so the name is "a) b",
  // the state is at 10 and the parent's id starts at 12.
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
    return status;
  }
  status.name = stat.substr(open + 1, close - open - 1);
  status.state = stat[close + 2];
  status.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
  return status;
}

}  // namespace

// A process that ends between the listing and the read of its stat has an empty name and is passed
// over. The kernel cuts names to 15 characters, so a longer `name` finds nothing.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(file.c_str()));
    const ProcessStatus status = status_of(pid);
    if (status.parent == parent && status.name == name) children.push_back(pid);
  }
  return children;
}

// Looks in /proc instead of calling waitpid, so it also works for a grandchild and leaves the
// reaping to the process's parent.
bool process_ends(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const char state = status_of(pid).state;
    if (state == 0 || state == 'Z' || state == 'X') return true;
    if (Clock::now() >= deadline) return false;
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void Child::start(const std::vector<std::string>& argv, int in, int out, const std::string& err,
                  const std::vector<std::string>& environment) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before the fork: if the parent dies before prctl() takes effect, no signal comes, and
  // only the changed parent id tells the child.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Should the parent itself be killed (a CTest time-out), its children go too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // A group of its own inside the parent's session, unless it shares the parent's
    // terminal as its input: job control then stops it on SIGTSTP wherever the tests run
    // (the kernel ignores a stop in a group that is orphaned, as the test process's own
    // group is when it leads a session of its own).
    if (lead_session_) {
      setsid();
    } else if (in != 0) {
      setpgid(0, 0);
    }
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0) in = open("/dev/null", O_RDONLY);
    if (in != 0) dup2(in, 0);
    // Needs the setsid() above and the terminal already on descriptor 0, since only a session
    // leader can take a controlling terminal.
    if (lead_session_) ioctl(0, TIOCSCTTY, 0);
    if (out != 1) dup2(out, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // An inherited copy of a pipe's write end would keep its reader from ever seeing the end of
    // output.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    for (const std::string& setting : environment) {
      // Splits at the first "=", so "A=b=c" sets A to "b=c" and "A=" sets it to the empty string.
      const std::size_t equals = setting.find('=');
      if (equals == std::string::npos) {
        unsetenv(setting.c_str());
      } else {
        setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
      }
    }
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
}

int Child::wait(Clock::duration limit) {
  if (pid_ <= 0) return -1;
  const int status = wait_for(pid_, limit);
  // After a time-out pid_ stays set, so that stop() can still end the child.
  if (status != -1) pid_ = -1;
  return status;
}

void Child::stop() {
  // Also covers a failed fork, which leaves -1 here: kill(-1) would signal every process this user
  // may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (wait_for(pid_, std::chrono::seconds(3)) == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

Pipe::Pipe() {
  if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

Pipe::~Pipe() {
  close_read();
  close_write();
}

void Pipe::close_read() {
  if (fds_[0] >= 0) close(fds_[0]);
  // The -1 makes a second close do nothing, so the destructor can't close a descriptor number that
  // has been reused since.
  fds_[0] = -1;
}

void Pipe::close_write() {
  if (fds_[1] >= 0) close(fds_[1]);
  fds_[1] = -1;
}

std::string start_radiosim(Child* child, const std::vector<std::string>& argv,
                           const std::string& err, const std::vector<std::string>& environment,
                           Clock::duration limit) {
  Pipe out;
  child->start(argv, -1, out.write_end(), err, environment);
  // With this copy of the write end closed, a child that dies early ends the read at once instead
  // of using up the limit.
  out.close_write();
  std::string text;
  read_until(out.read_end(), &text, limit,
             [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

}  // namespace test_support
