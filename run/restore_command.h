// What an end that leaves the personality unrestored tells the user: where this run's copy
// of it is on disk, and the command that writes that copy back into the radio. The top of
// the program writes the copy; every floor that ends a run may have to name it.
#ifndef RADPROG_RUN_RESTORE_COMMAND_H
#define RADPROG_RUN_RESTORE_COMMAND_H

#include <cstddef>

#include "platform/platform.h"
#include "run/run_context.h"

// At an end that leaves the personality unrestored: the command that writes the copy back
// (this_run.personality_copy_path, with this run's port and rate), on standard error. Nothing when
// no copy was made.
void note_restore_command();

// Room for those lines: the device setting and the copy's path quoted (a character may take
// four), the words around them, and the line of a flash that needs flashing first.
constexpr std::size_t RESTORE_LINES_SIZE =
    4 * (COM_DEVICE_CAPACITY + PERSONALITY_PATH_CAPACITY) + 512;
// The same lines, each with the program's name and its line end, into `out`: their length,
// 0 when no copy was made (or they do not fit `capacity`).
std::size_t restore_command_lines(char* out, std::size_t capacity);

// Writes `text` quoted for a POSIX shell into `out` (single quotes, each ' as '\''). false
// when it does not fit.
bool quote_for_shell(const char* text, char* out, std::size_t capacity);

#endif
