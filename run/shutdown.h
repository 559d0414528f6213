// The way out of a run once the serial port is open: Vpp off, "G9", the port closed, then
// the end (run/run_end.h). Every end after the open comes here but two: a keystroke during
// a restore ends at once through end_run (check_and_restore_personality), and a second
// signal ends the process from its handler (platform/posix/signals.cpp). An end before the
// open goes to end_run directly.
#ifndef RADPROG_RUN_SHUTDOWN_H
#define RADPROG_RUN_SHUTDOWN_H

// Vpp off, "G9" to the radio, the port closed, "Closing down port COM%i",
// exit code 0. Precondition: the port is open.
[[noreturn]] void shut_down();
// The same, ending with exit code `code` (radprog-personality tells its outcome by it).
[[noreturn]] void shut_down_with_code(int code);

// Prints `verdict`, then that the personality was not restored, gives the command that
// restores the copy on disk (standard error), and ends through shut_down: every end of a
// run that stops before the personality is checked.
[[noreturn]] void shut_down_unrestored(const char* verdict);

#endif
