// The open of a file by a path that is walked one folder at a time, each step O_PATH |
// O_NOFOLLOW from the folder before, so that a link anywhere on the path is seen as one and
// refused, and a name swapped after a check is never followed.
#include "platform/posix/no_follow_open.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace posix_detail {
namespace {

constexpr std::size_t kPathSize = 4096;
// How often a name that comes and goes between the create and the look is tried again.
constexpr int kAttempts = 3;

char why_text[kPathSize + 160];

const char* say(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(why_text, sizeof why_text, format, arguments);
  va_end(arguments);
  return why_text;
}

int open_at(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// -1 with errno `error` kept, whatever the closes did to it.
int fail(int error, int a = -1, int b = -1) {
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  errno = error;
  return -1;
}

// The folder of the path walked so far, for a message: `path` up to `end`.
const char* prefix(const char* path, std::size_t end) {
  static char text[kPathSize];
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(end), path);
  return text;
}

}  // namespace

int open_no_follow(const char* path, int flags, mode_t mode, OpenRefusal refusal, bool* created,
                   const char** why) {
  *created = false;
  flags = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= kPathSize) {
    int error = length == 0 ? ENOENT : ENAMETOOLONG;
    *why = say("%s", std::strerror(error));
    return fail(error);
  }
  char name[kPathSize];
  int folder = open_at(AT_FDCWD, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    int error = errno;
    *why = say("%s", std::strerror(error));
    return fail(error);
  }
  // Each folder on the way, from the one before; the last component is left in `name`.
  std::size_t start = 0;
  for (;;) {
    while (path[start] == '/') ++start;
    const char* slash = std::strchr(path + start, '/');
    std::size_t end = slash != nullptr ? static_cast<std::size_t>(slash - path) : length;
    std::memcpy(name, path + start, end - start);
    name[end - start] = '\0';
    std::size_t next_start = end;
    while (path[next_start] == '/') ++next_start;
    if (path[next_start] == '\0') {
      if (slash != nullptr || name[0] == '\0') {
        close(folder);
        *why = say("it names a folder");
        return fail(EISDIR);
      }
      break;
    }
    if (std::strcmp(name, ".") != 0) {
      int next = open_at(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat status;
      if (next < 0 || fstat(next, &status) != 0) {
        int error = errno;
        *why = say("%s: %s", prefix(path, end), std::strerror(error));
        return fail(error, folder, next);
      }
      if (S_ISLNK(status.st_mode)) {
        *why = say("%s is a symbolic link, and no link on the way is followed", prefix(path, end));
        return fail(ELOOP, folder, next);
      }
      if (!S_ISDIR(status.st_mode)) {
        *why = say("%s is not a folder", prefix(path, end));
        return fail(ENOTDIR, folder, next);
      }
      close(folder);
      folder = next;
    }
    start = next_start;
  }

  for (int attempt = 1;; ++attempt) {
    // A new name: created here, nothing else could be opened.
    int fd = open_at(folder, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    int error = errno;
    if (fd >= 0) {
      *created = true;
    } else {
      // Something has the name (a create refused for want of rights may still find it).
      int look = open_at(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (look < 0) {
        if (errno == ENOENT && error == EEXIST && attempt < kAttempts) continue;
        if (error == EEXIST) error = errno;
        *why = say("%s", std::strerror(error));
        return fail(error, folder);
      }
      struct stat seen;
      if (fstat(look, &seen) != 0) {
        error = errno;
        *why = say("%s", std::strerror(error));
        return fail(error, folder, look);
      }
      const char* refused = refusal(seen);
      if (refused != nullptr) {
        *why = say("%s", refused);
        return fail(EPERM, folder, look);
      }
      // The file looked at, whatever its name leads to now.
      char alias[64];
      std::snprintf(alias, sizeof alias, "/proc/self/fd/%d", look);
      fd = open_at(AT_FDCWD, alias, flags);
      if (fd < 0) {
        error = errno;
        *why = error == ENXIO    ? say("no process reads the FIFO")
               : error == ENOENT ? say("it cannot be reopened through /proc/self/fd: is /proc "
                                       "mounted?")
                                 : say("%s", std::strerror(error));
        return fail(error, folder, look);
      }
      struct stat opened;
      if (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        *why = say("it changed while it was opened");
        close(look);
        return fail(EAGAIN, folder, fd);
      }
      close(look);
    }
    struct stat status;
    const char* refused = fstat(fd, &status) != 0 ? std::strerror(errno) : refusal(status);
    if (refused != nullptr) {
      // A file made here and refused after all (its mode) does not stay.
      if (*created) unlinkat(folder, name, 0);
      *created = false;
      *why = say("%s", refused);
      return fail(EPERM, folder, fd);
    }
    close(folder);
    if (fd <= 2) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      error = errno;
      close(fd);
      if (moved < 0) {
        *why = say("%s", std::strerror(error));
        return fail(error);
      }
      fd = moved;
    }
    return fd;
  }
}

}  // namespace posix_detail
