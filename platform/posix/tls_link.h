// TLS under an RFC 2217 connection ("rfc2217s://HOST:PORT"), through OpenSSL: TLS 1.2 or
// later, the server's certificate checked against the CA file RADPROG_TLS_CA and the host
// name of the address, and the client certificate RADPROG_TLS_CERT with its key
// RADPROG_TLS_KEY for servers that ask for one (the key refused when its file grants its
// group or others any access). Every call is non-blocking and fits the poll loop: a call
// that needs the socket readable or writable says "not yet" and is made again later. One
// session per port number.
#ifndef RADPROG_PLATFORM_POSIX_TLS_LINK_H
#define RADPROG_PLATFORM_POSIX_TLS_LINK_H

#include <cstddef>
#include <cstdint>

namespace posix_detail {

// Starts TLS for port `index` on the connected, non-blocking socket `fd` and completes the
// handshake within `timeout_seconds`. `host` is what the certificate must
// name (a DNS name, or an IP address when `numeric`). False after `report` was given the
// reason (errno set); nothing was sent but the handshake.
using TlsReport = void (*)(const char* format, ...);
bool tls_start(int index, int fd, const char* host, const char* path, int timeout_seconds,
               TlsReport report);

// True while port `index` has a TLS session.
bool tls_active(int index);

// As send and recv on a non-blocking socket: the bytes taken or the data bytes got (> 0),
// 0 when the socket must first be readable or writable, -1 with errno set when the
// connection is gone (ECONNRESET when the server closed it; EPROTO for a TLS failure, whose
// reason tls_failure names).
long tls_send(int index, const std::uint8_t* bytes, std::size_t length);
long tls_receive(int index, std::uint8_t* bytes, std::size_t room);

// True when the session holds received data that the socket no longer shows as readable.
bool tls_input_buffered(int index);

// For a session the server closed before any data came: when its handshake asked for a
// client certificate, why it most likely did (none was set, or it took not the one sent);
// nullptr otherwise.
const char* tls_refusal(int index);

// The reason of the last TLS failure on port `index`, for a line on standard error.
const char* tls_failure(int index);

// Sends close_notify if the socket takes it at once and ends the session (the socket stays
// open for the caller to close).
void tls_end(int index);

// From a signal handler about to end the process: sends `bytes` over the session of port
// `index` in one record, waiting for room on the socket at most a short bounded time. Only
// when no TLS call of the normal flow is under way and none waits to be made again (a
// session in the middle of a call is in no state to take a record); false otherwise, or
// when the socket took nothing. What OpenSSL allocates for the record comes from a fixed
// arena, not the C library's heap (the handler may have interrupted malloc); when OpenSSL
// could not be given that allocator, false.
bool tls_send_at_once(int index, const std::uint8_t* bytes, std::size_t length);

}  // namespace posix_detail

#endif
