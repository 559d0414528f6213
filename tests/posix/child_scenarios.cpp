// posix_platform_child: the child side of the process tests, each scenario a fresh program
// on the POSIX platform, as radprog is. Usage: posix_platform_child SCENARIO [ARGUMENT...].
// A scenario checks what it sees with CHILD_CHECK; its exit code tells the parent.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "tests/posix/posix_test_support.h"

// The next look at a terminal's settings after a scenario sets this finds HUPCL on, set on
// the device itself just before: as a USB adapter plugged back comes with its driver's
// defaults (a pseudo-terminal's own come back without it after a hang-up).
bool hupcl_at_next_look = false;

// With this set, the next look at a terminal's settings (the open's first, once it has
// reached the device) tells the parent, which signals then, and waits up to 2 s for the
// signal's handler to run before the open goes on.
bool signal_at_next_look = false;

extern "C" int tcgetattr(int fd, termios* settings) {
  using Real = int (*)(int, termios*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcgetattr"));
  if (signal_at_next_look) {
    signal_at_next_look = false;
    child_signal_parent();
    timespec wait{2, 0};
    nanosleep(&wait, nullptr);  // a handled signal ends it early
  }
  const int result = real(fd, settings);
  if (result == 0 && hupcl_at_next_look) {
    hupcl_at_next_look = false;
    settings->c_cflag |= HUPCL;
    tcsetattr(fd, TCSANOW, settings);
  }
  return result;
}

// A device that takes the settings but then refuses this output speed (B0: none), as a
// driver does a rate it cannot make.
speed_t refused_speed = B0;

extern "C" int tcsetattr(int fd, int when, const termios* settings) {
  using Real = int (*)(int, int, const termios*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
  const int result = real(fd, when, settings);
  if (result == 0 && refused_speed != B0 && cfgetospeed(settings) == refused_speed) {
    errno = EINVAL;
    return -1;
  }
  return result;
}

// A socket that takes little at a time: with this set, every other send is refused
// (EAGAIN) and the others take at most 777 bytes.
bool short_sends = false;

extern "C" ssize_t send(int fd, const void* bytes, size_t length, int flags) {
  using Real = ssize_t (*)(int, const void*, size_t, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "send"));
  static bool refuse = false;
  if (short_sends) {
    refuse = !refuse;
    if (refuse) {
      errno = EAGAIN;
      return -1;
    }
    if (length > 777) length = 777;
  }
  return real(fd, bytes, length, flags);
}

// With this set, a forked process raises SIGTERM and then SIGINT as soon as it runs: two
// abort signals in the window before the guardian ignores them.
bool signals_in_forked_child = false;

extern "C" pid_t fork() {
  using Real = pid_t (*)();
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fork"));
  const pid_t pid = real();
  if (pid == 0 && signals_in_forked_child) {
    raise(SIGTERM);
    raise(SIGINT);
  }
  return pid;
}

// With RADPROG_TEST_SWAP_FOLDER and RADPROG_TEST_SWAP_LINK set, the first look at a path
// (an lstat, or the O_PATH open of the folder's own name) is followed at once by a swap:
// the folder is moved aside and the link put in its place, a swap between a check and an
// open made to happen every time.
void swap_once() {
  static bool swapped = false;
  const char* folder = getenv("RADPROG_TEST_SWAP_FOLDER");
  const char* link = getenv("RADPROG_TEST_SWAP_LINK");
  if (swapped || folder == nullptr || link == nullptr) return;
  swapped = true;
  const std::string aside = std::string(folder) + ".aside";
  if (rename(folder, aside.c_str()) != 0 || rename(link, folder) != 0) {
    std::fprintf(stderr, "posix_platform_child: the swap failed: %s\n", std::strerror(errno));
  }
}

extern "C" int lstat(const char* path, struct stat* status) {
  using Real = int (*)(const char*, struct stat*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "lstat"));
  const int result = real(path, status);
  swap_once();
  return result;
}

extern "C" int openat(int folder, const char* name, int flags, ...) {
  using Real = int (*)(int, const char*, int, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  const int result = real(folder, name, flags, mode);
  const char* swapped = getenv("RADPROG_TEST_SWAP_FOLDER");
  if ((flags & O_PATH) && swapped != nullptr) {
    const char* last = std::strrchr(swapped, '/');
    if (last != nullptr && std::strcmp(name, last + 1) == 0) swap_once();
  }
  return result;
}

namespace {

std::int16_t open_port_on(const char* path) {
  setenv("RADPROG_COM1", path, 1);
  return com_open(0, 3, 8192, 256, 9600, 0, 1, 8, 1, 1);
}

// Polls as the program does, until a keystroke waits or `ticks` ticks have passed.
bool wait_for_key(int ticks) {
  for (int pass = 0; pass < ticks; ++pass) {
    if (key_pressed()) return true;
    com_rx_empty(0);
  }
  return key_pressed() != 0;
}

// A polling loop on a silent line for 10 ticks, that must sleep rather than spin.
void check_idle_polling() {
  wait_ticks(1);
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpu_ms();
  int calls = 0;
  while (elapsed_ms(start) < 10 * TICK_MS) {
    CHILD_CHECK_EQ(0, key_pressed());
    CHILD_CHECK_EQ(1, com_rx_empty(0));
    ++calls;
  }
  CHILD_CHECK(calls <= 12);
  CHILD_CHECK(cpu_ms() - cpu_start < 0.2 * elapsed_ms(start));
}

// Standard input is a pipe holding "ab" ESC "[A" and then its end.
int pipe_keyboard(const char* line) {
  std::vector<int> keys;
  for (int pass = 0; pass < 10 && keys.size() < 5; ++pass) {
    while (key_pressed()) keys.push_back(key_read());
  }
  const std::vector<int> expected = {'a', 'b', 0x1b, '[', 'A'};
  CHILD_CHECK(keys == expected);
  CHILD_CHECK_EQ(0, key_pressed());
  CHILD_CHECK_EQ(0, key_read());  // nothing will come: no waiting for it
  // With standard input at its end, it is no longer polled: the loop still sleeps.
  CHILD_CHECK_EQ(0, open_port_on(line));
  check_idle_polling();
  return 0;
}

// Standard input is a terminal; after the open the parent types the keys below in one go.
// Ends through the program's exit with code 7.
int terminal_keyboard(const char* line, const char* output_flags) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  termios keyboard;
  CHILD_CHECK_EQ(0, tcgetattr(STDIN_FILENO, &keyboard));
  CHILD_CHECK_EQ(0, keyboard.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  CHILD_CHECK_EQ(0, keyboard.c_iflag & (IXON | ICRNL));
  CHILD_CHECK_EQ(std::strtoll(output_flags, nullptr, 0), keyboard.c_oflag);
  child_signal_parent();

  // Up, 'x', Ctrl-C, F1 (ESC O P), "é", "€", Delete and Page Up (ESC [ n ~), F5 (a
  // sequence without a PC key: one ESC keystroke), and a 4-byte character.
  const std::vector<int> expected = {0x4800, 'x',    0x03,   0x3B00, 0xC3,
                                     0xE2,   0x5300, 0x4900, 0x1B,   0xF0};
  std::vector<int> keys;
  for (int pass = 0; pass < 40 && keys.size() < expected.size(); ++pass) {
    if (wait_for_key(1)) keys.push_back(key_read());
  }
  CHILD_CHECK(keys == expected);
  CHILD_CHECK_EQ(0, key_pressed());
  program_exit(7);
}

// Standard input is a terminal; the parent types a character's bytes over several reads:
// after each signal, the next piece (see TerminalKeyboardSplitCharacter). A character is one
// keystroke, its lead byte, however its bytes come.
int terminal_split_character(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  const std::vector<std::vector<int>> expected = {{0xE2}, {'y', 0xC3}, {'z', 0xF0}, {'w'}};
  for (const std::vector<int>& piece : expected) {
    child_signal_parent();
    std::vector<int> keys;
    for (int pass = 0; pass < 40 && keys.size() < piece.size(); ++pass) {
      if (wait_for_key(1)) keys.push_back(key_read());
    }
    CHILD_CHECK(keys == piece);
    // What is left of the piece comes with it: nothing more waits.
    wait_ticks(2);
    CHILD_CHECK_EQ(0, key_pressed());
  }
  return 0;
}

// Standard input fails every read (a folder: EISDIR): no keystroke, no error, and it is no
// longer polled, so that a polling loop still sleeps.
int failing_keyboard(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  CHILD_CHECK_EQ(0, key_pressed());
  CHILD_CHECK_EQ(0, key_pressed());
  check_idle_polling();
  return 0;
}

// The parent closes the line's master once the port is open.
int vanish(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  CHILD_CHECK_EQ(0, key_pressed());
  child_signal_parent();
  CHILD_CHECK(wait_for_key(20));
  // The abort keystroke: taken, it is back at the next operation, so a loop that takes
  // keystrokes while one waits ends, and every later wait sees one.
  CHILD_CHECK_EQ(1, key_pressed());
  key_read();
  CHILD_CHECK_EQ(0, key_pressed());
  CHILD_CHECK_EQ(1, com_rx_empty(0));
  CHILD_CHECK_EQ(1, key_pressed());
  // The descriptor is left alone: sends vanish, nothing arrives, nothing waits to leave.
  CHILD_CHECK_EQ(0, com_send(0, 'a'));
  CHILD_CHECK_EQ(COM_NO_DATA, com_receive(0));
  CHILD_CHECK_EQ(COM_NO_DATA, com_receive_timed(0, 2));
  CHILD_CHECK_EQ(1, com_tx_empty(0));
  CHILD_CHECK_EQ(1, com_set_rts(0, 1));
  CHILD_CHECK_EQ(0, com_close(0));
  CHILD_CHECK_EQ(1, key_pressed());
  return 0;
}

// Standard input is the process's controlling terminal, whose master the parent closes
// once the port is open. `how` "signal": the kernel's SIGHUP is the abort request.
// "ignored" (SIGHUP ignored from the start, as under nohup): the run goes on, and the
// keyboard, at its end, is no longer polled, so that a polling loop still sleeps.
int terminal_hangup(const char* line, const std::string& how) {
  if (how == "ignored") signal(SIGHUP, SIG_IGN);
  CHILD_CHECK(setsid() > 0);
  CHILD_CHECK_EQ(0, ioctl(STDIN_FILENO, TIOCSCTTY, 0));
  CHILD_CHECK_EQ(0, open_port_on(line));
  child_signal_parent();
  if (how == "signal") {
    CHILD_CHECK(wait_for_key(40));
    CHILD_CHECK_EQ(KEY_ABORT_REQUEST, key_read());
  } else {
    pollfd hung_up{STDIN_FILENO, 0, 0};
    CHILD_CHECK_EQ(1, poll(&hung_up, 1, 5000));
    CHILD_CHECK(!wait_for_key(4));
    check_idle_polling();
  }
  CHILD_CHECK_EQ(0, com_close(0));
  return 0;
}

// `terminal` becomes the controlling terminal (standard input stays elsewhere, so its
// Ctrl-C stays a signal); the parent types Ctrl-C after each signal from here. Both
// SIGINTs come from the kernel: a person's second Ctrl-C must end the process at once.
int terminal_interrupts(const char* line, const char* terminal) {
  CHILD_CHECK(setsid() > 0);
  int tty = open(terminal, O_RDWR | O_CLOEXEC);
  CHILD_CHECK(tty >= 0);
  CHILD_CHECK_EQ(0, ioctl(tty, TIOCSCTTY, 0));
  CHILD_CHECK_EQ(0, open_port_on(line));
  child_signal_parent();
  CHILD_CHECK(wait_for_key(40));
  key_read();
  child_signal_parent();
  for (int pass = 0; pass < 100; ++pass) wait_ticks(1);
  return 99;  // the second Ctrl-C did not end the process
}

// With an empty /dev of its own, port 3 with RADPROG_COM3 unset is the default device,
// which is not there: the failure names it. 77 when no mount namespace can be had.
int default_device() {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("none", "/dev", "tmpfs", 0, nullptr) != 0) return 77;
  unsetenv("RADPROG_COM3");
  CHILD_CHECK(com_open(2, 3, 8192, 256, 9600, 0, 1, 8, 1, 1) < 0);
  return 0;
}

// The parent hangs the line up (TIOCVHANGUP); the device is opened again for the rescue and
// found with HUPCL on: the rescue must clear it before it keeps its descriptor, so that no
// close drops RTS and DTR.
int hung_up_line(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  hupcl_at_next_look = true;
  child_signal_parent();
  CHILD_CHECK(wait_for_key(40));
  // The rescue descriptor is open now; a look at the device's settings through another.
  int look = open(line, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  CHILD_CHECK(look >= 0);
  termios settings;
  CHILD_CHECK_EQ(0, tcgetattr(look, &settings));
  close(look);
  CHILD_CHECK_EQ(0, settings.c_cflag & HUPCL);
  CHILD_CHECK_EQ(0, com_close(0));
  return 0;
}

// The device refuses 19200 bit/s: the open fails, its settings put back as found.
int refused_speed_open(const char* line) {
  refused_speed = B19200;
  setenv("RADPROG_COM1", line, 1);
  CHILD_CHECK(com_open(0, 3, 8192, 256, 19200, 0, 1, 8, 1, 1) < 0);
  return 0;
}

// A network port whose server closes the connection in order once the port is open: the
// loss is the abort request, and the rescue reaches the server again.
int network_lost(const char* address) {
  CHILD_CHECK_EQ(0, open_port_on(address));
  child_signal_parent();
  CHILD_CHECK(wait_for_key(100));
  CHILD_CHECK_EQ(KEY_ABORT_REQUEST, key_read());
  CHILD_CHECK_EQ(0, com_close(0));
  return 0;
}

// A network port whose server sends notices of the input lines and of breaks once the
// parent is told: none shows before, and what the notices said shows after.
int network_notices(const char* address) {
  CHILD_CHECK_EQ(0, open_port_on(address));
  wait_ticks(1);
  CHILD_CHECK_EQ(COM_NOT_SEEN, com_input_lines(0));
  CHILD_CHECK_EQ(COM_NOT_SEEN, com_breaks_received(0));
  child_signal_parent();
  for (int tick = 0; tick < 40 && com_breaks_received(0) != 2; ++tick) wait_ticks(1);
  CHILD_CHECK_EQ(COM_CTS | COM_DCD, com_input_lines(0));
  CHILD_CHECK_EQ(2, com_breaks_received(0));
  CHILD_CHECK_EQ(0, com_close(0));
  return 0;
}

// A network port that must not open.
int network_refused(const char* address) {
  CHILD_CHECK(open_port_on(address) < 0);
  return 0;
}

// 48 KiB through a network port whose socket takes a little at a time: every byte (0xFF
// among them) is queued as room comes, and the close lets the last ones leave.
int network_stream(const char* address) {
  setenv("RADPROG_COM1", address, 1);
  short_sends = true;
  CHILD_CHECK_EQ(0, com_open(0, 3, 8192, 4096, 115200, 0, 1, 8, 1, 1));
  constexpr int BYTES = 48 * 1024;
  int sent = 0;
  for (int pass = 0; sent < BYTES && pass < 100000; ++pass) {
    while (sent < BYTES && com_send(0, static_cast<std::uint8_t>(sent * 7 + sent / 251)) == 0) {
      ++sent;
    }
    com_tx_empty(0);
  }
  CHILD_CHECK_EQ(BYTES, sent);
  CHILD_CHECK_EQ(0, com_close(0));
  return 0;
}

// The parent sends a signal after each signal from here; the second must end the process.
// The console's line is left open, for the exit to end it; the progress line written just
// before the second signal, likely still held for its tick, must reach the output too.
int signals(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  CHILD_CHECK_EQ(0, key_pressed());
  console_print("\tFFF0\r");
  child_signal_parent();
  CHILD_CHECK(wait_for_key(40));
  for (int pass = 0; pass < 3; ++pass) CHILD_CHECK_EQ(1, key_pressed());
  key_read();
  wait_ticks(1);
  CHILD_CHECK_EQ(1, key_pressed());
  console_progress("\tFFF1\r", 6);
  console_progress("\tFFF2\r", 6);
  child_signal_parent();
  for (int pass = 0; pass < 100; ++pass) wait_ticks(1);
  return 99;  // the second signal did not end the process
}

// An exit at once (SIGINT, then SIGTERM) with an account whose log line is kept ready for
// `log`: with `written` "yes" the end's own line is appended first (store_append), so the
// exit adds none; with "no" the exit appends the line, filled in.
int exit_log(const char* line, const char* log, const std::string& written) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  const char* reason = "";
  CHILD_CHECK_EQ(STORE_OK, exit_at_once_log_open(log, &reason));
  static const char text[] =
      "{\"start\":\"2000-01-01T00:00:00Z\",\"end\":\"2000-01-01T00:00:00Z\",\"exit_code\":128,"
      "\"abort_cause\":\"----------------------------------------------------------------\","
      "\"after\":1}\n";
  static const char account_text[] = "radprog: result: cancelled: a test (";
  static exit_account account;
  const std::string whole = text;
  account.text = account_text;
  account.length = sizeof account_text - 1;
  account.log = exit_at_once_line{text,
                                  whole.size(),
                                  whole.find("128"),
                                  whole.find("2000", 20),
                                  whole.find("---"),
                                  EXIT_AT_ONCE_CAUSE_ROOM};
  exit_at_once_account(&account);
  if (written == "yes") {
    CHILD_CHECK_EQ(STORE_OK, store_append(log, "{\"end\":0}\n", 10, &reason));
  }
  raise(SIGINT);
  raise(SIGTERM);
  return 99;  // the second signal did not end the process
}

// SIGHUP is ignored as the process starts (nohup): it stays ignored.
int ignored_hangup(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  child_signal_parent();
  CHILD_CHECK(!wait_for_key(10));
  return 0;
}

// A crash while the port is open: `how` is "segv" (a write to a page without access) or
// "abort".
int crash(const char* line, const std::string& how) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  child_signal_parent();
  wait_ticks(2);
  if (how == "abort") std::abort();
  // A page that may not be touched: a real fault, that no sanitizer takes for its own.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHILD_CHECK(page != MAP_FAILED);
  *static_cast<volatile int*>(page) = 1;
  return 0;
}

// The parent stops the process with SIGTSTP (the terminal must be as found then),
// continues it and types one key, which comes without a line end only once the keyboard
// has taken the terminal again.
// With "orphaned", the process is a session of its own: the kernel drops SIGTSTP to it, so
// nothing stops, and the keyboard must take the terminal again all the same.
int stop_and_continue(const char* line, const std::string& group) {
  if (group == "orphaned") {
    CHILD_CHECK(setsid() > 0);
  } else {
    setpgid(0, 0);  // a group of its own, with its parent outside: one that job control stops
  }
  CHILD_CHECK_EQ(0, open_port_on(line));
  child_signal_parent();
  CHILD_CHECK(wait_for_key(200));
  CHILD_CHECK_EQ('s', key_read());
  termios now;
  CHILD_CHECK_EQ(0, tcgetattr(STDIN_FILENO, &now));
  CHILD_CHECK_EQ(0, now.c_lflag & (ICANON | ECHO));
  program_exit(8);
}

// Standard input is the process's controlling terminal, whose foreground is another
// group: the terminal is left alone and not read. Back in the foreground (and continued),
// the keyboard takes it.
int background(const char* line) {
  CHILD_CHECK(setsid() > 0);
  CHILD_CHECK_EQ(0, ioctl(STDIN_FILENO, TIOCSCTTY, 0));
  pid_t other = fork();
  if (other == 0) {
    setpgid(0, 0);
    pause();
    _exit(0);
  }
  CHILD_CHECK(other > 0);
  setpgid(other, other);
  CHILD_CHECK_EQ(0, tcsetpgrp(STDIN_FILENO, other));
  termios before;
  CHILD_CHECK_EQ(0, tcgetattr(STDIN_FILENO, &before));
  CHILD_CHECK_EQ(0, open_port_on(line));
  termios after;
  CHILD_CHECK_EQ(0, tcgetattr(STDIN_FILENO, &after));
  CHILD_CHECK_EQ(before.c_lflag, after.c_lflag);
  child_signal_parent();  // the parent types a key
  CHILD_CHECK(!wait_for_key(10));
  CHILD_CHECK_EQ(0, tcsetpgrp(STDIN_FILENO, getpgrp()));
  kill(other, SIGKILL);
  raise(SIGCONT);
  CHILD_CHECK(wait_for_key(10));
  CHILD_CHECK_EQ('b', key_read());
  CHILD_CHECK_EQ(0, tcgetattr(STDIN_FILENO, &after));
  CHILD_CHECK_EQ(0, after.c_lflag & ICANON);
  program_exit(9);
}

// Standard output is a pipe nobody reads: console output never holds the run, and the
// line keeps its timing. Ends with exit code 5.
int stalled_output(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  char text[1000];
  for (char& c : text) c = 'x';
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) console_write(text, sizeof text);
  CHILD_CHECK(elapsed_ms(start) < TICK_MS);
  for (int tick = 0; tick < 5; ++tick) {
    com_send(0, static_cast<std::uint8_t>('0' + tick));
    wait_ticks(1);
  }
  CHILD_CHECK(elapsed_ms(start) < 7 * TICK_MS);
  child_signal_parent();
  program_exit(5);
}

// Standard output is a file, and the file size limit lets through 10 bytes: the write
// beyond it fails, and the run goes on to exit code 6 without an abort request.
int file_size_limit(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  rlimit limit{10, 10};
  CHILD_CHECK_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  console_print("0123456789 and more than the limit\n");
  wait_ticks(2);
  CHILD_CHECK_EQ(0, key_pressed());
  program_exit(6);
}

// The port asked for is the terminal on standard input: refused before any open.
int own_terminal(const char* line) {
  CHILD_CHECK(open_port_on(line) < 0);
  return 0;
}

// The parent signals while the open is under way: on a device once the open has reached
// it, on a network port while the server has not yet answered the negotiation. The open
// completes, and the signal is the abort request.
int signal_during_open(const char* line) {
  signal_at_next_look = std::strncmp(line, "rfc2217://", 10) != 0;
  CHILD_CHECK_EQ(0, open_port_on(line));
  CHILD_CHECK(wait_for_key(2));
  CHILD_CHECK_EQ(KEY_ABORT_REQUEST, key_read());
  CHILD_CHECK_EQ(0, com_close(0));
  return 0;
}

// Two abort signals reach the guardian as it starts: it must ignore them and guard.
int signals_at_guardian_start(const char* line) {
  signals_in_forked_child = true;
  CHILD_CHECK_EQ(0, open_port_on(line));
  signals_in_forked_child = false;
  CHILD_CHECK(!wait_for_key(2));
  CHILD_CHECK_EQ(0, com_close(0));
  return 0;
}

int signal_before_open() {
  key_pressed();
  wait_ticks(1);
  raise(SIGTERM);
  return 0;
}

// The trace is a FIFO whose reader goes away before the port's open, which fails: the
// failed open's line finds no reader at the exit, and the run still ends with its own code.
int trace_reader_gone() {
  child_signal_parent();
  char go = 0;
  CHILD_CHECK_EQ(1, read(STDIN_FILENO, &go, 1));  // the reader has gone
  CHILD_CHECK(open_port_on("/dev/null") < 0);
  program_exit(4);
}

// Standard output is a pipe nobody reads; the run goes on to its exit code 5.
int closed_stdout(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  int output[2];
  CHILD_CHECK_EQ(0, pipe(output));
  close(output[0]);
  dup2(output[1], STDOUT_FILENO);
  console_print("nobody reads this\n");
  program_exit(5);
}

// Standard output is a pipe the parent reads packet by packet (each write one packet): two
// groups of 100 progress lines, a line end between them, then a long wait that the parent
// ends with an abort signal once the last progress line has come. Last, how many tick
// boundaries the two groups spanned.
int progress_on_pipe(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  std::int64_t spanned = 0;
  for (int group = 0; group < 2; ++group) {
    if (group > 0) console_print("\n");
    const std::int64_t first = clock_tick_count();
    for (int record = group * 100; record < (group + 1) * 100; ++record) {
      char line[16];
      std::snprintf(line, sizeof line, "\t%04X\r", record);
      console_progress(line, 6);
    }
    spanned += clock_tick_count() - first;
  }
  wait_ticks(400);
  console_printf("spanned %d\n", static_cast<int>(spanned));
  return 0;
}

// The parent closes the line's master once the port is open (the device behind the link
// `line` vanishes); the run sets RTS and DTR on as its shutdown does, and closes.
int lost_and_back(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  child_signal_parent();
  CHILD_CHECK(wait_for_key(40));
  com_set_rts(0, 1);
  com_set_dtr(0, 1);
  CHILD_CHECK_EQ(0, com_close(0));
  program_exit(0);
}

// The port open and held, its lines on, until the parent kills the process.
int hold_open(const char* line) {
  CHILD_CHECK_EQ(0, open_port_on(line));
  // The guardian is ready before the parent is told: a kill now is one it stands by for.
  CHILD_CHECK_EQ(1, com_guarded(0));
  child_signal_parent();
  for (int tick = 0; tick < 30 * 18; ++tick) wait_ticks(1);
  program_exit(1);
}

}  // namespace

int main(int argc, char* argv[]) {
  posix_program_start("radprog");
  install_posix_platform();
  std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "pipe-keyboard" && argc == 3) return pipe_keyboard(argv[2]);
  if (scenario == "terminal-keyboard" && argc == 4) return terminal_keyboard(argv[2], argv[3]);
  if (scenario == "terminal-split-character" && argc == 3) {
    return terminal_split_character(argv[2]);
  }
  if (scenario == "failing-keyboard" && argc == 3) return failing_keyboard(argv[2]);
  if (scenario == "vanish" && argc == 3) return vanish(argv[2]);
  if (scenario == "lost-and-back" && argc == 3) return lost_and_back(argv[2]);
  if (scenario == "hold-open" && argc == 3) return hold_open(argv[2]);
  if (scenario == "hold-open-error-on-output" && argc == 3) {
    dup2(STDOUT_FILENO, STDERR_FILENO);  // standard error is what the parent gave as output
    return hold_open(argv[2]);
  }
  if (scenario == "signals" && argc == 3) return signals(argv[2]);
  if (scenario == "exit-log" && argc == 5) return exit_log(argv[2], argv[3], argv[4]);
  if (scenario == "terminal-hangup" && argc == 4) return terminal_hangup(argv[2], argv[3]);
  if (scenario == "default-device" && argc == 2) return default_device();
  if (scenario == "terminal-interrupts" && argc == 4) return terminal_interrupts(argv[2], argv[3]);
  if (scenario == "hung-up-line" && argc == 3) return hung_up_line(argv[2]);
  if (scenario == "refused-speed" && argc == 3) return refused_speed_open(argv[2]);
  if (scenario == "network-lost" && argc == 3) return network_lost(argv[2]);
  if (scenario == "network-refused" && argc == 3) return network_refused(argv[2]);
  if (scenario == "network-notices" && argc == 3) return network_notices(argv[2]);
  if (scenario == "network-stream" && argc == 3) return network_stream(argv[2]);
  if (scenario == "signal-before-open" && argc == 2) return signal_before_open();
  if (scenario == "signal-during-open" && argc == 3) return signal_during_open(argv[2]);
  if (scenario == "signals-at-guardian-start" && argc == 3) {
    return signals_at_guardian_start(argv[2]);
  }
  if (scenario == "own-terminal" && argc == 3) return own_terminal(argv[2]);
  if (scenario == "ignored-hangup" && argc == 3) return ignored_hangup(argv[2]);
  if (scenario == "crash" && argc == 4) return crash(argv[2], argv[3]);
  if (scenario == "stop-and-continue" && argc == 4) return stop_and_continue(argv[2], argv[3]);
  if (scenario == "background" && argc == 3) return background(argv[2]);
  if (scenario == "stalled-output" && argc == 3) return stalled_output(argv[2]);
  if (scenario == "file-size-limit" && argc == 3) return file_size_limit(argv[2]);
  if (scenario == "closed-stdout" && argc == 3) return closed_stdout(argv[2]);
  if (scenario == "trace-reader-gone" && argc == 2) return trace_reader_gone();
  if (scenario == "trace-only" && argc == 2) program_exit(0);
  if (scenario == "progress-on-pipe" && argc == 3) return progress_on_pipe(argv[2]);
  std::fprintf(stderr, "posix_platform_child: unknown scenario or arguments\n");
  return 2;
}
