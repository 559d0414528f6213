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
// once the guardian is in its own session, so that no signal to radprog's process group
// reaches it after the open. When it cannot be started, says so on standard error, and the
// run goes on without it.
void guardian_start(int index, int fd, const char* path, const SavedLineSettings* settings,
                    bool exclusive);

// At the port's close: with `lines_on` (the run left RTS and DTR on) gives the guardian
// the word, so that it exits at once; without, lets it set them on. Then waits a bounded
// time for it to be gone, so that the port's lock is free when radprog has ended.
void guardian_release(int index, bool lines_on);

// For an exit at once from a signal handler that has set RTS and DTR on: gives every
// guardian the word. Async-signal-safe.
void guardians_release_at_once();

}  // namespace posix_detail

#endif
