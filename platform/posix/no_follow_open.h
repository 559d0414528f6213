// Opening a file for writing by a path that someone else may have laid out: no symbolic link
// is followed anywhere on the path, and nothing is opened for writing before it has been
// looked at, so that a device node (whose open can move a serial port's lines) or a FIFO
// without a reader is never opened, not even for a moment. The run log and the trace open
// their files this way.
#ifndef RADPROG_PLATFORM_POSIX_NO_FOLLOW_OPEN_H
#define RADPROG_PLATFORM_POSIX_NO_FOLLOW_OPEN_H

#include <sys/stat.h>
#include <sys/types.h>

namespace posix_detail {

// Why what `status` describes must not be written, in words that follow "cannot write
// PATH: " ("it is a FIFO"), or null when it may be.
using OpenRefusal = const char* (*)(const struct stat& status);

// Opens `path` with `flags` (O_WRONLY, and O_APPEND when wanted; O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC are always added, O_CREAT and O_TRUNC never taken). Every folder on the way is
// opened O_PATH | O_NOFOLLOW and must be a folder, not a link to one. The last component,
// when nothing has that name, is created with `mode` (O_EXCL, so a name that appears
// meanwhile is looked at as any other), and *created is set; else it is opened O_PATH |
// O_NOFOLLOW, looked at with fstat, and only when `refusal` accepts it reopened for writing
// through /proc/self/fd, which opens the very file looked at whatever its name leads to by
// then. What the reopen gives is looked at again. A FIFO without a reader fails with
// "no process reads the FIFO".
// Returns the descriptor (at least 3: standard input, output and error stay where they are
// even when one is closed), or -1 with *why in words that follow "cannot write PATH: ",
// valid until the next call; errno is kept from the failure.
int open_no_follow(const char* path, int flags, mode_t mode, OpenRefusal refusal, bool* created,
                   const char** why);

}  // namespace posix_detail

#endif
