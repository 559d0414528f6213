// The configuration files on POSIX. The user's file follows the XDG base directory rule:
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config. A file is read whole, and
// only a regular file is read: a FIFO or a device there would hold the start.
#include "platform/posix/settings_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings.h"

const char* settings_path_of(std::int16_t which) {
  static char user_path[PATH_MAX];
  if (which == SETTINGS_SYSTEM_FILE) return "/etc/radprog.conf";
  if (which != SETTINGS_USER_FILE) return "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  int length = -1;
  if (config != nullptr && config[0] == '/') {
    length = std::snprintf(user_path, sizeof user_path, "%s/radprog/radprog.conf", config);
  } else if (home != nullptr && home[0] == '/') {
    length = std::snprintf(user_path, sizeof user_path, "%s/.config/radprog/radprog.conf", home);
  }
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof user_path) return "";
  return user_path;
}

std::int16_t read_settings_file(const char* path, char* text, std::size_t capacity,
                                std::size_t* length, const char** reason) {
  static char why[128];
  *length = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return SETTINGS_FILE_MISSING;
    std::snprintf(why, sizeof why, "%s", std::strerror(errno));
    *reason = why;
    return SETTINGS_FILE_FAILED;
  }
  struct stat file;
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    close(fd);
    *reason = "not a regular file";
    return SETTINGS_FILE_FAILED;
  }
  std::size_t got = 0;
  for (;;) {
    // One byte more than the room, to see a file that does not fit.
    char spare;
    char* into = got < capacity ? text + got : &spare;
    const std::size_t room = got < capacity ? capacity - got : 1;
    const ssize_t n = read(fd, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::snprintf(why, sizeof why, "%s", std::strerror(errno));
      close(fd);
      *reason = why;
      return SETTINGS_FILE_FAILED;
    }
    if (n == 0) break;
    if (got >= capacity) {
      close(fd);
      std::snprintf(why, sizeof why, "larger than %zu bytes", capacity);
      *reason = why;
      return SETTINGS_FILE_FAILED;
    }
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  *length = got;
  return SETTINGS_FILE_READ;
}
