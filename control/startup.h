// The program's entry.
#ifndef RADPROG_CONTROL_STARTUP_H
#define RADPROG_CONTROL_STARTUP_H

#include <cstdint>

// Prints the banner, reads and checks the arguments (the words after the program's name),
// opens the HEX file, reads and checks it whole into the store, opens the serial port with
// the Vpp supply off, and hands the run to the personality safeguard. Never returns: exit codes 1
// and 2 before the port is open, else the run ends through shut_down.
[[noreturn]] void radprog_main(int argc, char* argv[]);

// The steps of the start-up that radprog-personality shares.
// Takes `argument` as a port argument ("-X": port_index) or a rate argument ("/bbbb":
// baud_rate, with its message at once). false for any other argument.
bool read_port_or_rate(const char* argument);
// Reads the configuration files; ends the program with `failure_code` after their faults'
// lines when one is not sound. Each setting that is set gets a line in the trace's header
// that says where it came from.
void load_settings(int failure_code);
// Ends the program with `failure_code`, after its message, unless port_index is 1-4.
void check_port_number(int failure_code);
// Makes port_index the platform's port number and opens the port with the Vpp supply off
// (RTS and DTR on), with its messages; ends the program with `failure_code` when it fails.
// With `loader_must_wake`, a rate at which the loader's wake-up could never succeed is
// refused first, with one line on standard error that names the lowest usable rate.
void open_radio_port(int failure_code, bool loader_must_wake);
// After check_hex_file: the checked records' digest, count and address range into the
// run's record (radprog-station shows the same digest and count as each run's log).
void record_hex_store();
// Both programs wait this many ticks after open_radio_port before the radio's first download.
constexpr std::int16_t PAUSE_AFTER_OPEN_TICKS = 36;

#endif
