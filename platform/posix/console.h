// The console: the program's texts on standard output and radprog's own lines on standard
// error, both unbuffered and neither ever waited for. A stream that cannot take bytes now
// keeps them in a fixed buffer that the ports' poll loop empties as the reader makes room;
// what does not fit is dropped and counted, and a note at the program's end says so.
#ifndef RADPROG_PLATFORM_POSIX_CONSOLE_H
#define RADPROG_PLATFORM_POSIX_CONSOLE_H

#include <cstddef>
#include <cstdint>

namespace posix_detail {

// At the program's start, before anything else is opened: a closed standard descriptor
// (0-2) gets /dev/null, so that no file or port the run opens becomes the keyboard or the
// console. Standard output and error that could block (a pipe, a terminal) get a
// non-blocking open file description of their own, so the other processes sharing theirs
// are not affected. Registers console_finish to run at the program's exit.
void console_start();

// Opens /dev/null in place of each closed standard descriptor.
void occupy_standard_descriptors();

// Hands `length` bytes to standard output (standard error): written now as far as the
// stream takes them, the rest kept to go out later or dropped. Never waits.
void console_output(const char* bytes, std::size_t length);
void note_output(const char* bytes, std::size_t length);

// Hands a progress line (console_progress in platform/console.h) to standard output, never
// more than once a clock tick. A terminal: held, replacing the one held before, and written
// once the terminal has taken the text before it and no progress line went out in this
// clock tick. A pipe or a file: every line held and kept, those of one clock tick written
// together in the first poll from the next tick boundary on. Any other text on either
// stream and the program's end write what is held first.
void progress_output(const char* bytes, std::size_t length);
// Writes the held progress text if it is due: the poll loop calls it before it sleeps and
// after it wakes.
void progress_due();
// When the held progress text falls due (CLOCK_MONOTONIC nanoseconds since the start): the
// poll loop sleeps no longer. INT64_MAX when nothing is held, or when a terminal's held line
// waits for the terminal to make room.
std::int64_t progress_due_at();

// One line of radprog's own on standard error: "radprog: ", the text and a line end.
void note_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The descriptor to poll for room, with POLLOUT, while stream `which` (0: standard output,
// 1: standard error) keeps bytes back; -1 when it keeps none.
int console_poll_fd(int which);

// Writes what stream `which` keeps back as far as it takes it now.
void console_flush(int which);

// Gives kept bytes up to a second to leave, drops the rest, and notes on standard error how
// many bytes of console output could not be delivered since the last such note: at the
// run's end before its result line (console_settle), and again at the exit.
void console_deliver();
void console_finish();

// For the signal handlers (async-signal-safe, never waiting): writes the held progress
// text, unless text kept before it has not left yet.
void console_progress_at_once();

// For the signal handlers (async-signal-safe, never waiting): ends the console's line
// unless its last delivered byte ended one, and writes `text` (a whole line, its prefix
// and line end included) to standard error.
void console_end_line_at_once();
void note_at_once(const char* text, std::size_t length);

}  // namespace posix_detail

#endif
