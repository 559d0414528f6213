// The signal handlers. The first signal only sets a flag and writes a byte to a self-pipe;
// the second does nothing but async-signal-safe system calls (ioctl, tcsetattr, _exit).
#include "platform/posix/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace posix_detail {
namespace {

constexpr int TRACKED_PORTS = 4;
constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t abort_flag = 0;
volatile sig_atomic_t signals_seen = 0;
int wake_pipe[2] = {-1, -1};
bool installed = false;

struct TrackedPort {
  volatile sig_atomic_t fd = -1;
  const SavedLineSettings* volatile settings = nullptr;
};
TrackedPort tracked_ports[TRACKED_PORTS];
const termios* volatile tracked_terminal = nullptr;

void wake() {
  if (wake_pipe[1] < 0) return;
  int saved_errno = errno;
  char byte = 1;
  ssize_t ignored = write(wake_pipe[1], &byte, 1);  // a full pipe already wakes the poll
  (void)ignored;
  errno = saved_errno;
}

// The second signal: Vpp off (RTS and DTR on), settings back, out.
[[noreturn]] void exit_at_once(int signal_number) {
  for (TrackedPort& port : tracked_ports) {
    int fd = port.fd;
    const SavedLineSettings* settings = port.settings;
    if (fd < 0) continue;
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);
    if (settings != nullptr) restore_line_settings(fd, *settings, false);
  }
  const termios* terminal = tracked_terminal;
  if (terminal != nullptr) tcsetattr(STDIN_FILENO, TCSANOW, terminal);
  _exit(128 + signal_number);
}

void on_signal(int signal_number) {
  if (signals_seen != 0) exit_at_once(signal_number);
  signals_seen = 1;
  abort_flag = 1;
  wake();
}

}  // namespace

void install_signal_handlers() {
  if (installed) return;
  installed = true;
  if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : HANDLED_SIGNALS) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : HANDLED_SIGNALS) sigaction(signal_number, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool abort_requested() { return abort_flag != 0; }

void request_abort() {
  abort_flag = 1;
  wake();
}

int signal_wake_fd() { return wake_pipe[0]; }

void drain_signal_wake() {
  char bytes[64];
  while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

void track_port(int index, int fd, const SavedLineSettings* settings) {
  if (index < 0 || index >= TRACKED_PORTS) return;
  // The handler reads fd first: hide the port before changing its settings pointer.
  tracked_ports[index].fd = -1;
  tracked_ports[index].settings = settings;
  tracked_ports[index].fd = fd;
}

void track_terminal(const termios* saved) { tracked_terminal = saved; }

}  // namespace posix_detail
