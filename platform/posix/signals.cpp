// The signal handlers. The first abort signal only notes itself and writes a byte to a
// self-pipe; the second, a crash and a stop do nothing but async-signal-safe system calls
// (ioctl, tcsetattr, write, send, raise, _exit; the second also clock_gettime, fstat,
// ftruncate and flock, which the C library passes straight to the kernel).
#include "platform/posix/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/coverage.h"
#include "platform/posix/guardian.h"
#include "platform/posix/line_trace_writer.h"
#include "platform/posix/rfc2217_port.h"
#include "platform/posix/tick_clock.h"

namespace posix_detail {
namespace {

constexpr int ABORT_SIGNALS[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                 SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGXFSZ};
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int IGNORED_SIGNALS[] = {SIGPIPE, SIGTTIN, SIGTTOU};

volatile sig_atomic_t abort_flag = 0;
volatile sig_atomic_t signals_seen = 0;
volatile sig_atomic_t cause_signal = 0;  // the first abort signal, until it is reported
volatile sig_atomic_t cause_pid = 0;     // its sender, 0 when the kernel names none
volatile sig_atomic_t continued = 0;
// The first abort signal as the handlers saw it, to tell a duplicate of it from a second
// request. Written by the abort handler only, which runs with every abort signal blocked.
int first_signal = 0;
bool first_from_kernel = false;
std::int64_t first_at = 0;
// A wrapper passes one request on more than once: GNU timeout signals its child and then
// its whole process group, a shell that gets SIGHUP passes it to its jobs. The same signal
// again within this time is that request.
constexpr std::int64_t DUPLICATE_NANOSECONDS = 1000000000;
// Job control while the Vpp supply may be on: a stop then is held until it is off.
volatile sig_atomic_t vpp_off = 1;
volatile sig_atomic_t stop_held = 0;
volatile sig_atomic_t stop_held_noted = 0;
volatile sig_atomic_t reported_signal = 0;  // the cause signal once reported
int wake_pipe[2] = {-1, -1};
bool installed = false;
char alternate_stack[65536];  // the crash handler's, so that a stack overflow reaches it

struct TrackedPort {
  volatile sig_atomic_t fd = -1;
  const SavedLineSettings* volatile settings = nullptr;
};
TrackedPort tracked_ports[COM_PORT_COUNT];
const termios* volatile tracked_terminal = nullptr;
// The run's account an exit at once writes (exit_at_once_account in platform/exit.h).
const exit_account* volatile tracked_account = nullptr;
// The run log's descriptor, whether the run's end has written its line there, and the
// exit's copy of the line as it fills it in.
volatile sig_atomic_t exit_log_fd = -1;
volatile sig_atomic_t exit_log_spent = 0;
char exit_log_text[EXIT_AT_ONCE_LINE_CAPACITY];

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGPWR:
      return "SIGPWR";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "a signal";
  }
}

// A line built in a handler, without the C library's formatting.
struct HandlerLine {
  char text[160];
  std::size_t length = 0;
  void add(const char* part) {
    for (; *part != '\0' && length < sizeof text - 1; ++part) text[length++] = *part;
  }
};

void wake() {
  if (wake_pipe[1] < 0) return;
  int saved_errno = errno;
  char byte = 1;
  ssize_t ignored = write(wake_pipe[1], &byte, 1);  // a full pipe already wakes the poll
  (void)ignored;
  errno = saved_errno;
}

// Vpp off (RTS and DTR on) on every tracked port, its settings and the terminal's back,
// the console's line ended and `why` said on standard error.
void make_safe(int signal_number, const char* why) {
  for (TrackedPort& port : tracked_ports) {
    int fd = port.fd;
    const int index = static_cast<int>(&port - tracked_ports);
    const SavedLineSettings* settings = port.settings;
    if (fd < 0) {
      guardian_release_at_once(index);
      continue;
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);
    trace_lines_on_at_once(index);
    // A network port's connection takes the same as commands; a device refuses
    // (ENOTSOCK). A TLS session that could not take them now leaves the lines to the
    // port's guardian, which connects again once radprog is gone.
    const bool sent = rfc2217_lines_on_at_once(index, fd);
    if (settings != nullptr) restore_line_settings(fd, *settings, false);
    // The lines are on: the guardian need not do it again.
    if (sent) guardian_release_at_once(index);
  }
  const termios* terminal = tracked_terminal;
  if (terminal != nullptr) tcsetattr(STDIN_FILENO, TCSANOW, terminal);
  console_progress_at_once();
  console_end_line_at_once();
  HandlerLine line;
  line.add(program_name);
  line.add(": ");
  line.add(signal_name(signal_number));
  line.add(why);
  line.add("\n");
  note_at_once(line.text, line.length);
}

void add_number(HandlerLine& line, long value) {
  char digits[24];
  std::size_t count = 0;
  unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                 : static_cast<unsigned long>(value);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 && count < sizeof digits - 1);
  if (value < 0) digits[count++] = '-';
  char text[sizeof digits + 1];
  for (std::size_t i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  text[count] = '\0';
  line.add(text);
}

// The run log's line of an exit at once by `second` after `first`: filled in (the cause, the
// exit code, the end's time), then appended in one write (see track_exit_at_once_log).
void append_log_at_once(const exit_account& account, int first, int second) {
  const exit_at_once_line* prepared = &account.log;
  const int fd = exit_log_fd;
  if (prepared->text == nullptr || fd < 0 || exit_log_spent != 0) return;
  const std::size_t length = prepared->length;
  if (length > sizeof exit_log_text || prepared->code_at + 3 > length ||
      prepared->cause_at + prepared->cause_room > length) {
    return;
  }
  char* line = exit_log_text;
  for (std::size_t i = 0; i < length; ++i) line[i] = prepared->text[i];
  const int code = 128 + second;
  line[prepared->code_at] = static_cast<char>('0' + code / 100);
  line[prepared->code_at + 1] = static_cast<char>('0' + code / 10 % 10);
  line[prepared->code_at + 2] = static_cast<char>('0' + code % 10);
  struct timespec now;
  char end[21];
  if (prepared->end_at + 20 <= length && clock_gettime(CLOCK_REALTIME, &now) == 0 &&
      utc_text_at_once(now.tv_sec, end)) {
    for (std::size_t i = 0; i < 20; ++i) line[prepared->end_at + i] = end[i];
  }
  HandlerLine cause;
  cause.add(signal_name(first));
  cause.add(", then ");
  cause.add(signal_name(second));
  cause.add(": exited at once");
  const std::size_t cause_length =
      cause.length < prepared->cause_room ? cause.length : prepared->cause_room;
  const std::size_t tail = prepared->cause_at + prepared->cause_room;
  for (std::size_t i = 0; i < cause_length; ++i) line[prepared->cause_at + i] = cause.text[i];
  // The rest moves up over the room the cause left (never down: it is at most the room).
  std::size_t to = prepared->cause_at + cause_length;
  for (std::size_t from = tail; from < length; ++from) line[to++] = line[from];
  const std::size_t total = to;

  const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  struct stat before;
  const bool sized = locked && fstat(fd, &before) == 0;
  ssize_t written;
  do {
    written = write(fd, line, total);
  } while (written < 0 && errno == EINTR);
  const bool whole = written == static_cast<ssize_t>(total);
  const int error = errno;
  // A part of the line is cut off again, under the lock, so that no torn line is left.
  const bool trimmed = !whole && written > 0 && sized && ftruncate(fd, before.st_size) == 0;
  if (locked) flock(fd, LOCK_UN);
  if (!locked || !whole) {
    HandlerLine note;
    note.add(program_name);
    if (!whole) {
      note.add(": the run log was not written: its write failed (errno ");
      add_number(note, error);
      note.add(written > 0 && !trimmed ? "), and part of the line may be left" : ")");
    } else {
      note.add(": the run log's lock was held by another process: its line was appended "
               "without it");
    }
    note.add("\n");
    note_at_once(note.text, note.length);
  }
}

void on_abort_signal(int signal_number, siginfo_t* info, void*) {
  pid_t sender = info != nullptr && info->si_code <= 0 ? info->si_pid : 0;
  // The kernel raises SIGXFSZ in the process whose write passed its file size limit: the
  // write fails, and that is all.
  if (signal_number == SIGXFSZ && sender == getpid()) return;
  const bool from_kernel = info != nullptr && info->si_code == SI_KERNEL;
  const std::int64_t now = clock_now();
  if (signals_seen != 0) {
    // The same signal again soon is the same request passed on once more, unless the
    // kernel sent both (the terminal's keys, a person asking twice).
    if (signal_number == first_signal && !(from_kernel && first_from_kernel) &&
        now - first_at < DUPLICATE_NANOSECONDS) {
      return;
    }
    make_safe(signal_number, ", a second signal: RTS and DTR set on, exiting at once");
    // The account the program kept ready: the run log's line, the restore command of a
    // saved copy, and the result line, whose cause ends here with the two signals.
    const exit_account* account = tracked_account;
    if (account != nullptr) append_log_at_once(*account, first_signal, signal_number);
    if (account != nullptr && account->length > 0) {
      note_at_once(account->text, account->length);
      HandlerLine cause;
      cause.add(signal_name(first_signal));
      cause.add(", then ");
      cause.add(signal_name(signal_number));
      cause.add(": exited at once)\n");
      note_at_once(cause.text, cause.length);
    }
    coverage_dump();
    _exit(128 + signal_number);
  }
  signals_seen = 1;
  first_signal = signal_number;
  first_from_kernel = from_kernel;
  first_at = now;
  cause_pid = sender;
  cause_signal = signal_number;
  abort_flag = 1;
  wake();
}

void on_crash(int signal_number, siginfo_t*, void*) {
  make_safe(signal_number, ": radprog crashed; RTS and DTR set on");
  // The handler is back to the default: once this handler returns, the signal raised here
  // (or the fault itself, met again) ends the process with its core dump.
  raise(signal_number);
}

void on_stop(int) {
  int saved_errno = errno;
  if (vpp_off == 0) {
    // A stop now would leave the radio with Vpp on for as long as the job is forgotten:
    // it is held until the run switches Vpp off.
    stop_held = 1;
    wake();
    errno = saved_errno;
    return;
  }
  const termios* terminal = tracked_terminal;
  if (terminal != nullptr) tcsetattr(STDIN_FILENO, TCSANOW, terminal);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction handler;
  sigaction(SIGTSTP, &stop, &handler);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // stops here until SIGCONT
  sigaction(SIGTSTP, &handler, nullptr);
  // Continued, or never stopped (the kernel drops SIGTSTP to an orphaned process group):
  // either way the terminal was put back, so the keyboard takes it again.
  continued = 1;
  wake();
  errno = saved_errno;
}

void on_continue(int) {
  continued = 1;
  wake();
}

// Installs `handler` for `signal_number` with `flags`, all abort signals blocked while it
// runs.
void install(int signal_number, void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  for (int blocked : ABORT_SIGNALS) sigaddset(&action.sa_mask, blocked);
  sigaction(signal_number, &action, nullptr);
}

void install_plain(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int blocked : ABORT_SIGNALS) sigaddset(&action.sa_mask, blocked);
  sigaction(signal_number, &action, nullptr);
}

bool inherited_ignored(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void install_signal_handlers() {
  if (installed) return;
  installed = true;
  if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);
  for (int signal_number : ABORT_SIGNALS) {
    if (!inherited_ignored(signal_number)) install(signal_number, on_abort_signal, SA_RESTART);
  }
  // A crash is handled even when ignored: the kernel would end the process all the same.
  for (int signal_number : CRASH_SIGNALS) {
    install(signal_number, on_crash, SA_RESETHAND | SA_ONSTACK);
  }
  if (!inherited_ignored(SIGTSTP)) install_plain(SIGTSTP, on_stop);
  install_plain(SIGCONT, on_continue);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal_number : IGNORED_SIGNALS) sigaction(signal_number, &ignore, nullptr);
}

// The deadline of key_abort_at and the cause texts: the normal flow's, never a handler's.
std::int64_t deadline_at = INT64_MAX;
const char* deadline_cause = "";
char cause_text[512];

void keep_cause(const char* text) {
  if (cause_text[0] != '\0') return;
  std::snprintf(cause_text, sizeof cause_text, "%s", text);
}

bool abort_requested() {
  check_abort_deadline();
  return abort_flag != 0;
}

void request_abort(const char* cause) {
  keep_cause(cause);
  abort_flag = 1;
  wake();
}

void set_abort_deadline(std::int64_t deadline, const char* cause) {
  if (abort_flag != 0) return;
  deadline_at = deadline;
  deadline_cause = cause;
  check_abort_deadline();
}

std::int64_t abort_deadline() { return abort_flag != 0 ? INT64_MAX : deadline_at; }

void check_abort_deadline() {
  if (abort_flag != 0 || deadline_at == INT64_MAX || clock_now() < deadline_at) return;
  note_format("%s: ending the run", deadline_cause);
  request_abort(deadline_cause);
}

const char* abort_cause() {
  if (abort_flag == 0) return "";
  if (cause_text[0] == '\0' && signals_seen != 0) {
    int sender = cause_pid;
    int number = cause_signal;
    if (number == 0) number = reported_signal;
    if (sender == 0) {
      std::snprintf(cause_text, sizeof cause_text, "%s", signal_name(number));
    } else {
      std::snprintf(cause_text, sizeof cause_text, "%s from process %d", signal_name(number),
                    sender);
    }
  }
  return cause_text;
}

int signal_wake_fd() { return wake_pipe[0]; }

void drain_signal_wake() {
  char bytes[64];
  while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

bool signals_after_poll() {
  int signal_number = cause_signal;
  if (signal_number != 0) {
    abort_cause();  // kept before the fields below change
    reported_signal = signal_number;
    cause_signal = 0;
    int sender = cause_pid;
    if (sender == 0) {
      note_format("%s: ending the run", signal_name(signal_number));
    } else if (sender == getpid()) {
      note_format("%s from radprog itself: ending the run", signal_name(signal_number));
    } else {
      note_format("%s from process %d: ending the run", signal_name(signal_number), sender);
    }
  }
  if (stop_held != 0 && stop_held_noted == 0) {
    stop_held_noted = 1;
    note_format("SIGTSTP while Vpp is on: radprog stops once Vpp is off");
  }
  if (continued == 0) return false;
  continued = 0;
  return true;
}

void track_port(int index, int fd, const SavedLineSettings* settings) {
  if (index < 0 || index >= COM_PORT_COUNT) return;
  // The handler reads fd first: hide the port before changing its settings pointer.
  tracked_ports[index].fd = -1;
  tracked_ports[index].settings = settings;
  tracked_ports[index].fd = fd;
}

void track_terminal(const termios* saved) { tracked_terminal = saved; }

void track_exit_at_once_account(const exit_account* account) { tracked_account = account; }

void track_exit_at_once_log(int fd) {
  exit_log_fd = -1;
  exit_log_spent = 0;
  exit_log_fd = fd;
}

void hold_abort_signals_for_the_log(sigset_t* before) {
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : ABORT_SIGNALS) sigaddset(&held, signal_number);
  sigprocmask(SIG_BLOCK, &held, before);
  exit_log_spent = 1;
}

void release_abort_signals(const sigset_t& before) { sigprocmask(SIG_SETMASK, &before, nullptr); }

bool utc_text_at_once(std::int64_t seconds, char (&text)[21]) {
  // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar, in eras of
  // 400 years from 0000-03-01).
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) return false;
  auto put = [&](std::size_t at, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, year, 4);
  text[4] = '-';
  put(5, month, 2);
  text[7] = '-';
  put(8, day, 2);
  text[10] = 'T';
  put(11, second_of_day / 3600, 2);
  text[13] = ':';
  put(14, second_of_day / 60 % 60, 2);
  text[16] = ':';
  put(17, second_of_day % 60, 2);
  text[19] = 'Z';
  text[20] = '\0';
  return true;
}

void track_vpp(bool off) {
  vpp_off = off ? 1 : 0;
  if (!off || stop_held == 0) return;
  stop_held = 0;
  stop_held_noted = 0;
  raise(SIGTSTP);  // the handler stops the process now
}

}  // namespace posix_detail
