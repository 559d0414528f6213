// The HEX file as one character source in text mode: a carriage return before a line feed
// is dropped and the first Ctrl-Z ends the file. The HEX reader takes its characters here,
// once, right after the open; a read error and an endless stream end the source too, each
// told apart from a plain end so that the reader can say what went wrong.
#ifndef RADPROG_LOADER_HEX_FILE_H
#define RADPROG_LOADER_HEX_FILE_H

#include <cstdint>
#include <cstdio>

constexpr int HEX_FILE_END = -1;

// More characters than any HEX file for a 64 KiB part holds: 65536 one-byte records take
// under 1 MiB of text. A longer text (/dev/zero, a file of NULs) is no such file.
constexpr std::int32_t HEX_FILE_TEXT_LIMIT = 4 * 1024 * 1024;

// How the source ended: at the file's end (or a Ctrl-Z), on a read error, or at the limit.
enum hex_file_ending { HEX_FILE_AT_END, HEX_FILE_READ_ERROR, HEX_FILE_TOO_LONG };

// Opens `name` for reading. 1 when open, 0 when not.
int hex_file_open(const char* name);
// The next character (0-255), or HEX_FILE_END once the source has ended: at the end of the
// file, at a Ctrl-Z, on a read error, or after HEX_FILE_TEXT_LIMIT characters. From then on
// the end-of-file indicator is set.
int hex_file_read();
// 1 once a read has met the end of the source, else 0.
int hex_file_at_end();
// How it ended (meaningful once hex_file_at_end is 1), and the C library's errno value
// after a read error.
hex_file_ending hex_file_end_cause();
int hex_file_read_errno();
// Closes the file if open.
void hex_file_close();

#endif
