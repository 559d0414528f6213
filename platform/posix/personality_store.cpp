// The store on POSIX: mkdir for each missing folder (0700), the folder refused unless it is
// the user's and nobody else may write in it, and a file written through a temporary file
// from mkstemp (0600) in the same folder, fsync, rename (or renameat2 with RENAME_NOREPLACE
// when an existing file must stay), and fsync of the folder. Only a regular file is ever
// replaced. A signal that interrupts a call is retried; any failure removes the temporary
// file.
#include "platform/posix/personality_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/no_follow_open.h"
#include "platform/posix/signals.h"

namespace posix_detail {

namespace {

constexpr std::size_t kPathSize = 4096;

// The reason of the last failure: "what path: the system's words".
char reason_text[kPathSize + 128];

std::int16_t failed(const char** reason, const char* what, const char* path, int error) {
  std::snprintf(reason_text, sizeof reason_text, "%s %s: %s", what, path, std::strerror(error));
  *reason = reason_text;
  return STORE_FAILED;
}

// What is at `path` when it is no regular file, or null (a regular file, or nothing).
const char* kind_of(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return nullptr;
  if (S_ISDIR(status.st_mode)) return "a folder";
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  return "a device node";
}

// STORE_OK when nothing or a regular file is at `path`; else STORE_FAILED with the reason.
std::int16_t regular_or_absent(const char* path, const char** reason) {
  struct stat status;
  if (lstat(path, &status) != 0) {
    return errno == ENOENT ? STORE_OK : failed(reason, "cannot write", path, errno);
  }
  const char* kind = kind_of(status);
  if (kind == nullptr) return STORE_OK;
  std::snprintf(reason_text, sizeof reason_text,
                "cannot write %s: it is %s, and only a regular file or a new name is written", path,
                kind);
  *reason = reason_text;
  return STORE_FAILED;
}

// The folder of `path` into `folder` ("." or "/" when the path names none); false when it
// does not fit.
bool folder_of(const char* path, char (&folder)[kPathSize]) {
  const char* slash = std::strrchr(path, '/');
  std::size_t folder_length = slash != nullptr ? static_cast<std::size_t>(slash - path) : 0;
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (folder_length == 0) {
    std::strcpy(folder, "/");
  } else if (folder_length < sizeof folder) {
    std::memcpy(folder, path, folder_length);
    folder[folder_length] = '\0';
  } else {
    return false;
  }
  return true;
}

bool is_folder(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

int fsync_retried(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Renames `from` to `to` unless `to` exists. Filesystems without RENAME_NOREPLACE get a
// hard link, which fails on an existing name just the same.
int rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

}  // namespace

std::int16_t make_folder(const char* path, const char** reason) {
  char prefix[kPathSize];
  std::size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof prefix) return failed(reason, "folder", path, ENAMETOOLONG);
  std::memcpy(prefix, path, length + 1);
  // Each folder on the way, the path itself last.
  for (std::size_t end = 1; end <= length; ++end) {
    if (end < length && prefix[end] != '/') continue;
    char kept = prefix[end];
    prefix[end] = '\0';
    if (mkdir(prefix, 0700) != 0 && errno != EEXIST) {
      int error = errno;
      prefix[end] = kept;
      return failed(reason, "cannot create folder", path, error);
    }
    if (!is_folder(prefix)) {
      failed(reason, "cannot create folder", path, ENOTDIR);
      prefix[end] = kept;
      return STORE_FAILED;
    }
    prefix[end] = kept;
  }
  if (access(path, W_OK | X_OK) != 0) return failed(reason, "cannot write in folder", path, errno);
  // Whoever may write in the folder may replace a copy with bytes of their own, which the
  // restore command would then put into the radio.
  struct stat status;
  if (stat(path, &status) != 0) return failed(reason, "cannot use folder", path, errno);
  if (status.st_uid != geteuid()) {
    std::snprintf(reason_text, sizeof reason_text,
                  "folder %s belongs to another user (uid %u): the copies must be in a folder "
                  "of your own",
                  path, static_cast<unsigned>(status.st_uid));
    *reason = reason_text;
    return STORE_FAILED;
  }
  if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    std::snprintf(reason_text, sizeof reason_text,
                  "folder %s can be written by other users (mode %04o): chmod go-w it, or "
                  "choose another",
                  path, static_cast<unsigned>(status.st_mode & 07777));
    *reason = reason_text;
    return STORE_FAILED;
  }
  return STORE_OK;
}

std::int16_t check_file(const char* path, const char** reason) {
  if (*path == '\0') return failed(reason, "cannot write", path, ENOENT);
  if (std::strlen(path) >= kPathSize) return failed(reason, "cannot write", path, ENAMETOOLONG);
  std::int16_t result = regular_or_absent(path, reason);
  if (result != STORE_OK) return result;
  char folder[kPathSize];
  if (!folder_of(path, folder)) return failed(reason, "cannot write", path, ENAMETOOLONG);
  if (access(folder, W_OK | X_OK) != 0)
    return failed(reason, "cannot write in folder", folder, errno);
  return STORE_OK;
}

std::int16_t save_file(const char* path, const std::uint8_t* bytes, std::size_t length,
                       std::int16_t replace, const char** reason) {
  // The folder and the temporary file's name: ".NAME.XXXXXX" beside the file.
  const char* slash = std::strrchr(path, '/');
  char folder[kPathSize];
  char temporary[kPathSize];
  const char* name = slash != nullptr ? slash + 1 : path;
  std::size_t folder_length = slash != nullptr ? static_cast<std::size_t>(slash - path) : 0;
  if (*name == '\0') return failed(reason, "cannot write", path, EISDIR);
  if (!folder_of(path, folder)) return failed(reason, "cannot write", path, ENAMETOOLONG);
  int size =
      std::snprintf(temporary, sizeof temporary, "%.*s%s.%s.XXXXXX",
                    static_cast<int>(folder_length), path, slash != nullptr ? "/" : "", name);
  if (size < 0 || static_cast<std::size_t>(size) >= sizeof temporary)
    return failed(reason, "cannot write", path, ENAMETOOLONG);

  int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) return failed(reason, "cannot write in folder", folder, errno);
  int error = 0;
  const char* what = "cannot write";
  if (fchmod(fd, 0600) != 0 || !write_all(fd, bytes, length) || fsync_retried(fd) != 0) {
    error = errno;
  }
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  // A rename puts the file in place of whatever has the name: only a regular file may go.
  if (error == 0 && replace && regular_or_absent(path, reason) != STORE_OK) {
    unlink(temporary);
    return STORE_FAILED;
  }
  if (error == 0) {
    int renamed = replace ? rename(temporary, path) : rename_no_replace(temporary, path);
    if (renamed != 0) {
      error = errno;
      if (!replace && error == EEXIST) {
        unlink(temporary);
        return STORE_EXISTS;
      }
    }
  }
  if (error != 0) {
    unlink(temporary);
    return failed(reason, what, path, error);
  }
  // The rename is on the disk only once the folder is.
  int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return failed(reason, "cannot flush folder", folder, errno);
  error = fsync_retried(folder_fd) != 0 ? errno : 0;
  close(folder_fd);
  // EINVAL: a filesystem that cannot flush a folder has nothing more to flush.
  if (error != 0 && error != EINVAL) return failed(reason, "cannot flush folder", folder, error);
  return STORE_OK;
}

}  // namespace posix_detail

namespace posix_detail {

namespace {

// How long the run log's lock is waited for: another run holds it for one write and one
// flush. A lock held longer is not waited out, so that no end of a run waits without bound.
constexpr std::int64_t kLockWaitNanoseconds = 2000000000;
constexpr long kLockRetryNanoseconds = 10000000;

std::int64_t monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A log takes lines from the user's runs only: a regular file of the user's own. A link,
// a FIFO (whose open or write could hold the end of a run) or a device node is never
// written.
const char* log_refusal(const struct stat& status) {
  static char text[96];
  if (!S_ISREG(status.st_mode)) {
    std::snprintf(text, sizeof text, "it is %s, and only a regular file or a new name is written",
                  kind_of(status));
    return text;
  }
  if (status.st_uid != geteuid()) {
    std::snprintf(text, sizeof text, "it belongs to another user (uid %u)",
                  static_cast<unsigned>(status.st_uid));
    return text;
  }
  return nullptr;
}

// flock(LOCK_EX), tried again every 10 ms until the bound has passed.
bool lock_within_bound(int fd) {
  const std::int64_t deadline = monotonic_now() + kLockWaitNanoseconds;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (monotonic_now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    struct timespec pause = {0, kLockRetryNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

// One write(2) under an exclusive flock on an O_APPEND descriptor: other appenders (radprog
// runs on other ports at the same time) take the same lock, so lines never interleave; a
// write cut short is taken back with ftruncate to the size before it. The file is opened
// as open_no_follow opens it, and the lock waited for at most kLockWaitNanoseconds.
int open_log(const char* path, const char** reason) {
  bool created = false;
  const char* why = "";
  int fd = open_no_follow(path, O_WRONLY | O_APPEND, 0600, log_refusal, &created, &why);
  if (fd < 0) {
    std::snprintf(reason_text, sizeof reason_text, "cannot write %s: %s", path, why);
    *reason = reason_text;
  }
  return fd;
}

std::int16_t append_line(const char* path, const char* line, std::size_t length,
                         const char** reason) {
  int fd = open_log(path, reason);
  if (fd < 0) return STORE_FAILED;
  if (!lock_within_bound(fd)) {
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      std::snprintf(reason_text, sizeof reason_text,
                    "cannot write %s: another process has held its lock for %lld s", path,
                    static_cast<long long>(kLockWaitNanoseconds / 1000000000));
      *reason = reason_text;
      return STORE_FAILED;
    }
    return failed(reason, "cannot lock", path, error);
  }
  struct stat before;
  bool sized = fstat(fd, &before) == 0;
  // The line takes the place of an exit at once's: a second signal during the write waits
  // until it is done, and then writes no line of its own.
  sigset_t signals_before;
  hold_abort_signals_for_the_log(&signals_before);
  const bool written = write_all(fd, reinterpret_cast<const std::uint8_t*>(line), length);
  int error = errno;
  release_abort_signals(signals_before);
  if (!written) {
    if (sized && ftruncate(fd, before.st_size) == 0) fsync_retried(fd);
    close(fd);
    return failed(reason, "cannot write", path, error);
  }
  if (fsync_retried(fd) != 0) {
    int flush_error = errno;
    close(fd);
    return failed(reason, "cannot flush", path, flush_error);
  }
  close(fd);
  return STORE_OK;
}

}  // namespace posix_detail
