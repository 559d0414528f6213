// A port on a network serial server: a TCP connection that speaks RFC 2217 (Telnet Com Port
// Control). The serial ports call these where a local port would use the descriptor
// directly: data bytes travel with every 0xFF doubled, the rate, the line format, RTS, DTR,
// breaks and purges as Telnet subnegotiations. Nothing here waits for an acknowledgement;
// the server's answers are read and dropped, but for its notices of the input lines
// (NOTIFY-MODEMSTATE, the last one kept) and of received breaks (NOTIFY-LINESTATE, counted),
// which the open asks for. State lives in fixed storage, one slot per port number.
#ifndef RADPROG_PLATFORM_POSIX_RFC2217_PORT_H
#define RADPROG_PLATFORM_POSIX_RFC2217_PORT_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "platform/posix/telnet_codes.h"

namespace posix_detail {

// What a process ending at once (a second signal, a crash) sends on a connection, all in one
// write: IAC SE, which closes a subnegotiation the queue may have left unfinished (and is
// nothing otherwise), then SET-CONTROL RTS on and SET-CONTROL DTR on: Vpp off.
constexpr std::uint8_t RFC2217_LINES_ON[] = {
    telnet::IAC, telnet::SE,  // the end of an unfinished subnegotiation
    telnet::IAC, telnet::SB, telnet::OPTION_COM_PORT, telnet::SET_CONTROL, telnet::CONTROL_RTS_ON,
    telnet::IAC, telnet::SE,  // RTS on
    telnet::IAC, telnet::SB, telnet::OPTION_COM_PORT, telnet::SET_CONTROL, telnet::CONTROL_DTR_ON,
    telnet::IAC, telnet::SE,  // DTR on
};

// True when `path` names a network port: "rfc2217://HOST:PORT", or "rfc2217s://HOST:PORT"
// for one reached over TLS (tls_link.h).
bool rfc2217_path(const char* path);

// True when `path` names a network port reached over TLS.
bool rfc2217_tls_path(const char* path);

// True when `address` (IPv4 or IPv6) is a loopback one: 127.0.0.0/8, ::1, or 127.0.0.0/8
// mapped into IPv6. An open of a plain "rfc2217://" port whose server is at any other
// address says on standard error that anyone who reaches it can switch the lines.
bool rfc2217_loopback(const sockaddr* address);

// Connects port `index` to the server `path` names (a host name, an IPv4 address or an IPv6
// address in brackets) within a bounded time, completes the Telnet negotiation within a
// bounded time (for "rfc2217s://", after a TLS handshake within a bounded time that verified
// the server's certificate), and queues the line settings, then DTR, then RTS, then a purge of what the
// server received before, then the masks that ask for notices of the input lines and of
// received breaks. Returns the connected, non-blocking socket; -1 after one line on
// standard error that names the address and the reason.
int rfc2217_open(int index, const char* path, std::int32_t rate, std::int16_t data_bits,
                 std::int16_t stop_bits, std::int16_t dtr, std::int16_t rts);

// After the connection of port `index` was lost: connects to `path` again within the same
// bounded times, without a line on the console, sets RTS and then DTR on (Vpp off) and
// closes again. False (errno set when known) when the server could not be reached. Over
// TLS, with the same settings (the CA file, the client certificate and key) as the open.
bool rfc2217_rescue(int index, const char* path);

// Sends what is still queued (for at most a short bounded time) and closes the socket.
void rfc2217_close(int index, int fd);

// As readv: reads what the socket holds and stores its data bytes in `spans`, which must
// have room for every byte read. Answers Telnet negotiations, drops the server's
// notifications. Returns the data bytes stored (0: none yet), or -1 with errno set when the
// connection is gone (ECONNRESET when the server closed it).
long rfc2217_read(int index, int fd, const iovec* spans, int span_count);

// As writev: takes data bytes from `spans` into the connection's queue (as many as fit)
// and writes the queue to the socket. Returns the data bytes taken, or -1 with errno set
// when the connection is gone.
long rfc2217_write(int index, int fd, const iovec* spans, int span_count);

// True when the connection's queue holds bytes the socket has not yet taken.
bool rfc2217_output_pending(int index);

// True when received bytes wait in the connection's TLS session, where a poll of the
// socket does not see them.
bool rfc2217_input_buffered(int index);

// For a signal handler's exit at once: sends RFC2217_LINES_ON on port `index`'s connection
// `fd` (over TLS, as one record when the session can take one now: tls_send_at_once);
// `fd` may be a device's, which refuses them. False only when a TLS session could not take
// them. Async-signal-safe for a plain connection; over TLS see tls_send_at_once.
bool rfc2217_lines_on_at_once(int index, int fd);

// The modem lines and the break: queue the SET-CONTROL command. False when the queue has no
// room left (a server that has taken nothing for a long time).
bool rfc2217_set_rts(int index, bool on);
bool rfc2217_set_dtr(int index, bool on);
bool rfc2217_set_break(int index, bool on);

// Drops what the socket holds of received data (`receive`) and queues PURGE-DATA for the
// server's receive buffer, its transmit buffer, or both. False as for the lines, or when
// the connection is gone (errno set).
bool rfc2217_purge(int index, int fd, bool receive, bool transmit);

// The input lines (COM_CTS | COM_DSR | COM_DCD | COM_RI) as the server's last
// NOTIFY-MODEMSTATE gave them; COM_NOT_SEEN until a first one came. A server sends one when
// it is asked and when a line changes, so the answer lags the line by at least a round trip.
std::int16_t rfc2217_input_lines(int index);

// A count (0-32767, wrapping) of the NOTIFY-LINESTATE notices with the break bit set;
// COM_NOT_SEEN until the server has answered the open's SET-LINESTATE-MASK or sent a
// line-state notice (a server that takes no mask shows no breaks).
std::int16_t rfc2217_breaks_received(int index);

// Nanoseconds on the tick clock until the data sent so far has left the far end's line at
// its rate, as far as the client can tell: its queue and the socket's are empty and the
// bytes' time on the line has passed. 0 when all is out.
std::int64_t rfc2217_drain_left(int index, int fd);

// The decoding of the server's byte stream, kept apart so that it can be tested on its own:
// data bytes and Telnet commands split anywhere between reads.
struct TelnetReceiver {
  enum class State : std::uint8_t { DATA, COMMAND, OPTION, SUB, SUB_COMMAND };
  State state = State::DATA;
  std::uint8_t verb = 0;          // WILL, WONT, DO or DONT waiting for its option
  std::uint8_t us[3] = {};        // our side of COM-PORT-OPTION, BINARY, SGA (see .cpp)
  std::uint8_t him[3] = {};       // the server's side of the same
  std::uint8_t answers[96] = {};  // negotiation answers to send, in order
  int answer_count = 0;
  std::uint8_t sub[4] = {};  // the first bytes of the subnegotiation being read
  int sub_length = 0;
  std::int16_t modem_state = -1;  // the last NOTIFY-MODEMSTATE's value, -1 before one came
  bool line_notices = false;      // the server took SET-LINESTATE-MASK or sent a notice
  std::uint16_t breaks = 0;       // NOTIFY-LINESTATE notices with the break bit
};

// Decodes `length` bytes from the server: data bytes go to `data` (room for `length`), the
// answers to its negotiation to `receiver->answers`, its whole NOTIFY-MODEMSTATE and
// NOTIFY-LINESTATE notices to `receiver`'s modem state and break count (one cut short by
// another command counts for nothing). Returns the data bytes.
int telnet_decode(TelnetReceiver* receiver, const std::uint8_t* bytes, int length,
                  std::uint8_t* data);

}  // namespace posix_detail

#endif
