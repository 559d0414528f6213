// The RFC 2217 client: the address, the bounded connect and negotiation, the Telnet coding
// of the byte stream both ways, and the queue of bytes for the socket that keeps data and
// commands in the order the program gave them.
#include "platform/posix/rfc2217_port.h"

#include <errno.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/telnet_codes.h"
#include "platform/posix/tick_clock.h"
#include "platform/posix/tls_link.h"

namespace posix_detail {
namespace {

using namespace telnet;

// The options the client takes have slots in TelnetReceiver::us and ::him.
constexpr int SLOT_COM_PORT = 0;
constexpr int SLOT_BINARY = 1;
constexpr int SLOT_SGA = 2;

// One side of an option: off, on, asked for and not yet answered, asked for and refused.
constexpr std::uint8_t NO = 0;
constexpr std::uint8_t YES = 1;
constexpr std::uint8_t WANT = 2;
constexpr std::uint8_t REFUSED = 3;

constexpr char PREFIX[] = "rfc2217://";
constexpr char TLS_PREFIX[] = "rfc2217s://";
constexpr std::int64_t NANOSECONDS = 1000000000;
constexpr std::int64_t CONNECT_TIMEOUT = 5 * NANOSECONDS;
constexpr std::int64_t NEGOTIATION_TIMEOUT = 3 * NANOSECONDS;
constexpr int HANDSHAKE_SECONDS = 5;
constexpr std::int64_t CLOSE_TIMEOUT = NANOSECONDS;
constexpr std::int64_t PENDING_DRAIN = 1000000;  // queued bytes: look again after 1 ms
constexpr int QUEUE_SIZE = 4096;
constexpr int COMMAND_RESERVE = 512;  // kept free of data, so that commands always fit
constexpr int READ_CHUNK = 4096;

struct Link {
  TelnetReceiver receiver;
  std::uint8_t queue[QUEUE_SIZE];
  int start = 0;
  int count = 0;
  std::int64_t byte_time = 0;     // nanoseconds a byte takes on the far end's line
  std::int64_t line_free_at = 0;  // when the data sent so far has left that line
};

Link links[COM_PORT_COUNT];

int index_of(const Link& link) { return static_cast<int>(&link - links); }

bool tls_address(const char* path) {
  return std::strncmp(path, TLS_PREFIX, sizeof TLS_PREFIX - 1) == 0;
}
bool quiet = false;  // a connection made again after a loss says nothing of its own

// One line on standard error, unless quiet.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
  if (quiet) return;
  char text[CONSOLE_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  note_format("%s", text);
}
std::uint8_t raw_bytes[READ_CHUNK];
std::uint8_t data_bytes[READ_CHUNK];

int slot_of(std::uint8_t option) {
  if (option == OPTION_COM_PORT) return SLOT_COM_PORT;
  if (option == OPTION_BINARY) return SLOT_BINARY;
  if (option == OPTION_SGA) return SLOT_SGA;
  return -1;
}

void answer(TelnetReceiver* receiver, std::uint8_t verb, std::uint8_t option) {
  if (receiver->answer_count + 3 > static_cast<int>(sizeof receiver->answers)) return;
  std::uint8_t* at = receiver->answers + receiver->answer_count;
  at[0] = IAC;
  at[1] = verb;
  at[2] = option;
  receiver->answer_count += 3;
}

// One negotiation from the server. Options the client takes are agreed once; every other
// one is refused (WONT to DO, DONT to WILL). A state already reached gets no answer, so
// that two sides never answer each other in a loop.
void negotiate(TelnetReceiver* receiver, std::uint8_t verb, std::uint8_t option) {
  const int slot = slot_of(option);
  if (verb == DO || verb == DONT) {
    if (slot < 0) {
      if (verb == DO) answer(receiver, WONT, option);
      return;
    }
    std::uint8_t& side = receiver->us[slot];
    if (verb == DO) {
      if (side != YES && side != WANT) answer(receiver, WILL, option);
      side = YES;
    } else {
      if (side == YES) answer(receiver, WONT, option);
      side = side == WANT ? REFUSED : side == YES ? NO : side;
    }
    return;
  }
  // WILL or WONT: the server's side. It may run BINARY and SGA; nothing else.
  if (slot != SLOT_BINARY && slot != SLOT_SGA) {
    if (verb == WILL) answer(receiver, DONT, option);
    return;
  }
  std::uint8_t& side = receiver->him[slot];
  if (verb == WILL) {
    if (side != YES && side != WANT) answer(receiver, DO, option);
    side = YES;
  } else {
    if (side == YES) answer(receiver, DONT, option);
    side = side == WANT ? REFUSED : side == YES ? NO : side;
  }
}

bool queue_room(const Link& link, int bytes, bool data) {
  return QUEUE_SIZE - link.count - (data ? COMMAND_RESERVE : 0) >= bytes;
}

void queue_bytes(Link& link, const std::uint8_t* bytes, int length) {
  if (link.start + link.count + length > QUEUE_SIZE) {
    std::memmove(link.queue, link.queue + link.start, static_cast<std::size_t>(link.count));
    link.start = 0;
  }
  std::memcpy(link.queue + link.start + link.count, bytes, static_cast<std::size_t>(length));
  link.count += length;
}

// Queues IAC SB COM-PORT-OPTION `command` `value...` IAC SE, the value's 0xFF doubled.
bool queue_command(Link& link, std::uint8_t command, const std::uint8_t* value, int length) {
  std::uint8_t bytes[3 + 2 * 4 + 2];
  int at = 0;
  bytes[at++] = IAC;
  bytes[at++] = SB;
  bytes[at++] = OPTION_COM_PORT;
  bytes[at++] = command;
  for (int i = 0; i < length; ++i) {
    bytes[at++] = value[i];
    if (value[i] == IAC) bytes[at++] = IAC;
  }
  bytes[at++] = IAC;
  bytes[at++] = SE;
  if (!queue_room(link, at, false)) return false;
  queue_bytes(link, bytes, at);
  return true;
}

bool queue_command(Link& link, std::uint8_t command, std::uint8_t value) {
  return queue_command(link, command, &value, 1);
}

void queue_answers(Link& link) {
  TelnetReceiver& receiver = link.receiver;
  if (receiver.answer_count > 0 && queue_room(link, receiver.answer_count, false)) {
    queue_bytes(link, receiver.answers, receiver.answer_count);
  }
  receiver.answer_count = 0;
}

// Writes what the queue holds as far as the socket takes it. False (errno set) when the
// connection is gone.
bool flush_queue(Link& link, int fd) {
  const int index = index_of(link);
  while (link.count > 0) {
    ssize_t put;
    if (tls_active(index)) {
      put = tls_send(index, link.queue + link.start, static_cast<std::size_t>(link.count));
      if (put == 0) return true;  // the socket must take what the session holds first
    } else {
      put = send(fd, link.queue + link.start, static_cast<std::size_t>(link.count),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (put > 0) {
      link.start += static_cast<int>(put);
      link.count -= static_cast<int>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  link.start = 0;
  return true;
}

// Reads one chunk of at most `room` bytes and decodes it into data_bytes. Returns the data
// bytes; 0 when nothing was there; -1 (errno set) when the connection is gone.
long read_chunk(Link& link, int fd, std::size_t room) {
  if (room > sizeof raw_bytes) room = sizeof raw_bytes;
  if (room == 0) return 0;
  ssize_t got;
  if (tls_active(index_of(link))) {
    // A read gives one record's bytes; a server that sends what its line gave it at once
    // sends records of a few bytes. Those the socket holds now are read together.
    got = tls_receive(index_of(link), raw_bytes, room);
    if (got == 0) return 0;
    while (got > 0 && static_cast<std::size_t>(got) < room) {
      const long more =
          tls_receive(index_of(link), raw_bytes + got, room - static_cast<std::size_t>(got));
      if (more <= 0) break;  // a failure shows again at the next read
      got += more;
    }
  } else {
    do {
      got = recv(fd, raw_bytes, room, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
  }
  if (got == 0) {
    errno = ECONNRESET;
    return -1;
  }
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  int data = telnet_decode(&link.receiver, raw_bytes, static_cast<int>(got), data_bytes);
  queue_answers(link);
  return data;
}

// Splits "rfc2217://HOST:PORT" (HOST possibly "[v6]") into `host` and `service`.
bool split_address(const char* path, char (&host)[256], char (&service)[8], bool* numeric) {
  const char* rest = path + (tls_address(path) ? sizeof TLS_PREFIX : sizeof PREFIX) - 1;
  const char* host_end;
  const char* colon;
  *numeric = rest[0] == '[';
  if (*numeric) {
    host_end = std::strchr(rest, ']');
    if (host_end == nullptr) return false;
    ++rest;
    colon = host_end + 1;
    if (*colon != ':') return false;
  } else {
    colon = std::strrchr(rest, ':');
    if (colon == nullptr) return false;
    host_end = colon;
    if (std::memchr(rest, ':', static_cast<std::size_t>(host_end - rest)) != nullptr) return false;
  }
  std::size_t host_length = static_cast<std::size_t>(host_end - rest);
  if (host_length == 0 || host_length >= sizeof host) return false;
  // No user part: the whole of HOST goes to the resolver.
  if (std::memchr(rest, '@', host_length) != nullptr) return false;
  std::memcpy(host, rest, host_length);
  host[host_length] = '\0';
  const char* digits = colon + 1;
  std::size_t digit_count = std::strlen(digits);
  if (digit_count == 0 || digit_count > 5 || std::strspn(digits, "0123456789") != digit_count) {
    return false;
  }
  long port = std::strtol(digits, nullptr, 10);
  if (port < 1 || port > 65535) return false;
  std::snprintf(service, sizeof service, "%ld", port);
  return true;
}

int milliseconds_until(std::int64_t deadline) {
  std::int64_t left = deadline - clock_now();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

// A connected, non-blocking TCP socket to `path` for port `index`, with its TLS session
// for an "rfc2217s://" address, or -1 after the line on why.
int connect_to(int index, const char* path) {
  char host[256];
  char service[8];
  bool numeric = false;
  if (!split_address(path, host, service, &numeric)) {
    report("Can not open %s: not an address of the form %sHOST:PORT", path,
           tls_address(path) ? TLS_PREFIX : PREFIX);
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  int status = getaddrinfo(host, service, &hints, &found);
  if (status != 0) {
    report("Can not open %s: %s", path,
           status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status));
    return -1;
  }
  const std::int64_t deadline = clock_now() + CONNECT_TIMEOUT;
  int error = ETIMEDOUT;
  int fd = -1;
  for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int result = connect(fd, address->ai_addr, address->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&wait, 1, milliseconds_until(deadline));
      } while (ready < 0 && errno == EINTR);
      socklen_t length = sizeof error;
      if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
        result = error == 0 ? 0 : -1;
      } else {
        error = ETIMEDOUT;
        result = -1;
      }
    } else if (result != 0) {
      error = errno;
    }
    if (result != 0) {
      close(fd);
      fd = -1;
      if (clock_now() >= deadline) break;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    errno = error;
    if (error == ETIMEDOUT) {
      report("Can not open %s: no connection within %d s", path,
             static_cast<int>(CONNECT_TIMEOUT / NANOSECONDS));
    } else {
      report("Can not open %s: %s", path, std::strerror(error));
    }
  }
  // Nothing but the handshake goes out before the server's certificate has verified.
  if (fd >= 0 && tls_address(path) &&
      !tls_start(index, fd, host, path, HANDSHAKE_SECONDS, report)) {
    const int failure = errno;
    close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

// A plain port on an address other hosts may reach lets anyone switch Vpp: said once an open.
void warn_if_exposed(int fd, const char* path) {
  if (tls_address(path)) return;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      rfc2217_loopback(reinterpret_cast<const sockaddr*>(&peer))) {
    return;
  }
  char address[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, address,
              sizeof address);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, address,
              sizeof address);
  }
  report("%s is a plain RFC 2217 port on %s, not a loopback address: whoever reaches it can "
         "switch RTS and DTR (Vpp) while no run holds it; use TLS (rfc2217s://) or an SSH "
         "tunnel unless it is a private cable (rfc2217.md)",
         path, address);
}

// Asks for COM-PORT-OPTION, BINARY both ways and SGA both ways, and answers the server until
// it has agreed to the first two or refused one, within a bounded time. Data bytes that
// come meanwhile belong to no exchange and are dropped.
bool negotiate_options(Link& link, int fd, const char* path) {
  TelnetReceiver& receiver = link.receiver;
  receiver.us[SLOT_COM_PORT] = receiver.us[SLOT_BINARY] = receiver.us[SLOT_SGA] = WANT;
  receiver.him[SLOT_BINARY] = receiver.him[SLOT_SGA] = WANT;
  const std::uint8_t requests[] = {IAC, WILL, OPTION_COM_PORT, IAC, WILL, OPTION_BINARY,
                                   IAC, DO,   OPTION_BINARY,   IAC, WILL, OPTION_SGA,
                                   IAC, DO,   OPTION_SGA};
  queue_bytes(link, requests, sizeof requests);
  const std::int64_t deadline = clock_now() + NEGOTIATION_TIMEOUT;
  for (;;) {
    if (!flush_queue(link, fd)) break;
    const std::uint8_t com = receiver.us[SLOT_COM_PORT];
    const std::uint8_t binary_out = receiver.us[SLOT_BINARY];
    const std::uint8_t binary_in = receiver.him[SLOT_BINARY];
    if (com == REFUSED || com == NO) {
      report("Can not open %s: the server refuses COM-PORT-OPTION", path);
      errno = EPROTO;
      return false;
    }
    if (binary_out == REFUSED || binary_out == NO || binary_in == REFUSED || binary_in == NO) {
      report("Can not open %s: the server refuses binary transmission", path);
      errno = EPROTO;
      return false;
    }
    if (com == YES && binary_out == YES && binary_in == YES) return true;
    if (clock_now() >= deadline) {
      report("Can not open %s: no RFC 2217 negotiation within %d s", path,
             static_cast<int>(NEGOTIATION_TIMEOUT / NANOSECONDS));
      errno = ETIMEDOUT;
      return false;
    }
    pollfd wait{fd, static_cast<short>(POLLIN | (link.count > 0 ? POLLOUT : 0)), 0};
    if (poll(&wait, 1, milliseconds_until(deadline)) > 0 && (wait.revents & ~POLLOUT) != 0 &&
        read_chunk(link, fd, sizeof raw_bytes) < 0) {
      break;
    }
  }
  const int index = index_of(link);
  if ((errno == EPROTO || errno == ECONNRESET) && tls_active(index)) {
    // Under TLS 1.3 a server that refuses the client's certificate says so after the
    // handshake, in its first record: with an alert, or by closing the connection.
    const bool alert = errno == EPROTO && std::strstr(tls_failure(index), "alert") != nullptr;
    if (alert || tls_refusal(index) == nullptr) {
      report("Can not open %s: the server ended the TLS session: %s", path,
             errno == EPROTO ? tls_failure(index) : "connection closed");
    } else {
      report("Can not open %s: %s", path, tls_refusal(index));
    }
    errno = EPROTO;
    return false;
  }
  report("Can not open %s: %s during the negotiation", path,
         errno == ECONNRESET ? "connection closed" : std::strerror(errno));
  return false;
}

// A whole COM-PORT-OPTION subnegotiation from the server: the notices of the input lines
// and of breaks are kept, every other answer dropped.
void take_subnegotiation(TelnetReceiver* receiver) {
  if (receiver->sub_length < 3 || receiver->sub[0] != OPTION_COM_PORT) return;
  const std::uint8_t value = receiver->sub[2];
  switch (receiver->sub[1]) {
    case NOTIFY_MODEMSTATE + SERVER_REPLY_OFFSET:
      receiver->modem_state = value;
      break;
    case NOTIFY_LINESTATE + SERVER_REPLY_OFFSET:
      receiver->line_notices = true;
      if (value & LINESTATE_BREAK) ++receiver->breaks;
      break;
    case SET_LINESTATE_MASK + SERVER_REPLY_OFFSET:
      receiver->line_notices = true;
      break;
    default:
      break;
  }
}

void keep_sub_byte(TelnetReceiver* receiver, std::uint8_t byte) {
  if (receiver->sub_length < static_cast<int>(sizeof receiver->sub)) {
    receiver->sub[receiver->sub_length] = byte;
  }
  if (receiver->sub_length < 64) ++receiver->sub_length;
}

// Copies `length` bytes from data_bytes into `spans`.
void scatter(const iovec* spans, int span_count, long length) {
  const std::uint8_t* from = data_bytes;
  for (int i = 0; i < span_count && length > 0; ++i) {
    std::size_t part = spans[i].iov_len < static_cast<std::size_t>(length)
                           ? spans[i].iov_len
                           : static_cast<std::size_t>(length);
    std::memcpy(spans[i].iov_base, from, part);
    from += part;
    length -= static_cast<long>(part);
  }
}

}  // namespace

int telnet_decode(TelnetReceiver* receiver, const std::uint8_t* bytes, int length,
                  std::uint8_t* data) {
  using State = TelnetReceiver::State;
  int count = 0;
  for (int i = 0; i < length; ++i) {
    const std::uint8_t byte = bytes[i];
    switch (receiver->state) {
      case State::DATA:
        if (byte == IAC) {
          receiver->state = State::COMMAND;
        } else {
          data[count++] = byte;
        }
        break;
      case State::SUB:
        // The subnegotiation's content: the server's answers and notifications.
        if (byte == IAC) {
          receiver->state = State::SUB_COMMAND;
        } else {
          keep_sub_byte(receiver, byte);
        }
        break;
      case State::SUB_COMMAND:
        if (byte == IAC) {
          keep_sub_byte(receiver, IAC);  // a doubled 0xFF inside the content
          receiver->state = State::SUB;
          break;
        }
        if (byte == SE) {
          take_subnegotiation(receiver);
          receiver->state = State::DATA;
          break;
        }
        // Any other command ends a subnegotiation that was cut short; it counts as itself.
        receiver->state = State::COMMAND;
        [[fallthrough]];
      case State::COMMAND:
        if (byte == IAC) {
          data[count++] = IAC;
          receiver->state = State::DATA;
        } else if (byte >= WILL) {
          receiver->verb = byte;
          receiver->state = State::OPTION;
        } else if (byte == SB) {
          receiver->sub_length = 0;
          receiver->state = State::SUB;
        } else {
          receiver->state = State::DATA;  // NOP, GA, a stray SE and the like
        }
        break;
      case State::OPTION:
        negotiate(receiver, receiver->verb, byte);
        receiver->state = State::DATA;
        break;
    }
  }
  return count;
}

bool rfc2217_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
  }
  return false;
}

bool rfc2217_path(const char* path) {
  return std::strncmp(path, PREFIX, sizeof PREFIX - 1) == 0 || tls_address(path);
}

bool rfc2217_tls_path(const char* path) { return tls_address(path); }

int rfc2217_open(int index, const char* path, std::int32_t rate, std::int16_t data_bits,
                 std::int16_t stop_bits, std::int16_t dtr, std::int16_t rts) {
  if (index < 0 || index >= COM_PORT_COUNT) return -1;
  Link& link = links[index];
  link = Link{};
  int fd = connect_to(index, path);
  if (fd < 0) return -1;
  warn_if_exposed(fd, path);
  if (!negotiate_options(link, fd, path)) {
    tls_end(index);
    close(fd);
    return -1;
  }
  link.byte_time = (1 + data_bits + stop_bits) * NANOSECONDS / rate;
  const std::uint8_t rate_bytes[] = {
      static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
      static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
  // The line as a local open sets it; DTR, then RTS, last; then what the server received
  // before the open is dropped, as it belongs to no exchange of this run.
  queue_command(link, SET_BAUDRATE, rate_bytes, sizeof rate_bytes);
  queue_command(link, SET_DATASIZE, static_cast<std::uint8_t>(data_bits));
  queue_command(link, SET_PARITY, PARITY_NONE);
  queue_command(link, SET_STOPSIZE, static_cast<std::uint8_t>(stop_bits));
  queue_command(link, SET_CONTROL, CONTROL_NO_FLOW_CONTROL);
  queue_command(link, SET_CONTROL, dtr ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
  queue_command(link, SET_CONTROL, rts ? CONTROL_RTS_ON : CONTROL_RTS_OFF);
  queue_command(link, PURGE_DATA, PURGE_RECEIVE);
  // Notices of the input lines and of received breaks, for the bench check.
  queue_command(link, SET_LINESTATE_MASK, LINESTATE_BREAK);
  queue_command(link, SET_MODEMSTATE_MASK, MODEMSTATE_LINES);
  if (!flush_queue(link, fd)) {
    report("Can not open %s: %s", path, std::strerror(errno));
    tls_end(index);
    close(fd);
    return -1;
  }
  return fd;
}

bool rfc2217_rescue(int index, const char* path) {
  if (index < 0 || index >= COM_PORT_COUNT) return false;
  Link& link = links[index];
  link = Link{};
  quiet = true;
  int fd = connect_to(index, path);
  const bool connected = fd >= 0 && negotiate_options(link, fd, path);
  quiet = false;
  if (!connected) {
    int error = errno;
    tls_end(index);
    if (fd >= 0) close(fd);
    errno = error;
    return false;
  }
  queue_command(link, SET_CONTROL, CONTROL_RTS_ON);
  queue_command(link, SET_CONTROL, CONTROL_DTR_ON);
  rfc2217_close(index, fd);
  return true;
}

void rfc2217_close(int index, int fd) {
  if (index >= 0 && index < COM_PORT_COUNT && fd >= 0) {
    Link& link = links[index];
    // What is queued (the last commands of the run) leaves first. Then the end of what we
    // send, and the server's own close awaited: closing with its bytes unread would reset
    // the connection, and a reset may discard what the server has not yet acted on.
    const std::int64_t deadline = clock_now() + CLOSE_TIMEOUT;
    bool connected = true;
    while (connected && link.count > 0 && clock_now() < deadline) {
      connected = flush_queue(link, fd);
      if (connected && link.count > 0) {
        pollfd wait{fd, POLLOUT, 0};
        poll(&wait, 1, milliseconds_until(deadline));
      }
    }
    // TLS ends with its close_notify, which the server answers with its own.
    tls_end(index);
    if (connected && shutdown(fd, SHUT_WR) == 0) {
      while (clock_now() < deadline) {
        ssize_t got = recv(fd, raw_bytes, sizeof raw_bytes, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          break;
        }
        if (got < 0) {
          pollfd wait{fd, POLLIN, 0};
          poll(&wait, 1, milliseconds_until(deadline));
        }
      }
    }
    link = Link{};
  }
  close(fd);
}

long rfc2217_read(int index, int fd, const iovec* spans, int span_count) {
  Link& link = links[index];
  std::size_t room = 0;
  for (int i = 0; i < span_count; ++i) room += spans[i].iov_len;
  long data = read_chunk(link, fd, room);
  if (data < 0) return -1;
  scatter(spans, span_count, data);
  if (link.count > 0 && !flush_queue(link, fd)) return -1;
  return data;
}

long rfc2217_write(int index, int fd, const iovec* spans, int span_count) {
  Link& link = links[index];
  long taken = 0;
  for (int i = 0; i < span_count; ++i) {
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(spans[i].iov_base);
    std::size_t at = 0;
    for (; at < spans[i].iov_len; ++at) {
      const std::uint8_t pair[] = {bytes[at], IAC};
      const int size = bytes[at] == IAC ? 2 : 1;
      if (!queue_room(link, size, true)) break;
      queue_bytes(link, pair, size);
    }
    taken += static_cast<long>(at);
    if (at < spans[i].iov_len) break;
  }
  if (taken > 0) {
    const std::int64_t now = clock_now();
    if (link.line_free_at < now) link.line_free_at = now;
    link.line_free_at += taken * link.byte_time;
  }
  if (!flush_queue(link, fd)) return -1;
  return taken;
}

bool rfc2217_output_pending(int index) { return links[index].count > 0; }

std::int16_t rfc2217_input_lines(int index) {
  const std::int16_t state = links[index].receiver.modem_state;
  if (state < 0) return COM_NOT_SEEN;
  return static_cast<std::int16_t>(
      ((state & MODEMSTATE_CTS) ? COM_CTS : 0) | ((state & MODEMSTATE_DSR) ? COM_DSR : 0) |
      ((state & MODEMSTATE_DCD) ? COM_DCD : 0) | ((state & MODEMSTATE_RI) ? COM_RI : 0));
}

std::int16_t rfc2217_breaks_received(int index) {
  const TelnetReceiver& receiver = links[index].receiver;
  if (!receiver.line_notices) return COM_NOT_SEEN;
  return static_cast<std::int16_t>(receiver.breaks & 0x7FFF);
}

bool rfc2217_set_rts(int index, bool on) {
  return queue_command(links[index], SET_CONTROL, on ? CONTROL_RTS_ON : CONTROL_RTS_OFF);
}

bool rfc2217_set_dtr(int index, bool on) {
  return queue_command(links[index], SET_CONTROL, on ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
}

bool rfc2217_set_break(int index, bool on) {
  return queue_command(links[index], SET_CONTROL, on ? CONTROL_BREAK_ON : CONTROL_BREAK_OFF);
}

bool rfc2217_purge(int index, int fd, bool receive, bool transmit) {
  Link& link = links[index];
  if (receive) {
    // What the socket already holds came before the purge: read through it, data dropped.
    for (int chunk = 0; chunk < 64; ++chunk) {
      pollfd look{fd, POLLIN, 0};
      if (poll(&look, 1, 0) <= 0 && !tls_input_buffered(index)) break;
      if (read_chunk(link, fd, sizeof raw_bytes) < 0) return false;
    }
  }
  const std::uint8_t which = receive && transmit ? PURGE_BOTH
                             : receive           ? PURGE_RECEIVE
                                                 : PURGE_TRANSMIT;
  if (!queue_command(link, PURGE_DATA, which)) {
    errno = ENOBUFS;
    return false;
  }
  return true;
}

std::int64_t rfc2217_drain_left(int index, int fd) {
  Link& link = links[index];
  std::int64_t left = link.line_free_at - clock_now();
  if (left < 0) left = 0;
  int queued = 0;
  if (link.count > 0 || (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)) {
    if (left < PENDING_DRAIN) left = PENDING_DRAIN;
  }
  return left;
}

bool rfc2217_input_buffered(int index) { return tls_input_buffered(index); }

bool rfc2217_lines_on_at_once(int index, int fd) {
  if (index < 0 || index >= COM_PORT_COUNT) return true;
  if (tls_active(index)) return tls_send_at_once(index, RFC2217_LINES_ON, sizeof RFC2217_LINES_ON);
  send(fd, RFC2217_LINES_ON, sizeof RFC2217_LINES_ON, MSG_NOSIGNAL | MSG_DONTWAIT);
  return true;
}

}  // namespace posix_detail
