// The program's entry.
#ifndef RADPROG_CONTROL_STARTUP_H
#define RADPROG_CONTROL_STARTUP_H

// Prints the banner, reads and checks the arguments (the words after the program's name),
// opens the HEX file, reads and checks it whole into the store, opens the serial port with
// the Vpp supply off, and hands the run to the personality safeguard. Never returns: exit codes 1
// and 2 before the port is open, else the run ends through shut_down.
[[noreturn]] void radprog_main(int argc, char* argv[]);

#endif
