// radprog-check: the bench checked before a radio is at stake. `lines` steps RTS and DTR
// through their four states while the user reads Vpp on a meter (and shows the input lines
// for a loopback plug), `loopback` sends a pattern and a break with TX wired to RX, and
// `radio` wakes and identifies the radio with Vpp off throughout. Every part ends through
// radprog's own shutdown, RTS and DTR on.
#ifndef RADPROG_CONTROL_CHECK_COMMANDS_H
#define RADPROG_CONTROL_CHECK_COMMANDS_H

// radprog-check's exit codes.
constexpr int CHECK_PASSED = 0;
constexpr int CHECK_FAILED = 1;
constexpr int CHECK_NOT_RUN = 2;  // usage, the port, stopped by a keystroke or a signal

// The program entry: `lines|loopback|radio [read] [-X] [/bbbb]` (the words after the
// program's name). Never returns: before the port is open it ends at once, after it
// through the shutdown.
[[noreturn]] void radprog_check_main(int argc, char* argv[]);

#endif
