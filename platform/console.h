// The console: the program's texts on standard output, and the lines it adds on standard
// error.
//
// What a caller may rely on: standard output carries the console texts byte for byte, in
// their order, unbuffered; it is the transcript users and scripts know. Every other line
// goes to standard error as a note line, "NAME: text", so that standard output stays the
// transcript. Writing never fails for the caller and never holds the run. A console line
// is at most CONSOLE_LINE_SIZE - 1 bytes: longer ones are cut, never overrun.
//
// The Platform methods are console_write, console_progress and note_write; the free
// functions that format (console_print, console_putc, console_printf, note_printf) all end
// in one of them, note_write taking the whole line already formatted, its prefix and line
// end included.
#ifndef RADPROG_PLATFORM_CONSOLE_H
#define RADPROG_PLATFORM_CONSOLE_H

#include <cstdarg>
#include <cstddef>

// What each platform gives for the console.
class PlatformConsole {
 public:
  virtual void console_write(const char* bytes, std::size_t length) = 0;
  virtual void console_progress(const char* bytes, std::size_t length) = 0;
  // One whole line for standard error, its prefix and line end included.
  virtual void note_write(const char* bytes, std::size_t length) = 0;
  virtual void console_settle() = 0;

 protected:
  ~PlatformConsole() = default;
};

// Console output: bytes to standard output, unbuffered, exactly as given.
void console_write(const char* bytes, std::size_t length);
void console_print(const char* text);
void console_putc(char c);
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A progress line: text that the next progress line overwrites on the screen (it ends with a
// carriage return and holds no line end). Where standard output is not a terminal every one
// goes out byte for byte in its place among the other texts, so a transcript holds every
// one; the platform may gather those of one tick into one write, never holding one past
// the next tick boundary, nor behind any other text or the program's end. On a terminal the
// screen only ever shows the newest, so the platform may replace a progress line that the
// terminal has not taken yet, or that would come within a tick of the last one it wrote, by
// the next; the newest is always written before any other console text and at the end.
void console_progress(const char* bytes, std::size_t length);
// Ends the console's line when its last byte left one open (neither a line end nor a
// carriage return): for an end that cuts a status line short, so that the next text does
// not run on from it.
void console_end_open_line();

// The name every line on standard error starts with: "radprog" or "radprog-personality",
// set by each program's entry before anything is written.
extern const char* program_name;

// One line on standard error: the program's name, ": ", the formatted text and a line end.
// Every line radprog adds to its console texts goes here, so that standard output stays the
// transcript.
void note_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Gives the console's output its last chance to leave (as long as the exit would give it)
// and says on standard error, in one line, how many bytes of it could not be delivered.
// An end calls it before its own last lines, so that the result line stays the last.
void console_settle();

// A note line already formatted (the program's name, ": ", the text and a line end), of
// any length, to standard error as it is: for a line that must never be cut, such as a
// command to paste.
void note_line_write(const char* line, std::size_t length);

// Every console message is a line or two: this many bytes hold the longest with a file
// name of a few hundred characters.
constexpr std::size_t CONSOLE_LINE_SIZE = 512;
// Formats into `text` and returns the length, cut to CONSOLE_LINE_SIZE - 1 and never
// overrun; -1 for a format the C library refuses.
int console_format_line(char (&text)[CONSOLE_LINE_SIZE], const char* format,
                        std::va_list arguments);
// Formats a note line into `text`: the program's name, ": ", the text and a line end, the text cut
// so that the whole line fits CONSOLE_LINE_SIZE. Returns the length; -1 for a refused format.
int note_format_line(char (&text)[CONSOLE_LINE_SIZE], const char* format, std::va_list arguments);

#endif
