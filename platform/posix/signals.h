// The abort request and the signals that raise it, the crash handler and job control.
// From the moment the first port open begins:
// - SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
//   SIGPWR and SIGXFSZ from another process ask the run to end through its own path (the
//   request shows as a waiting keystroke); a second such signal ends the process at once,
//   with RTS and DTR on and the port's and the terminal's settings put back. A signal the
//   process inherited as ignored (nohup) stays ignored. SIGXFSZ that the process's own write
//   raised (a file size limit) is ignored: the write fails and its bytes are dropped.
// - SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT set RTS and DTR on, put the settings back
//   and then take their default effect (a core dump).
// - An abort signal that comes again within a second counts once (a wrapper such as GNU
//   timeout passes the request on twice), unless the kernel sent both.
// - SIGTSTP puts the terminal back before the process stops; at SIGCONT the keyboard
//   takes it again. While the Vpp supply may be on, the stop is held, with one line, until
//   it is off. SIGTTIN and SIGTTOU are ignored: a radprog outside the terminal's
//   foreground is never stopped while it holds the port, and runs without a keyboard.
#ifndef RADPROG_PLATFORM_POSIX_SIGNALS_H
#define RADPROG_PLATFORM_POSIX_SIGNALS_H

#include <signal.h>

#include <cstdint>

#include "platform/exit.h"
#include "platform/posix/line_settings.h"

struct termios;

namespace posix_detail {

// Installs the handlers and ignores SIGPIPE (a closed standard output must not kill a run
// that holds the port). Later calls do nothing.
void install_signal_handlers();

// True once a signal or a lost device asked the run to end; it stays true.
bool abort_requested();

// Raises the abort request and wakes a sleeping poll. `cause` (copied) names it for
// abort_cause unless an earlier cause did.
void request_abort(const char* cause);

// The deadline of key_abort_at, in nanoseconds of clock_now (INT64_MAX: none), and its
// cause. check_abort_deadline raises the abort request once the clock has reached it, with
// its line on standard error; every poll sleeps no further than the deadline.
void set_abort_deadline(std::int64_t deadline, const char* cause);
std::int64_t abort_deadline();
void check_abort_deadline();

// What raised the abort request, "" while none did.
const char* abort_cause();

// The read end of the pipe a signal writes to, so that a sleeping poll wakes; -1 before
// install_signal_handlers.
int signal_wake_fd();

// Empties that pipe (after poll found it readable).
void drain_signal_wake();

// Called from the normal flow after each poll: names the signal that raised the abort
// request (and its sender) in one line on standard error, once; returns true once after
// each SIGCONT, for the keyboard to look at the terminal again.
bool signals_after_poll();

// The run's account an exit at once writes after its own line (exit_at_once_account).
void track_exit_at_once_account(const exit_account* account);

// The run log an exit at once appends the account's line to (exit_at_once_log_open, -1:
// none); a new one has not had the run's line yet. The exit fills the line in, tries the
// log's lock once without waiting (flock, LOCK_NB, as the run's end takes it), and appends
// the line in one write(2) to the O_APPEND descriptor whether it had the lock or not:
// Linux does not interleave a whole write with other appends to a local file, and a handler
// must not wait. Without the lock it says so in one line; with it, a write cut short is
// taken back (ftruncate) and the lock let go at once (a descriptor's lock would otherwise
// outlive radprog in a process that shares it).
void track_exit_at_once_log(int fd);

// The run's end writing the log's line itself: the abort signals are held back from just
// before its write until just after (`before` keeps the mask to put back), and the log
// counts as having had the run's line as the write begins, so that an exit at once writes
// the line if and only if the end did not.
void hold_abort_signals_for_the_log(sigset_t* before);
void release_abort_signals(const sigset_t& before);

// The UTC time `seconds` since 1970 as "YYYY-MM-DDTHH:MM:SSZ" in `text`, without the C
// library (a handler may call it); false for a year outside 0-9999.
bool utc_text_at_once(std::int64_t seconds, char (&text)[21]);

// What the exit on a second signal or a crash puts back. Port `index` (0-3): its
// descriptor (-1 when nothing is to be touched) and the settings it had before the open
// (nullptr: none to put back), which must stay valid while tracked. The terminal: its
// settings before the change, or nullptr.
void track_port(int index, int fd, const SavedLineSettings* settings);
void track_terminal(const termios* saved);
// Whether the Vpp supply is off: RTS and DTR on at every open port. A stop held while it
// was not happens as soon as it is.
void track_vpp(bool off);

}  // namespace posix_detail

#endif
