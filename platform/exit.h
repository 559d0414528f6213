// The program's one exit. Every end of a run leaves through program_exit, so that what the
// platform must do at the end (close the ports with RTS and DTR left on, put the terminal
// back, let the last console bytes and trace lines out) happens on every path.
#ifndef RADPROG_PLATFORM_EXIT_H
#define RADPROG_PLATFORM_EXIT_H

// What each platform gives for the exit.
class PlatformExit {
 public:
  // Ends the program with `code`; must not return.
  virtual void program_exit(int code) = 0;

 protected:
  ~PlatformExit() = default;
};

// Ends the program with exit code `code`; never returns.
[[noreturn]] void program_exit(int code);

#endif
