// The HEX file as one character source in text mode: a carriage return before a line feed
// is dropped and the first Ctrl-Z ends the file. The HEX reader takes its characters here.
#ifndef RADPROG_CONTROL_HEX_FILE_H
#define RADPROG_CONTROL_HEX_FILE_H

#include <cstdio>

// The open HEX file, or null.
extern std::FILE* hex_file;

constexpr int HEX_FILE_END = -1;

// Opens `name` for reading. 1 when open, 0 when not.
int hex_file_open(const char* name);
// The next character (0-255), or HEX_FILE_END at the end of the file (also at a Ctrl-Z and
// on a read error); from then on the end-of-file indicator is set.
int hex_file_read();
// 1 once a read has met the end of the file, else 0.
int hex_file_at_end();
// Goes back to the file's first character and clears the end-of-file indicator.
void hex_file_rewind();
// Closes the file if open.
void hex_file_close();

#endif
