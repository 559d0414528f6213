// The guardian: a small process forked at each port open, before anything can switch Vpp
// on, that sets RTS and DTR on (Vpp off) when radprog dies without closing the port itself
// (SIGKILL, the out-of-memory killer, a crash its handler could not finish).
//
// It holds a duplicate of the port's descriptor (for a network port, the server's address,
// to connect again), runs in a session and process group of its own, ignores every signal
// it can, keeps no descriptor but that duplicate, its link to radprog and standard error,
// and waits on the link. While radprog lives it never touches the lines. radprog's word on
// the link ("the run left RTS and DTR on") ends it at once; the link closing without that
// word makes it set RTS and DTR on, put the port's settings back, release the port, write
// one line on standard error and exit.
#ifndef RADPROG_PLATFORM_POSIX_GUARDIAN_H
#define RADPROG_PLATFORM_POSIX_GUARDIAN_H

#include "platform/posix/line_settings.h"

namespace posix_detail {

// Starts the guardian of port `index` (0-3): `fd` is its open device (-1 for a network
// port), `path` its device or network address, `settings` the settings it had before the
// open (nullptr: none to put back), `exclusive` whether the open took TIOCEXCL. Returns
// at once, without waiting for the guardian to say that it is ready: its start overlaps
// the pause after the open, and guardian_ready waits for it before anything can switch Vpp
// on. When it cannot be started, says so on standard error.
void guardian_start(int index, int fd, const char* path, const SavedLineSettings* settings,
                    bool exclusive);

// True when the guardian of port `index` is ready and alive. A guardian still starting is
// waited for, servicing the ports, until two seconds after its start; one that is not
// ready by then is ended and said to be missing. False, too, when none could be started
// or it has ended.
bool guardian_ready(int index);

// The link of port `index`'s guardian to poll for its word or its end (-1: none), and what
// to do when the poll finds it readable: take its "ready", or notice at once, with one
// line on standard error, that it has ended.
int guardian_poll_fd(int index);
void guardian_service(int index);

// At the port's close: with `lines_on` (the run left RTS and DTR on) gives the guardian
// the word, so that it exits at once, and goes on: the guardian is reaped at the program's
// exit (guardians_reap). Without, lets it set them on and waits a bounded time for it to
// be gone, so that its line comes before anything radprog writes next. With `lost` (the
// device vanished and RTS and DTR could not be set on), the guardian keeps opening the
// port's path for a minute until the device is back and sets them on through it; radprog
// does not wait for that.
void guardian_release(int index, bool lines_on, bool lost);

// An open given up after its guardian was started: the guardian is told and reaped at once,
// so that the port's lock is free again.
void guardian_abandon(int index);

// At the program's exit: reaps the guardians given their word, waiting for them two
// seconds at most in all, so that the port's lock is free when radprog has ended.
void guardians_reap();

// For an exit at once from a signal handler that has set RTS and DTR on at port `index`:
// gives its guardian the word. Async-signal-safe. A port whose lines the handler could not
// set keeps its guardian, which sets them once radprog is gone.
void guardian_release_at_once(int index);

}  // namespace posix_detail

#endif
