// The program's one exit. Every end of a run leaves through program_exit, so that what the
// platform must do at the end (close the ports with RTS and DTR left on, put the terminal
// back, let the last console bytes and trace lines out) happens on every path.
#ifndef RADPROG_PLATFORM_EXIT_H
#define RADPROG_PLATFORM_EXIT_H

#include <cstddef>
#include <cstdint>

// The run log's line an exit at once appends: prepared by the program as the run's end
// would write it, with the places the exit fills in when it comes.
struct exit_at_once_line {
  const char* text;  // the line, its line end included
  std::size_t length;
  std::size_t code_at;     // the exit code's three digits
  std::size_t end_at;      // the end's time, 20 characters "YYYY-MM-DDTHH:MM:SSZ"; or length
  std::size_t cause_at;    // the abort's cause, inside its quotes: `cause_room` bytes that the
  std::size_t cause_room;  // exit's cause replaces (cut to them), the rest moving up
};
// What an exit at once writes of the run's account, kept ready by the program as one piece,
// so that the lines on standard error and the log's line always tell of the same moment.
struct exit_account {
  const char* text;  // for standard error: the restore command, the result line up to its
  std::size_t length;  // cause, which the exit completes
  exit_at_once_line log;  // log.text nullptr: no line for the log
};
// The exit code the line is prepared with, three digits as every 128 + a signal's number.
constexpr int EXIT_AT_ONCE_CODE_MARK = 128;
// Room for the exit's cause ("SIGVTALRM, then SIGPROF: exited at once" and the like).
constexpr std::size_t EXIT_AT_ONCE_CAUSE_ROOM = 64;
// The longest line an exit at once appends.
constexpr std::size_t EXIT_AT_ONCE_LINE_CAPACITY = 4096;

// What each platform gives for the exit.
class PlatformExit {
 public:
  // Ends the program with `code`; must not return.
  virtual void program_exit(int code) = 0;
  virtual void exit_at_once_account(const exit_account* account) = 0;
  virtual std::int16_t exit_at_once_log_open(const char* path, const char** reason) = 0;

 protected:
  ~PlatformExit() = default;
};

// Ends the program with exit code `code`; never returns.
[[noreturn]] void program_exit(int code);

// An exit at once (a second signal on POSIX) ends the program without its end's code: what
// it writes of the run's account is `account`, kept ready by the program: its text on
// standard error, and its log line appended to the log opened for it (exit_at_once_log_open)
// in one write, with the cause, the exit code (128 + the signal) and the end's time filled
// in. nullptr: nothing. The account must stay unchanged until the next call names another;
// each call replaces the one before. A store_append whose write begins takes the log line's
// place: from then until the log is opened again an exit at once writes no line, so that a
// log never gets a run's line twice.
void exit_at_once_account(const exit_account* account);

// Opens the run log `path` for an exit at once, with the checks store_append makes (no link
// followed, only a regular file of the user's own or a new name, never a FIFO or a device
// node; the folder must exist), so that the exit needs no open. nullptr closes it. STORE_OK,
// or STORE_FAILED with *reason set as the store sets it. Never waits.
std::int16_t exit_at_once_log_open(const char* path, const char** reason);

// `prepare` runs as each wait begins (wait_ticks, com_receive_timed, com_break and the
// polling tests com_rx_empty and com_tx_empty), so that the account an exit at once writes
// is the run's as it was when the wait began. nullptr: none.
void before_each_wait(void (*prepare)());

#endif
