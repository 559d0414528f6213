// The keyboard: standard input, read into a small queue of keystrokes. A keystroke is one
// byte, or on a terminal one whole escape sequence (an arrow key is one keystroke). The
// abort request stands behind the queued keystrokes as one more keystroke.
#ifndef RADPROG_PLATFORM_POSIX_KEYBOARD_H
#define RADPROG_PLATFORM_POSIX_KEYBOARD_H

#include <cstdint>

namespace posix_detail {

// If standard input is a terminal: non-canonical, no echo, signal keys off (Ctrl-C is a
// keystroke), no flow control keys, no CR to NL; output processing untouched. Later calls
// do nothing.
void keyboard_take_terminal();

// Puts the terminal back as keyboard_take_terminal found it.
void keyboard_restore_terminal();

// The descriptor to poll for keystrokes: standard input while it may still give some and
// the queue has room, else -1.
int keyboard_poll_fd();

// Acts on the poll result `revents` for keyboard_poll_fd: reads what standard input holds
// into the queue, or notes its end.
void keyboard_service(short revents);

// True when a keystroke waits: a queued one, or the abort request (unless key taking has
// just taken it and nothing else has happened since).
bool keyboard_key_waiting();

// Takes the next keystroke: its byte, or for an escape sequence a scan code times 256.
// Returns -1 when none waits.
std::int16_t keyboard_take();

// True when standard input has ended and the queue is empty: no keystroke will come but
// the abort request.
bool keyboard_exhausted();

// Puts a taken abort keystroke back. Every platform operation other than the keyboard's
// calls it, so every wait after an abort sees a keystroke, while a loop that takes
// keystrokes as long as one waits still ends.
void keyboard_rearm_abort();

}  // namespace posix_detail

#endif
