// The keyboard: standard input, read into a small queue of keystrokes. A keystroke is one
// byte, or on a terminal one whole escape sequence (an arrow key is one keystroke) or one
// whole UTF-8 character (its lead byte). A terminal is read only from its foreground.
#ifndef RADPROG_PLATFORM_POSIX_KEYBOARD_H
#define RADPROG_PLATFORM_POSIX_KEYBOARD_H

#include <cstdint>

namespace posix_detail {

// If standard input is a terminal: non-canonical, no echo, signal keys off (Ctrl-C is a
// keystroke), no flow control keys, no CR to NL; output processing untouched. Later calls
// do nothing. A terminal whose foreground is another process group is left alone, and
// there is no keyboard (a line on standard error says so).
void keyboard_take_terminal();

// After SIGCONT: takes the terminal again when in its foreground, else goes on without a
// keyboard (a line on standard error says which, when it changes).
void keyboard_after_continue();

// Puts the terminal back as keyboard_take_terminal found it.
void keyboard_restore_terminal();

// The descriptor to poll for keystrokes: standard input while it may still give some and
// the queue has room, else -1.
int keyboard_poll_fd();

// Acts on the poll result `revents` for keyboard_poll_fd: reads what standard input holds
// into the queue, or notes its end.
void keyboard_service(short revents);

// True when a wait must end for the keyboard: a keystroke is queued, or an abort request
// has been raised.
bool keyboard_key_waiting();

// How many keystrokes are queued.
int keyboard_count();

// Takes the next queued keystroke: its byte, or for an escape sequence a scan code times
// 256. Returns -1 when none is queued.
std::int16_t keyboard_take();

// True when standard input has ended and the queue is empty: no keystroke will come but
// the abort request.
bool keyboard_exhausted();

}  // namespace posix_detail

#endif
