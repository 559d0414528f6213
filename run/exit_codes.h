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

#endif
