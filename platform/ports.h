// The serial ports: COM1-COM4 as ports 0-3, each opened with buffers the platform owns,
// its output lines (RTS, DTR, the break) driven by the program and its input lines read.
//
// What a caller may rely on: an operation on a port returns a small integer, 0, a level or
// a byte on success and a negative result when not; none throws, none waits except
// com_receive_timed and com_break (the waits of clock.h, which an abort request ends as
// keyboard.h says) and the idling of com_rx_empty and com_tx_empty; a port that fails to
// open is left closed and as found; a close never drops both RTS and DTR, so that Vpp
// (on while both are off) never comes on by a close or by the program's end.
//
// The Platform methods carry these names and arguments; the two waits take one argument
// more, `until_abort` (see clock.h).
#ifndef RADPROG_PLATFORM_PORTS_H
#define RADPROG_PLATFORM_PORTS_H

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

// What each platform gives for the ports; the free functions below forward to it.
class PlatformPorts {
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
  virtual std::int16_t com_receive_timed(std::int16_t port, std::int16_t ticks,
                                         bool until_abort) = 0;
  virtual std::int16_t com_rx_empty(std::int16_t port) = 0;
  virtual std::int16_t com_tx_empty(std::int16_t port) = 0;
  virtual std::int16_t com_break(std::int16_t port, std::int16_t ticks, bool until_abort) = 0;
  virtual std::int16_t com_input_lines(std::int16_t port) = 0;
  virtual std::int16_t com_breaks_received(std::int16_t port) = 0;
  virtual const char* com_device(std::int16_t port) = 0;
  virtual std::int16_t com_guarded(std::int16_t port) = 0;

 protected:
  ~PlatformPorts() = default;
};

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
// again, at most `ticks` times: gives up after ticks - 1 to ticks tick periods. A wait:
// gives up at once, too, when an abort request is raised that the program has not been
// told of (keyboard.h).
std::int16_t com_receive_timed(std::int16_t port, std::int16_t ticks);
// 1 when the receive buffer is empty, else 0. Before answering 1 it may idle until input,
// a keystroke or the next tick boundary, so that polling loops do not spin.
std::int16_t com_rx_empty(std::int16_t port);
// 1 when nothing waits to be sent, else 0. Before answering 0 it may idle until output
// progress, a keystroke or the next tick boundary.
std::int16_t com_tx_empty(std::int16_t port);
// Holds a break on the line for `ticks` tick boundaries (at most 255), then ends it. A
// wait: an abort request that the program has not been told of (keyboard.h) ends it at
// once, and when one is raised already no break is put on the line.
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
// The device (or network address) that port `port` (0-3) names, as the platform opens
// it; "" for a port outside 0-3. The text belongs to the platform. Never waits.
const char* com_device(std::int16_t port);
// 1 when something outside the program stands by open port `port` to set RTS and DTR on
// (Vpp off) should the program die without closing it, 0 when nothing does. One still
// getting ready is waited for a bounded time. A platform whose ports need nothing of the
// kind answers 1.
std::int16_t com_guarded(std::int16_t port);
// A device setting (RADPROG_COM1 ... RADPROG_COM4) the platform takes is shorter than this;
// a longer one fails the open.
constexpr std::size_t COM_DEVICE_CAPACITY = 4096;

#endif
