// The four serial ports over termios, their platform-owned buffers, and the one loop that
// moves bytes between buffers and devices, reads the keyboard and notices signals while
// the program's calls and waits go on.
#ifndef RADPROG_PLATFORM_POSIX_SERIAL_PORTS_H
#define RADPROG_PLATFORM_POSIX_SERIAL_PORTS_H

#include <cstdint>

namespace posix_detail {

// Moves bytes for every open port, reads keystrokes and notes signals, sleeping in ppoll
// until one of them has something to do or `deadline` (nanoseconds on the tick clock)
// passes; a deadline already past only moves what is ready. `extra_fd` (with
// `extra_events`) is one more descriptor to wake for, -1 for none.
void service(std::int64_t deadline, int extra_fd = -1, short extra_events = 0);

// True when the last poll over the ports, the keyboard and the signals returned so recently
// (a quarter of a millisecond) that another one would only find the same.
bool polled_just_now();

// service(0) when a transmit ring holds bytes; otherwise nothing, and no system call.
void service_pending();

// Keeps servicing until `deadline`; with `until_abort`, only until an abort request is
// raised (a signal or a lost device wakes the poll).
void sleep_until(std::int64_t deadline, bool until_abort = false);

// The serial operations of the platform interface, with its contracts; each also moves
// bytes as service does (com_send only when its buffer is full).
std::int16_t port_open(std::int16_t port, std::int16_t receive_size, std::int16_t transmit_size,
                       std::int32_t rate, std::int16_t parity, std::int16_t stop_bits,
                       std::int16_t data_bits, std::int16_t dtr, std::int16_t rts);
std::int16_t port_close(std::int16_t port);
// The device or address behind the port: the open port's, else what the setting names now.
const char* port_device(std::int16_t port);
std::int16_t port_close_all();
std::int16_t port_set_rts(std::int16_t port, std::int16_t level);
std::int16_t port_set_dtr(std::int16_t port, std::int16_t level);
std::int16_t port_clear(std::int16_t port, std::int16_t which);
std::int16_t port_send(std::int16_t port, std::uint8_t byte);
std::int16_t port_receive(std::int16_t port);
std::int16_t port_receive_timed(std::int16_t port, std::int16_t ticks, bool until_abort);
std::int16_t port_rx_empty(std::int16_t port);
std::int16_t port_tx_empty(std::int16_t port);
std::int16_t port_break(std::int16_t port, std::int16_t ticks, bool until_abort);
std::int16_t port_input_lines(std::int16_t port);
std::int16_t port_breaks_received(std::int16_t port);

}  // namespace posix_detail

#endif
