// The one way out of a run once the serial port is open.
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
