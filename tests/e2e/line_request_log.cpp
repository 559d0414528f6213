// A library the end-to-end tests preload into radprog: every modem-line request it makes
// (TIOCMBIS, TIOCMBIC, TIOCMSET) is appended to the file named by RADPROG_TEST_LINE_LOG as
// one line, "<device> <request> <bits> by <pid>", before it goes to the kernel (the pid
// tells radprog's requests from its guardian's). A pseudo-terminal
// refuses these requests, so this log is what shows that radprog asked for RTS and DTR on,
// signal handlers included: the logging uses async-signal-safe calls only.
//
// It also slows radprog's guardian on purpose, which the product itself offers no way to do:
// RADPROG_TEST_GUARDIAN_START_MS delays the guardian's first call (its setsid) by that many
// milliseconds, RADPROG_TEST_GUARDIAN_EXIT_MS its _exit; RADPROG_TEST_FAIL_FORK makes
// every fork fail with EAGAIN, as when the process limit is reached.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

char log_path[4096];
IoctlFunction next_ioctl = nullptr;

__attribute__((constructor)) void set_up() {
  const char* path = getenv("RADPROG_TEST_LINE_LOG");
  if (path != nullptr && strlen(path) < sizeof log_path) strcpy(log_path, path);
  next_ioctl = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
}

void append(char* line, size_t* length, const char* text) {
  for (; *text != '\0' && *length < 4200; ++text) line[(*length)++] = *text;
}

// Appends the decimal digits of `value` (not negative) to `text` at `*at`.
void append_number(char* text, size_t* at, long value) {
  char digits[24];
  int count = 0;
  for (; count == 0 || value > 0; value /= 10)
    digits[count++] = static_cast<char>('0' + value % 10);
  while (count > 0) text[(*at)++] = digits[--count];
  text[*at] = '\0';
}

void record(int fd, const char* request, int bits) {
  if (log_path[0] == '\0') return;
  char line[4300];
  size_t length = 0;
  char link[32] = "/proc/self/fd/";
  size_t at = strlen(link);
  append_number(link, &at, fd);
  ssize_t got = readlink(link, line, 4096);
  length = got > 0 ? static_cast<size_t>(got) : 0;
  append(line, &length, " ");
  append(line, &length, request);
  if (bits & TIOCM_RTS) append(line, &length, " RTS");
  if (bits & TIOCM_DTR) append(line, &length, " DTR");
  char pid[32] = " by ";
  size_t pid_at = strlen(pid);
  append_number(pid, &pid_at, static_cast<long>(getpid()));
  append(line, &length, pid);
  append(line, &length, "\n");
  int log = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return;
  ssize_t ignored = write(log, line, length);
  (void)ignored;
  close(log);
}

}  // namespace

namespace {

bool in_guardian = false;  // this process is a guardian: it has called setsid

void sleep_for_setting(const char* name) {
  const char* value = getenv(name);
  if (value != nullptr && atoi(value) > 0) poll(nullptr, 0, atoi(value));
}

}  // namespace

extern "C" pid_t setsid() noexcept {
  using SetsidFunction = pid_t (*)();
  static SetsidFunction next = reinterpret_cast<SetsidFunction>(dlsym(RTLD_NEXT, "setsid"));
  in_guardian = true;
  sleep_for_setting("RADPROG_TEST_GUARDIAN_START_MS");
  return next();
}

extern "C" void _exit(int status) {
  using ExitFunction = void (*)(int);
  static ExitFunction next = reinterpret_cast<ExitFunction>(dlsym(RTLD_NEXT, "_exit"));
  if (in_guardian) sleep_for_setting("RADPROG_TEST_GUARDIAN_EXIT_MS");
  next(status);
  __builtin_unreachable();
}

extern "C" pid_t fork() noexcept {
  using ForkFunction = pid_t (*)();
  static ForkFunction next = reinterpret_cast<ForkFunction>(dlsym(RTLD_NEXT, "fork"));
  if (getenv("RADPROG_TEST_FAIL_FORK") != nullptr) {
    errno = EAGAIN;
    return -1;
  }
  return next();
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET) {
    const int* bits = static_cast<const int*>(argument);
    record(fd,
           request == TIOCMBIS   ? "on"
           : request == TIOCMBIC ? "off"
                                 : "set",
           bits != nullptr ? *bits : 0);
  }
  if (next_ioctl == nullptr)
    next_ioctl = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  return next_ioctl(fd, request, argument);
}
