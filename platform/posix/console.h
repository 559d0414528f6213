// The console: the program's texts on standard output and its notes on standard error,
// both unbuffered.
#ifndef RADPROG_PLATFORM_POSIX_CONSOLE_H
#define RADPROG_PLATFORM_POSIX_CONSOLE_H

#include <cstddef>

namespace posix_detail {

// Writes all `length` bytes to standard output: retries interrupted writes, and on a
// non-blocking output that is full waits for room while the ports keep moving bytes.
// A closed or failing output drops the rest silently.
void console_output(const char* bytes, std::size_t length);

// The same for standard error.
void note_output(const char* bytes, std::size_t length);

// One formatted line or two, cut at 512 bytes.
void console_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace posix_detail

#endif
