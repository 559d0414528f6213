// The program's one exit. Every end of a run leaves through program_exit, so that what the
// platform must do at the end (close the ports with RTS and DTR left on, put the terminal
// back, let the last console bytes and trace lines out) happens on every path.
#ifndef RADPROG_PLATFORM_EXIT_H
#define RADPROG_PLATFORM_EXIT_H

#include <cstddef>

// What each platform gives for the exit.
class PlatformExit {
 public:
  // Ends the program with `code`; must not return.
  virtual void program_exit(int code) = 0;
  virtual void exit_at_once_account(const char* text, std::size_t length) = 0;

 protected:
  ~PlatformExit() = default;
};

// Ends the program with exit code `code`; never returns.
[[noreturn]] void program_exit(int code);

// An exit at once (a second signal on POSIX) ends the program without its end's code: what
// it writes on standard error of the run's account (the restore command, the result line
// up to its cause) is `text`, kept ready by the program. The text must stay unchanged until
// the next call names another; each call replaces the one before.
void exit_at_once_account(const char* text, std::size_t length);

// `prepare` runs as each wait begins (wait_ticks, com_receive_timed, com_break and the
// polling tests com_rx_empty and com_tx_empty), so that the account an exit at once writes
// is the run's as it was when the wait began. nullptr: none.
void before_each_wait(void (*prepare)());

#endif
