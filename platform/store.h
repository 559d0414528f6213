// The store: files on disk that outlive the run (the personality copies, the run log), and
// the name of the machine that keeps them.
//
// What a caller may rely on: a file is written whole or not at all, 0600, in a folder the
// user owns and nobody else can write; an operation returns STORE_OK, or a negative result
// with *reason set to a text the platform owns until its next store operation. None waits
// on a port.
#ifndef RADPROG_PLATFORM_STORE_H
#define RADPROG_PLATFORM_STORE_H

#include <cstddef>
#include <cstdint>

// Results of the store operations, which keep files on disk.
constexpr std::int16_t STORE_OK = 0;
constexpr std::int16_t STORE_FAILED = -1;  // *reason says why
constexpr std::int16_t STORE_EXISTS = -2;  // the file is there and was left as it was

// What each platform gives for the store; the methods carry the free functions' names and
// arguments.
class PlatformStore {
 public:
  virtual std::int16_t store_make_folder(const char* path, const char** reason) = 0;
  virtual std::int16_t store_check(const char* path, const char** reason) = 0;
  virtual std::int16_t store_save(const char* path, const std::uint8_t* bytes, std::size_t length,
                                  std::int16_t replace, const char** reason) = 0;
  virtual std::int16_t store_append(const char* path, const char* line, std::size_t length,
                                    const char** reason) = 0;
  virtual std::int16_t host_name(char* name, std::size_t capacity) = 0;

 protected:
  ~PlatformStore() = default;
};

// Makes `path` a folder: every missing folder on the way is created 0700; folders that are
// there already are taken as they are. STORE_OK when `path` is a folder the program can
// create files in and nobody else can change: the user's own, writable by nobody else;
// else STORE_FAILED, with *reason set to a text the platform owns until its next store
// operation.
std::int16_t store_make_folder(const char* path, const char** reason);
// Whether store_save with `replace` 1 may write `path`: STORE_OK when nothing is there or a
// regular file is (a symbolic link is not followed, and is no regular file); else
// STORE_FAILED, with *reason set as above. Changes nothing.
std::int16_t store_check(const char* path, const char** reason);
// Writes the file `path` so that nobody ever sees part of it: the bytes go to a new
// temporary file in the same folder, which is flushed to the disk and then renamed to
// `path`, and the folder is flushed too. The file is 0600. With `replace` 0 a file
// already at `path` is kept and STORE_EXISTS returned; with 1 a regular file there is
// replaced, at once and whole, and anything else there (a device node, a FIFO, a symbolic
// link, a folder) is left alone and the save fails. The folder must exist. STORE_OK once the file
// is on the disk; STORE_FAILED, with *reason set as above, when not; no temporary file is left
// behind.
std::int16_t store_save(const char* path, const std::uint8_t* bytes, std::size_t length,
                        std::int16_t replace, const char** reason);

// Appends `line` (`length` bytes, its line end included) to the file `path` in one piece,
// creating the file 0600 when it is not there: another program appending to the same file
// at the same time never cuts into it, and STORE_OK means the line is on the disk. The
// folder must exist. Only a regular file of the user's own, or a new name, is written, and
// no symbolic link is followed anywhere on the path; a FIFO or a device node is never
// opened. The append waits a few seconds at most, for another appender to finish. As its
// write begins it takes the place of the line kept for an exit at once
// (exit_at_once_account in platform/exit.h), so that a run's line is never written twice.
// STORE_FAILED, with *reason set as above, when not; a line that could not be written whole
// leaves nothing of itself behind where the system allows.
std::int16_t store_append(const char* path, const char* line, std::size_t length,
                          const char** reason);

// This machine's name, zero-terminated in `name` (cut to `capacity` - 1 bytes). 0 when
// known; -1 with `name` "" when not. Never waits.
std::int16_t host_name(char* name, std::size_t capacity);

#endif
