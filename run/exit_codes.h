// The program's exit codes.
#ifndef RADPROG_RUN_EXIT_CODES_H
#define RADPROG_RUN_EXIT_CODES_H

// Every end through shut_down, successful or not: only the messages tell them apart.
constexpr int EXIT_RUN_ENDED = 0;
// No file name, a bad port number, an unusable setting or copy folder, the port not
// opened, the verified personality not saved on disk (the flashing not started), or a
// keystroke while a personality restore waits to send.
constexpr int EXIT_FAILED = 1;
// The HEX file could not be opened or read, or failed its check: the port was never opened.
constexpr int EXIT_BAD_FILE = 2;

// With RADPROG_EXIT_CODES=detailed, each end once the port was open has its own code (the
// codes 1 and 2 above stay for the ends before it).
constexpr int EXIT_PROGRAMMED = 0;   // programmed, the personality intact or restored
constexpr int EXIT_UNRESTORED = 3;   // programmed, the personality not restored
constexpr int EXIT_PROGRAM_FAILED = 4;  // the programming failed
constexpr int EXIT_UNTOUCHED = 5;    // cancelled before Vpp went on: the radio was not touched
constexpr int EXIT_CANCELLED = 6;    // cancelled after Vpp went on

#endif
