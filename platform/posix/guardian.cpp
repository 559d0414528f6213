// The guardian process (see guardian.h). Its link to radprog is a socket pair: the guardian
// says once that it is ready, radprog gives its word once; a close of radprog's end without
// the word (the kernel closes it at any death) is what the guardian waits for.
#include "platform/posix/guardian.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/coverage.h"
#include "platform/posix/rfc2217_port.h"
#include "platform/posix/serial_ports.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

constexpr char READY_WORD = 'R';  // guardian -> radprog: in its own session, signals ignored
constexpr char LINES_ON = 'E';    // radprog -> guardian: the run left RTS and DTR on
constexpr char LINES_OFF = 'O';   // radprog -> guardian: closed with RTS or DTR off
constexpr char LINES_LOST = 'L';  // radprog -> guardian: closed a lost device, lines not set
constexpr std::int64_t READY_NANOSECONDS = 2000000000;  // from the fork
constexpr int GONE_MILLISECONDS = 2000;
constexpr unsigned LAST_DESCRIPTOR = 65535;  // where closing one by one stops
// How long a guardian keeps trying to open a device that is gone (a USB adapter pulled out
// comes back under its name, or its by-id link, when plugged in again), and how often.
constexpr int REOPEN_SECONDS = 60;
constexpr int REOPEN_INTERVAL_MILLISECONDS = 100;

enum guardian_state { NO_GUARDIAN, STARTING, READY, ENDED };

struct Guardian {
  volatile sig_atomic_t link = -1;  // radprog's end of the link
  pid_t pid = -1;
  guardian_state state = NO_GUARDIAN;
  std::int64_t started_at = 0;  // on the tick clock
  char path[PATH_MAX] = {};
  pid_t released = -1;  // given its word at the close, to reap at the exit
};
Guardian guardians[COM_PORT_COUNT];

// ---- In the guardian ----

// Every signal that can be ignored is, except the faults of the guardian's own code (the
// kernel would end it all the same, without a core dump to tell why). Then the mask the
// fork left full is emptied: a signal that came since the fork was dropped by its SIG_IGN.
void ignore_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGSEGV ||
        signal_number == SIGBUS || signal_number == SIGFPE || signal_number == SIGILL) {
      continue;
    }
    sigaction(signal_number, &ignore, nullptr);  // refused for the C library's own: fine
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_span(unsigned from, unsigned to) {
  if (from > to) return;
  if (close_range(from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd <= LAST_DESCRIPTOR; ++fd) close(static_cast<int>(fd));
}

// Standard input and output become /dev/null, and every descriptor but standard error,
// `first` and `second` (-1: none) is closed: the guardian holds no pipe, terminal, trace or
// file that a reader waits on to end.
void keep_only(int first, int second) {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
  }
  int low = first < second ? first : second;
  int high = first < second ? second : first;
  unsigned from = 3;
  const int kept_ones[] = {low, high};
  for (int kept : kept_ones) {
    if (kept < static_cast<int>(from)) continue;
    close_span(from, static_cast<unsigned>(kept) - 1);
    from = static_cast<unsigned>(kept) + 1;
  }
  close_span(from, UINT_MAX);
}

bool vanished(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// RTS and DTR on through `fd`; a device without modem lines (a pseudo-terminal) refuses,
// and has none to drive. False with errno set when the device did not take it.
bool lines_on(int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  return ioctl(fd, TIOCMBIS, &lines) == 0 || errno == ENOTTY || errno == EINVAL;
}

// A device whose descriptor died (a hang-up) may be there again under its name, or come
// back under it (an adapter plugged in again). False with errno set while it is not; with
// `*taken` set when another program holds it now, which the guardian then leaves alone.
bool lines_on_through_a_new_open(const char* path, bool* taken) {
  int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    *taken = true;
    close(fd);
    errno = EBUSY;
    return false;
  }
  termios settings;
  if (tcgetattr(fd, &settings) == 0 && (settings.c_cflag & HUPCL)) {
    settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    tcsetattr(fd, TCSANOW, &settings);
  }
  bool done = lines_on(fd);
  int error = errno;
  close(fd);
  errno = error;
  return done;
}

// Opens the device at `path` again and again, for REOPEN_SECONDS at most, until RTS and
// DTR are on through it; a device another program has taken meanwhile ends the tries.
bool lines_on_once_it_is_back(const char* path) {
  bool taken = false;
  for (int tries = REOPEN_SECONDS * 1000 / REOPEN_INTERVAL_MILLISECONDS;; --tries) {
    if (lines_on_through_a_new_open(path, &taken)) return true;
    if (taken || tries <= 0) return false;
    int error = errno;
    poll(nullptr, 0, REOPEN_INTERVAL_MILLISECONDS);
    errno = error;
  }
}

// For a network port lost in the run: connects again and again, for REOPEN_SECONDS at most,
// until the server takes RTS and DTR on.
bool lines_on_once_the_server_is_back(int index, const char* path) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (rfc2217_rescue(index, path)) return true;
    int error = errno;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= REOPEN_SECONDS) return false;
    poll(nullptr, 0, REOPEN_INTERVAL_MILLISECONDS);
    errno = error;
  }
}

// Writes the line on standard error without ever waiting on a reader: a pipe or a terminal
// through a non-blocking description of its own, a socket with MSG_DONTWAIT.
void note_line(const char* text, std::size_t length) {
  struct stat error_stream {};
  if (fstat(STDERR_FILENO, &error_stream) != 0) return;
  if (S_ISSOCK(error_stream.st_mode)) {
    send(STDERR_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  if (!S_ISFIFO(error_stream.st_mode) && !S_ISCHR(error_stream.st_mode)) {
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
    return;
  }
  int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) {
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (poll(&room, 1, 1000) != 1 || !(room.revents & POLLOUT)) return;
  }
  ssize_t ignored = write(own >= 0 ? own : STDERR_FILENO, text, length);
  (void)ignored;
  if (own >= 0) close(own);
}

[[noreturn]] void guard(int index, int link, int fd, const char* path,
                        const SavedLineSettings* settings, bool exclusive, pid_t radprog) {
  setsid();
  prctl(PR_SET_NAME, "radprog-guard", 0, 0, 0);
  ignore_signals();
  keep_only(link, fd);
  // radprog may have closed the port, or died, before this: its word (or its end) is still
  // there to read, and is what counts.
  send(link, &READY_WORD, 1, MSG_NOSIGNAL);

  char word = 0;
  for (;;) {
    ssize_t got = read(link, &word, 1);
    if (got == 1 && word == LINES_ON) {
      coverage_dump();
      _exit(0);
    }
    if (got == 1 && (word == LINES_OFF || word == LINES_LOST)) break;
    if (got == 0 || (got < 0 && errno != EINTR)) break;  // radprog is gone without its word
  }

  bool done;
  if (fd < 0 && word == LINES_LOST) {
    done = lines_on_once_the_server_is_back(index, path);
  } else if (fd < 0) {
    done = rfc2217_rescue(index, path);
  } else if (word == LINES_LOST) {
    done = false;
    errno = EIO;
  } else {
    done = lines_on(fd);
  }
  int error = errno;
  if (fd >= 0) {
    // The port as radprog found it, and its lock and exclusive hold given up at once: a
    // radprog started right after this one finds the port free.
    if (settings != nullptr && word != LINES_LOST) restore_line_settings(fd, *settings, false);
    if (exclusive) ioctl(fd, TIOCNXCL);
    close(fd);
  }
  // A device gone with the descriptor is opened again under its name until it is back.
  if (fd >= 0 && !done && (word == LINES_LOST || vanished(error))) {
    done = lines_on_once_it_is_back(path);
    error = errno;
  }
  char line[PATH_MAX + 256];
  const char* what = word == LINES_LOST  ? "lost"
                     : word == LINES_OFF ? "closed"
                                         : "ended without closing";
  int length =
      done ? std::snprintf(line, sizeof line,
                           "%s: %s (process %d) %s %s: its guardian set RTS and DTR on "
                           "(Vpp off)\n",
                           program_name, program_name, static_cast<int>(radprog), what, path)
           : std::snprintf(line, sizeof line,
                           "%s: %s (process %d) %s %s, and its guardian could not set "
                           "RTS and DTR on (%s): Vpp may still be on; power-cycle the radio\n",
                           program_name, program_name, static_cast<int>(radprog), what, path,
                           std::strerror(error));
  if (length > 0) {
    note_line(line, static_cast<std::size_t>(length) < sizeof line
                        ? static_cast<std::size_t>(length)
                        : sizeof line - 1);
  }
  coverage_dump();
  _exit(0);
}

// ---- In radprog ----

// Waits up to `milliseconds` for `pid` to end and reaps it, its status in `*status`. True
// when it is gone.
bool reap_status(pid_t pid, int milliseconds, int* status) {
  for (int waited = 0;; ++waited) {
    pid_t result = waitpid(pid, status, WNOHANG);
    if (result == pid || (result < 0 && errno == ECHILD)) return true;
    if (waited >= milliseconds) return false;
    poll(nullptr, 0, 1);
  }
}

bool reap(pid_t pid, int milliseconds) {
  int status = 0;
  return reap_status(pid, milliseconds, &status);
}

// Says that port `index` has no guardian, and why.
void say_missing(const Guardian& guardian, int error) {
  note_format("no guardian for %s (%s): a SIGKILL now would leave Vpp as it was", guardian.path,
              std::strerror(error));
}

// The guardian is gone: its link is closed, and radprog now keeps no promise of it.
void forget(Guardian& guardian, guardian_state state) {
  const int link = guardian.link;
  guardian.link = -1;
  if (link >= 0) close(link);
  guardian.pid = -1;
  guardian.state = state;
}

}  // namespace

void guardian_start(int index, int fd, const char* path, const SavedLineSettings* settings,
                    bool exclusive) {
  if (index < 0 || index >= COM_PORT_COUNT) return;
  Guardian& guardian = guardians[index];
  if (guardian.released > 0) reap(guardian.released, GONE_MILLISECONDS);
  guardian = Guardian{};
  std::snprintf(guardian.path, sizeof guardian.path, "%s", path);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    say_missing(guardian, errno);
    return;
  }
  const pid_t radprog = getpid();
  // radprog's handlers are in place by now, and the guardian must never run them (a second
  // signal there would give every guardian the word and end this one): it is forked with
  // every signal blocked and unblocks them once it ignores them all, which drops what came
  // meanwhile (a terminal's SIGINT to the whole group before its setsid). radprog's own
  // signals of that time wait until its mask is back.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    guard(index, pair[1], fd, path, settings, exclusive, radprog);
  }
  int error = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    say_missing(guardian, error);
    return;
  }
  guardian.pid = pid;
  guardian.link = pair[0];
  guardian.state = STARTING;
  guardian.started_at = clock_now();
}

int guardian_poll_fd(int index) {
  if (index < 0 || index >= COM_PORT_COUNT) return -1;
  const Guardian& guardian = guardians[index];
  return guardian.state == STARTING || guardian.state == READY ? guardian.link : -1;
}

void guardian_service(int index) {
  if (guardian_poll_fd(index) < 0) return;
  Guardian& guardian = guardians[index];
  char byte = 0;
  ssize_t got = recv(guardian.link, &byte, 1, MSG_DONTWAIT);
  if (got == 1 && byte == READY_WORD && guardian.state == STARTING) {
    guardian.state = READY;
    return;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Its end closed the link: reaped here, so that its status can be told.
  int status = 0;
  const bool reaped = reap_status(guardian.pid, 100, &status);
  char how[64] = "its link closed";
  if (reaped && WIFSIGNALED(status)) {
    std::snprintf(how, sizeof how, "killed by signal %d", WTERMSIG(status));
  } else if (reaped && WIFEXITED(status)) {
    std::snprintf(how, sizeof how, "exit status %d", WEXITSTATUS(status));
  }
  if (!reaped) guardian.released = guardian.pid;
  note_format("the guardian of %s ended (%s): a SIGKILL now would leave Vpp as it was",
              guardian.path, how);
  forget(guardian, ENDED);
}

bool guardian_ready(int index) {
  if (index < 0 || index >= COM_PORT_COUNT) return false;
  Guardian& guardian = guardians[index];
  const std::int64_t deadline = guardian.started_at + READY_NANOSECONDS;
  while (guardian.state == STARTING && clock_now() < deadline) {
    service(deadline);  // the poll takes the guardian's word
  }
  if (guardian.state == STARTING) {
    kill(guardian.pid, SIGKILL);
    reap(guardian.pid, GONE_MILLISECONDS);
    forget(guardian, NO_GUARDIAN);
    say_missing(guardian, ETIMEDOUT);
  }
  return guardian.state == READY;
}

void guardian_release(int index, bool lines_on, bool lost) {
  if (index < 0 || index >= COM_PORT_COUNT || guardians[index].pid < 0) return;
  Guardian& guardian = guardians[index];
  const pid_t pid = guardian.pid;
  const char word = lost ? LINES_LOST : lines_on ? LINES_ON : LINES_OFF;
  send(guardian.link, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  forget(guardian, NO_GUARDIAN);
  if (word == LINES_OFF) {
    reap(pid, GONE_MILLISECONDS);
  } else if (word == LINES_ON) {
    guardian.released = pid;
  }
  // A guardian waiting for a lost device to come back outlives radprog; init reaps it.
}

void guardian_abandon(int index) {
  if (index < 0 || index >= COM_PORT_COUNT || guardians[index].pid < 0) return;
  const pid_t pid = guardians[index].pid;
  guardian_release(index, true, false);
  guardians[index].released = -1;
  reap(pid, GONE_MILLISECONDS);
}

void guardians_reap() {
  const std::int64_t deadline = clock_now() + std::int64_t{GONE_MILLISECONDS} * 1000000;
  for (Guardian& guardian : guardians) {
    if (guardian.released <= 0) continue;
    std::int64_t left = (deadline - clock_now()) / 1000000;
    reap(guardian.released, left > 0 ? static_cast<int>(left) : 0);
    guardian.released = -1;
  }
}

void guardian_release_at_once(int index) {
  if (index < 0 || index >= COM_PORT_COUNT) return;
  const int link = guardians[index].link;
  if (link >= 0) send(link, &LINES_ON, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace posix_detail
