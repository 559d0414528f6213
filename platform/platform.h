// The platform under radprog: the serial line, the keyboard, the clock tick, the console
// and the one way out of the program. The program's code reaches the outside world only
// through the free functions below; behind them sits one installed Platform (POSIX for the
// product, simulated in virtual time for the tests).
#ifndef RADPROG_PLATFORM_PLATFORM_H
#define RADPROG_PLATFORM_PLATFORM_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Results of the serial operations. Negative results are error codes.
constexpr std::int16_t COM_NO_DATA = -8;  // nothing received (in time)
constexpr std::int16_t COM_TX_FULL = -9;  // transmit buffer full, byte dropped
constexpr std::int16_t COM_OPEN_FAILED = -1;
constexpr std::int16_t COM_NOT_SEEN = -10;  // the port cannot show what was asked

// The input modem lines, as bits of com_input_lines.
constexpr std::int16_t COM_CTS = 1;
constexpr std::int16_t COM_DSR = 2;
constexpr std::int16_t COM_DCD = 4;
constexpr std::int16_t COM_RI = 8;

// Which buffers com_clear empties.
constexpr std::int16_t COM_RECEIVE_BUFFER = 1;
constexpr std::int16_t COM_TRANSMIT_BUFFER = 2;
constexpr std::int16_t COM_BOTH_BUFFERS = 3;

// The abort request: a signal, or a serial device that vanished, asks the run to end
// through its own path. The program sees it as one more keystroke, standing behind the
// keystrokes already waiting: key_pressed answers 1 and key_read gives KEY_ABORT_REQUEST.
// Once key_read has taken it, it waits again after the next platform operation of any other
// kind, so every later wait of the run ends at once, while a loop that only takes keystrokes
// still ends. Every wait (wait_ticks, com_receive_timed, com_break) ends as soon as an abort
// request is raised that the program has not yet been told of, so that no long wait (the
// watchdog wait, the pause after the flashing, a wake-up's reply wait or break) holds a run
// that was asked to end. The free functions below carry this rule out for every platform.
constexpr std::int16_t KEY_ABORT_REQUEST = 0x03;  // what Ctrl-C gives

// The serial ports: port 0 to COM_PORT_COUNT - 1 (COM1-COM4).
constexpr std::int16_t COM_PORT_COUNT = 4;
// The rates com_open takes, in bit/s. The UART's clock / 16 is COM_MAX_RATE; a port runs at
// that divided by a whole divisor, the one com_line_rate gives.
constexpr std::int32_t COM_MIN_RATE = 10;
constexpr std::int32_t COM_MAX_RATE = 115200;
// The rate a port opened at `rate` (COM_MIN_RATE..COM_MAX_RATE) runs at.
constexpr std::int32_t com_line_rate(std::int32_t rate) {
  return COM_MAX_RATE / (COM_MAX_RATE / rate);
}

// One clock tick is 65536 / 1193182 s, about 54.925 ms (18.2 ticks a second).
constexpr std::int64_t CLOCK_TICK_NUMERATOR = 65536;
constexpr std::int64_t CLOCK_TICK_DENOMINATOR = 1193182;

// The interface each platform implements. Every operation's contract is given at its free
// function below; the methods carry the same names and arguments, with these exceptions:
// abort_requested stands behind key_abort_requested (the method answers true or false, the
// free function 1 or 0; the keyboard's free functions ask it too, for the abort request's
// rule), note_write behind note_printf (the line already formatted, its prefix and line end
// included), and the three waits (wait_ticks, com_receive_timed, com_break) take one
// argument more, `until_abort`, which the free functions set by the abort request's rule.
// console_print, console_putc and console_printf all end in console_write.
// The keyboard methods deal in real keystrokes only: the abort request is the free
// functions' business.
class Platform {
 public:
  virtual std::int16_t com_open(std::int16_t port, std::int16_t mode, std::int16_t receive_size,
                                std::int16_t transmit_size, std::int32_t rate, std::int16_t parity,
                                std::int16_t stop_bits, std::int16_t data_bits, std::int16_t dtr,
                                std::int16_t rts) = 0;
  virtual std::int16_t com_close(std::int16_t port) = 0;
  virtual std::int16_t com_close_all() = 0;
  virtual std::int16_t com_set_rts(std::int16_t port, std::int16_t level) = 0;
  virtual std::int16_t com_set_dtr(std::int16_t port, std::int16_t level) = 0;
  virtual std::int16_t com_clear(std::int16_t port, std::int16_t which) = 0;
  virtual std::int16_t com_send(std::int16_t port, std::uint8_t byte) = 0;
  virtual std::int16_t com_receive(std::int16_t port) = 0;
  // As the free functions, but with `until_abort` they also end as soon as
  // abort_requested() is true (at once when it already is), as wait_ticks does.
  virtual std::int16_t com_receive_timed(std::int16_t port, std::int16_t ticks,
                                         bool until_abort) = 0;
  virtual std::int16_t com_rx_empty(std::int16_t port) = 0;
  virtual std::int16_t com_tx_empty(std::int16_t port) = 0;
  virtual std::int16_t com_break(std::int16_t port, std::int16_t ticks, bool until_abort) = 0;
  virtual std::int16_t com_input_lines(std::int16_t port) = 0;
  virtual std::int16_t com_breaks_received(std::int16_t port) = 0;
  virtual std::int64_t clock_tick_count() = 0;
  // 1 when a real keystroke waits. Never waits.
  virtual std::int16_t key_pressed() = 0;
  // How many real keystrokes wait now. Never waits.
  virtual std::int16_t key_waiting() = 0;
  // Takes the next real keystroke, waiting for one when none waits. Returns -1 without
  // taking anything when an abort request is raised while it waits, or when no keystroke
  // can come any more.
  virtual std::int16_t key_read() = 0;
  // True once an abort request has been raised; it stays raised. Never waits.
  virtual bool abort_requested() = 0;
  // Raises the abort request when the clock reaches tick boundary `tick`; see key_abort_at.
  virtual void key_abort_at(std::int64_t tick, const char* cause) = 0;
  // What raised the abort request, or "" when none is raised.
  virtual const char* key_abort_cause() = 0;
  // As the free function, but with `until_abort` it also returns as soon as
  // abort_requested() is true (at once when it already is).
  virtual void wait_ticks(std::int16_t n, bool until_abort) = 0;
  virtual std::int64_t clock_utc_seconds() = 0;
  virtual const char* com_device(std::int16_t port) = 0;
  virtual std::int16_t host_name(char* name, std::size_t capacity) = 0;
  virtual std::int16_t store_make_folder(const char* path, const char** reason) = 0;
  virtual std::int16_t store_check(const char* path, const char** reason) = 0;
  virtual std::int16_t store_save(const char* path, const std::uint8_t* bytes, std::size_t length,
                                  std::int16_t replace, const char** reason) = 0;
  virtual std::int16_t store_append(const char* path, const char* line, std::size_t length,
                                    const char** reason) = 0;
  virtual void console_write(const char* bytes, std::size_t length) = 0;
  virtual void console_progress(const char* bytes, std::size_t length) = 0;
  // One whole line for standard error, its prefix and line end included.
  virtual void note_write(const char* bytes, std::size_t length) = 0;
  virtual void trace_hide(const char* bytes, std::size_t length) = 0;
  virtual void trace_header(const char* text) = 0;
  // Ends the program with `code`; must not return.
  virtual void program_exit(int code) = 0;

 protected:
  ~Platform() = default;
};

// Makes `platform` the one the free functions below act on. Called once by main (or by a
// test before each scenario).
void platform_install(Platform* platform);

// Opens serial port `port` (0-3 = COM1-COM4). Mode 3: interrupt-driven reception and
// transmission into platform-owned buffers of `receive_size` and `transmit_size` bytes.
// `rate` must lie in COM_MIN_RATE..COM_MAX_RATE (10..115200 bit/s) and is set as
// com_line_rate(rate), 115200 / (115200 / rate); parity 0 is none. DTR and then RTS are set to the
// given levels (1 = on) last. Returns 0 when open, a negative result when not; the port is then
// left closed and as found.
std::int16_t com_open(std::int16_t port, std::int16_t mode, std::int16_t receive_size,
                      std::int16_t transmit_size, std::int32_t rate, std::int16_t parity,
                      std::int16_t stop_bits, std::int16_t data_bits, std::int16_t dtr,
                      std::int16_t rts);
// Closes the port and puts its line settings back as found at the open. RTS and DTR stay
// as the run left them (a close must never drop both, which would switch Vpp on); after
// the shutdown that means Vpp off. Returns 0, also for a device that has vanished.
std::int16_t com_close(std::int16_t port);
// Closes every open port. The first open registers it to run at program exit. Returns 0.
std::int16_t com_close_all();
// Set RTS or DTR on (1) or off (0) at once. Return the previous level.
std::int16_t com_set_rts(std::int16_t port, std::int16_t level);
std::int16_t com_set_dtr(std::int16_t port, std::int16_t level);
// Empties the receive buffer, the transmit buffer or both (COM_RECEIVE_BUFFER, ...). Returns 0.
std::int16_t com_clear(std::int16_t port, std::int16_t which);
// Queues one byte; never waits. Returns 0, or COM_TX_FULL when the buffer was full.
std::int16_t com_send(std::int16_t port, std::uint8_t byte);
// Takes the oldest received byte (0-255), never waiting; COM_NO_DATA when none waits.
std::int16_t com_receive(std::int16_t port);
// Like com_receive, but while nothing waits it waits for the next tick boundary and looks
// again, at most `ticks` times: gives up after ticks - 1 to ticks tick periods. Gives up at
// once, too, when an abort request is raised that the program has not been told of (see
// wait_ticks).
std::int16_t com_receive_timed(std::int16_t port, std::int16_t ticks);
// 1 when the receive buffer is empty, else 0. Before answering 1 it may idle until input,
// a keystroke or the next tick boundary, so that polling loops do not spin.
std::int16_t com_rx_empty(std::int16_t port);
// 1 when nothing waits to be sent, else 0. Before answering 0 it may idle until output
// progress, a keystroke or the next tick boundary.
std::int16_t com_tx_empty(std::int16_t port);
// Holds a break on the line for `ticks` tick boundaries (at most 255), then ends it. An
// abort request that the program has not been told of (see wait_ticks) ends it at once, and
// when one is raised already no break is put on the line.
std::int16_t com_break(std::int16_t port, std::int16_t ticks);
// The input lines: COM_CTS | COM_DSR | COM_DCD | COM_RI for those that are on, or
// COM_NOT_SEEN when the port cannot show them (a pseudo-terminal; a network port until its
// server's first modem-state notice). A local port's answer is the lines now; a network
// port's is the state as of the server's last notice, which lags a change of the line by
// at least a round trip (and by the server's own look at its lines). Never waits.
std::int16_t com_input_lines(std::int16_t port);
// A count of the breaks the port has received, 0-32767 and wrapping: it rises by one with
// each break that ends, so only the difference of two answers means anything. COM_NOT_SEEN
// when the port cannot count breaks. A network port counts its server's notices of a
// received break, as late as those come; one whose server took no line-state mask cannot
// count. Never waits.
std::int16_t com_breaks_received(std::int16_t port);
// 1 when a keystroke or an abort request waits (not taken), else 0. Never waits.
std::int16_t key_pressed();
// How many keystrokes wait now, a waiting abort request counted as one. Never waits. A
// loop that takes waiting keystrokes takes this many, so a stream of input cannot hold it.
std::int16_t key_waiting();
// Takes the next keystroke: its character code (or scan code times 256), or
// KEY_ABORT_REQUEST for the abort request once the real keystrokes are taken.
std::int16_t key_read();
// 1 once an abort request has been raised (a signal, a lost device), else 0. It stays
// raised for the rest of the run. Never waits.
std::int16_t key_abort_requested();
// Raises the abort request at tick boundary `tick` (clock_tick_count counts them), unless one is
// raised before: a deadline for the radio's next sign of progress. A later call moves it;
// a negative `tick` takes it back. Once it falls due it is an abort request like a signal's,
// and every wait the run is in ends as a signal's would; standard error then gets
// "radprog: CAUSE: ending the run". `cause` must stay valid until the program ends. Never
// waits; while no deadline is set nothing changes.
void key_abort_at(std::int64_t tick, const char* cause);
// The abort request's cause in a few words ("SIGTERM from process 812", "serial device
// /dev/ttyUSB0 lost (Input/output error)", a deadline's cause), "" while none is raised.
// The text belongs to the platform. Never waits.
const char* key_abort_cause();
// Returns at the n-th tick boundary from now (n at least 1), or as soon as an abort request
// is raised that the program has not been told of yet. The program is told when
// key_pressed, key_waiting, key_read or key_abort_requested looks at the request once it is
// raised; from then on the run is ending on its own path, and its waits (the shutdown's,
// a restore block's) last their full length again, so that its last bytes still leave.
void wait_ticks(std::int16_t n);
// How many tick boundaries have passed since the program started. Never waits.
std::int64_t clock_tick_count();
// The wall clock: whole seconds since 1970-01-01 00:00:00 UTC. Never waits.
std::int64_t clock_utc_seconds();
// The device (or network address) that port `port` (0-3) names, as the platform opens
// it; "" for a port outside 0-3. The text belongs to the platform. Never waits.
const char* com_device(std::int16_t port);
// This machine's name, zero-terminated in `name` (cut to `capacity` - 1 bytes). 0 when
// known; -1 with `name` "" when not. Never waits.
std::int16_t host_name(char* name, std::size_t capacity);

// Results of the store operations, which keep files on disk.
constexpr std::int16_t STORE_OK = 0;
constexpr std::int16_t STORE_FAILED = -1;  // *reason says why
constexpr std::int16_t STORE_EXISTS = -2;  // the file is there and was left as it was

// Makes `path` a folder: every missing folder on the way is created 0700; folders that are
// there already are taken as they are. STORE_OK when `path` is a folder the program can
// create files in and nobody else can change: the user's own, writable by nobody else;
// else STORE_FAILED, with *reason set to a text the platform owns until its next store
// operation.
std::int16_t store_make_folder(const char* path, const char** reason);
// Whether store_save with `replace` 1 may write `path`: STORE_OK when nothing is there or a
// regular file is (a symbolic link is not followed, and is no regular file); else
// STORE_FAILED, with *reason set as above. Changes nothing.
std::int16_t store_check(const char* path, const char** reason);
// Writes the file `path` so that nobody ever sees part of it: the bytes go to a new
// temporary file in the same folder, which is flushed to the disk and then renamed to
// `path`, and the folder is flushed too. The file is 0600. With `replace` 0 a file
// already at `path` is kept and STORE_EXISTS returned; with 1 a regular file there is
// replaced, at once and whole, and anything else there (a device node, a FIFO, a symbolic
// link, a folder) is left alone and the save fails. The folder must exist. STORE_OK once the file
// is on the disk; STORE_FAILED, with *reason set as above, when not; no temporary file is left
// behind.
std::int16_t store_save(const char* path, const std::uint8_t* bytes, std::size_t length,
                        std::int16_t replace, const char** reason);

// Appends `line` (`length` bytes, its line end included) to the file `path` in one piece,
// creating the file 0600 when it is not there: another program appending to the same file
// at the same time never cuts into it, and STORE_OK means the line is on the disk. The
// folder must exist. STORE_FAILED, with *reason set as above, when not; a line that could
// not be written whole leaves nothing of itself behind where the system allows.
std::int16_t store_append(const char* path, const char* line, std::size_t length,
                          const char** reason);

// Console output: bytes to standard output, unbuffered, exactly as given.
void console_write(const char* bytes, std::size_t length);
void console_print(const char* text);
void console_putc(char c);
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A progress line: text that the next progress line overwrites on the screen (it ends with a
// carriage return and holds no line end). Where standard output is not a terminal it goes
// out exactly as console_write sends it, so a transcript holds every one. On a terminal the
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

// Names bytes the line trace must never show (the access code): wherever the program sends
// them, the trace shows each one masked. Sends nothing, never waits.
void trace_hide(const char* bytes, std::size_t length);
// One line for the line trace's header, which says what the run was ("file: ...", "access
// code: ..."); the header goes out before the first event once a port opens. Never a secret.
void trace_header_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

// The one way out of the program.
[[noreturn]] void program_exit(int code);

#endif
