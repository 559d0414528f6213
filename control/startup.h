// The program's entry and its one way out once the serial port is open.
#ifndef RADPROG_CONTROL_STARTUP_H
#define RADPROG_CONTROL_STARTUP_H

// Prints the banner, reads and checks the arguments (the words after the program's name),
// opens the HEX file and the serial port with the Vpp supply off, and hands the run to the
// personality safeguard. Never returns: exit codes 1 and 2 before the port is open, else
// the run ends through shut_down.
[[noreturn]] void radprog_main(int argc, char* argv[]);

// Vpp off, "G9" to the radio, the HEX file and the port closed, "Closing down port COM%i",
// exit code 0. Precondition: the port is open.
[[noreturn]] void shut_down();

// Prints `verdict`, then that the personality was not restored, and ends through
// shut_down: every end of a run that stops before the personality is checked.
[[noreturn]] void shut_down_unrestored(const char* verdict);

#endif
