// Which device a port names (RADPROG_COM<n> or the default), and the terminals that are
// refused as a radio's line. Internal to the serial code.
#ifndef RADPROG_PLATFORM_POSIX_PORT_PATH_H
#define RADPROG_PLATFORM_POSIX_PORT_PATH_H

#include <climits>

namespace posix_detail {

// The device behind port `index`: RADPROG_COM<n>, or /dev/ttyS<n-1> when unset. False
// (after printing why) when the setting cannot be used.
bool device_path(int index, char (&path)[PATH_MAX]);

// The standard descriptor (0-2) that is the terminal at `path`, or -1: a port there would
// make radprog's own keyboard and console the radio's line.
int own_terminal(const char* path);

// True when `path` names the controlling terminal's alias, /dev/tty.
bool is_controlling_terminal_alias(const char* path);

// What the character device at `path` is when it is a terminal of the system's own and no
// line to a radio: the system console, a virtual console, the pseudo-terminal multiplexer
// (every open of which makes a new pseudo-terminal). nullptr for any other.
const char* system_terminal(const char* path);

// Says that `path` could not be opened after `error`, with a hint for the usual causes.
void report_open_failure(const char* path, int error);

}  // namespace posix_detail

#endif
