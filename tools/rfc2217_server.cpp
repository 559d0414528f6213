// radiosim's RFC 2217 server: Telnet option negotiation for COM-PORT-OPTION, BINARY and
// SUPPRESS-GO-AHEAD, the COM-PORT-OPTION commands, and the data stream.
#include "tools/rfc2217_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/telnet_codes.h"

namespace {

constexpr std::uint8_t kIac = telnet::IAC;
constexpr std::uint8_t kDont = telnet::DONT;
constexpr std::uint8_t kDo = telnet::DO;
constexpr std::uint8_t kWont = telnet::WONT;
constexpr std::uint8_t kWill = telnet::WILL;
constexpr std::uint8_t kSb = telnet::SB;
constexpr std::uint8_t kSe = telnet::SE;

constexpr std::uint8_t kBinary = telnet::OPTION_BINARY;
constexpr std::uint8_t kSga = telnet::OPTION_SGA;
constexpr std::uint8_t kComPort = telnet::OPTION_COM_PORT;

// COM-PORT-OPTION commands from the client; the server answers each with its code + 100.
constexpr std::uint8_t kSetBaudrate = telnet::SET_BAUDRATE;
constexpr std::uint8_t kSetDatasize = telnet::SET_DATASIZE;
constexpr std::uint8_t kSetParity = telnet::SET_PARITY;
constexpr std::uint8_t kSetStopsize = telnet::SET_STOPSIZE;
constexpr std::uint8_t kSetControl = telnet::SET_CONTROL;
constexpr std::uint8_t kPurgeData = telnet::PURGE_DATA;
constexpr std::uint8_t kSetLinestateMask = telnet::SET_LINESTATE_MASK;
constexpr std::uint8_t kSetModemstateMask = telnet::SET_MODEMSTATE_MASK;
constexpr std::uint8_t kReplyOffset = telnet::SERVER_REPLY_OFFSET;

// Options outside this set are refused with DONT or WONT in Negotiate.
bool Accepted(std::uint8_t option) {
  return option == kBinary || option == kSga || option == kComPort;
}

}  // namespace

// A descriptor of -1 means not open. After a failed Listen the listener may still be open, and it
// is closed here.
Rfc2217Server::~Rfc2217Server() {
  if (listener_ >= 0) close(listener_);
  if (client_ >= 0) close(client_);
}

bool Rfc2217Server::Listen(std::uint16_t port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  int on = 1;
  // Lets a restarted server bind the same port while connections of the last run are still in
  // TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 1) != 0) {
    return false;
  }
  // With port 0 the kernel chooses at bind, so the real number has to be read back before port()
  // can report it.
  socklen_t length = sizeof address;
  if (getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  port_ = ntohs(address.sin_port);
  return true;
}

bool Rfc2217Server::Accept(int stop_fd, bool more) {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested before the listener, so a stop wins when both are ready. Any event counts, including
    // a hang-up or error on stop_fd.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents == 0) continue;
    // A client that gives up between poll and accept4 shows as ECONNABORTED; that is no failure of
    // the listener, so the wait starts over.
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client_ < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return false;
    }
    // Once the listener is closed, poll ignores its -1 entry, so a later Accept could only end
    // through stop_fd.
    if (!more) {
      close(listener_);
      listener_ = -1;
    }
    int on = 1;
    // Sends short replies and data at once instead of holding them back to be merged into larger
    // segments.
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
  }
}

void Rfc2217Server::Disconnect() {
  if (client_ >= 0) close(client_);
  client_ = -1;
  // The parser may have stopped in the middle of a command. Without this reset the next client's
  // first bytes would be read as the rest of it, and the old agreements would leave its offers
  // unanswered.
  state_ = State::kData;
  verb_ = 0;
  sub_.clear();
  for (bool& agreed : agreed_do_) agreed = false;
  for (bool& agreed : agreed_will_) agreed = false;
  out_.clear();
  modem_mask_ = 0;  // a new client asks for notices afresh
}

// Answers an accepted offer only when it changes the agreed state, so two ends cannot acknowledge
// each other forever. A first WILL BINARY gets DO, a repeat gets silence. Refusals are not
// recorded, so a repeated refused offer is refused again. The tables have 256 entries, so any
// option byte is a valid index.
void Rfc2217Server::Negotiate(std::uint8_t verb, std::uint8_t option) {
  const bool take = Accepted(option);
  if (verb == kWill) {
    if (!take) {
      out_.insert(out_.end(), {kIac, kDont, option});
    } else if (!agreed_do_[option]) {
      agreed_do_[option] = true;
      out_.insert(out_.end(), {kIac, kDo, option});
    }
  } else if (verb == kDo) {
    if (!take || option == kComPort) {  // only the client offers the port
      out_.insert(out_.end(), {kIac, kWont, option});
    } else if (!agreed_will_[option]) {
      agreed_will_[option] = true;
      out_.insert(out_.end(), {kIac, kWill, option});
    }
  } else if (verb == kWont && agreed_do_[option]) {
    agreed_do_[option] = false;
    out_.insert(out_.end(), {kIac, kDont, option});
  } else if (verb == kDont && agreed_will_[option]) {
    agreed_will_[option] = false;
    out_.insert(out_.end(), {kIac, kWont, option});
  }
}

// Only queues the frame in out_; Flush sends it. An 0xFF inside the value is doubled so that the
// client does not take it for the start of the closing IAC SE.
void Rfc2217Server::Reply(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  out_.insert(out_.end(), {kIac, kSb, kComPort, static_cast<std::uint8_t>(command + kReplyOffset)});
  for (std::uint8_t byte : value) {
    out_.push_back(byte);
    if (byte == kIac) out_.push_back(kIac);
  }
  out_.insert(out_.end(), {kIac, kSe});
}

void Rfc2217Server::LoopLines() {
  loop_lines_ = true;
  // Replaces the whole input state, so RI and DCD go off. Subnegotiation calls this again after
  // each RTS or DTR command.
  SetModemState((rts_ ? telnet::MODEMSTATE_CTS : 0) | (dtr_ ? telnet::MODEMSTATE_DSR : 0));
}

void Rfc2217Server::SetModemState(std::uint8_t lines) {
  modem_state_ = lines & telnet::MODEMSTATE_LINES;
  // Compares with the last notice, not with the previous call, and only in the lines the client
  // asked for. With a mask of CTS alone, a change of DSR queues nothing.
  if (modem_mask_ != 0 && ((modem_state_ ^ modem_notified_) & modem_mask_) != 0) {
    NotifyModemState();
  }
}

// NOTIFY-MODEMSTATE: the lines asked for, and which of CTS, DSR and DCD changed since the
// last notice.
void Rfc2217Server::NotifyModemState() {
  const std::uint8_t changed = modem_state_ ^ modem_notified_;
  std::uint8_t value = modem_state_ & modem_mask_;
  if (changed & telnet::MODEMSTATE_CTS) value |= telnet::MODEMSTATE_DELTA_CTS;
  if (changed & telnet::MODEMSTATE_DSR) value |= telnet::MODEMSTATE_DELTA_DSR;
  if (changed & telnet::MODEMSTATE_DCD) value |= telnet::MODEMSTATE_DELTA_DCD;
  // RI is reported only when it ends: it was on in the last notice and is off now. This reads the
  // old modem_notified_, so the update below must come after it.
  if ((changed & modem_notified_) & telnet::MODEMSTATE_RI) value |= telnet::MODEMSTATE_RI_ENDED;
  modem_notified_ = modem_state_;
  Reply(telnet::NOTIFY_MODEMSTATE, {value});
}

// Runs at IAC SE with sub_ holding the option, the command and its value. Apart from the
// modem-state mask, which replies for itself, every command ends in the Reply at the bottom, which
// echoes the value as received.
void Rfc2217Server::Subnegotiation(const Handlers& handlers) {
  if (sub_.size() < 2 || sub_[0] != kComPort) return;  // other options' content: ignored
  const std::uint8_t command = sub_[1];
  const std::vector<std::uint8_t> value(sub_.begin() + 2, sub_.end());
  const std::uint8_t first = value.empty() ? 0 : value[0];
  switch (command) {
    case kSetBaudrate:
      // The rate is four bytes, high byte first: 00 01 C2 00 is 65536 + 49664 = 115200. Another
      // length is answered but not acted on. Zero, or a value with the top bit set, which turns
      // negative, is noted but not handed over.
      if (value.size() == 4) {
        const std::int32_t rate = static_cast<std::int32_t>(
            std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
            std::uint32_t{value[2]} << 8 | value[3]);
        handlers.note("rfc2217: rate " + std::to_string(rate));
        if (rate > 0) handlers.rate(rate);
      }
      break;
    case kSetDatasize:
    case kSetParity:
    case kSetStopsize:
      handlers.note(std::string("rfc2217: ") +
                    (command == kSetDatasize ? "data size "
                     : command == kSetParity ? "parity "
                                             : "stop size ") +
                    std::to_string(first));
      break;
    case kSetControl:
      switch (first) {
        case telnet::CONTROL_BREAK_ON:
        case telnet::CONTROL_BREAK_OFF:
          handlers.note(first == telnet::CONTROL_BREAK_ON ? "rfc2217: break on"
                                                          : "rfc2217: break off");
          handlers.brk(first == telnet::CONTROL_BREAK_ON);
          break;
        case telnet::CONTROL_DTR_ON:
        case telnet::CONTROL_DTR_OFF:
          // Stored before the handler runs, so it gets the new DTR together with the current RTS.
          // With looped lines, a resulting notice is queued ahead of the answer to this command.
          dtr_ = first == telnet::CONTROL_DTR_ON;
          handlers.note(dtr_ ? "rfc2217: DTR on" : "rfc2217: DTR off");
          handlers.lines(rts_, dtr_);
          if (loop_lines_) LoopLines();
          break;
        case telnet::CONTROL_RTS_ON:
        case telnet::CONTROL_RTS_OFF:
          rts_ = first == telnet::CONTROL_RTS_ON;
          handlers.note(rts_ ? "rfc2217: RTS on" : "rfc2217: RTS off");
          handlers.lines(rts_, dtr_);
          if (loop_lines_) LoopLines();
          break;
        default:
          handlers.note("rfc2217: control " + std::to_string(first));
          break;
      }
      break;
    case kPurgeData:
      handlers.note("rfc2217: purge " + std::to_string(first));
      break;
    case kSetLinestateMask:
      // The radio never sends a break: no line-state notice ever follows.
      handlers.note("rfc2217: line-state mask " + std::to_string(first));
      break;
    case kSetModemstateMask:
      handlers.note("rfc2217: modem-state mask " + std::to_string(first));
      modem_mask_ = first & telnet::MODEMSTATE_LINES;
      Reply(command, value);
      if (modem_mask_ != 0) {
        // Makes the first notice carry no change bits, since there is no earlier one to compare
        // with. Its answer is already queued, hence the return instead of a second Reply.
        modem_notified_ = modem_state_;
        NotifyModemState();  // the lines as they are now, once
      }
      return;
    default:
      handlers.note("rfc2217: command " + std::to_string(command));
      break;
  }
  Reply(command, value);
}

// Drains the socket until it would block, then flushes the answers queued on the way. The parser's
// place is kept in members, so a command split between two reads is picked up where it stopped.
bool Rfc2217Server::Read(const Handlers& handlers) {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    std::vector<std::uint8_t> data;
    auto hand_over = [&] {
      if (!data.empty()) handlers.data(data.data(), data.size());
      data.clear();
    };
    for (ssize_t i = 0; i < got; ++i) {
      const std::uint8_t byte = buffer[i];
      switch (state_) {
        case State::kData:
          if (byte == kIac) {
            state_ = State::kCommand;
          } else {
            data.push_back(byte);
          }
          break;
        case State::kCommand:
          // The order of these tests matters: 255 is a doubled data byte and must be caught before
          // the range check, which then covers WILL, WONT, DO and DONT (251 to 254). Other
          // commands, such as NOP, are skipped.
          if (byte == kIac) {
            data.push_back(kIac);
            state_ = State::kData;
          } else if (byte >= kWill) {
            verb_ = byte;
            state_ = State::kOption;
          } else if (byte == kSb) {
            sub_.clear();
            state_ = State::kSub;
          } else {
            state_ = State::kData;
          }
          break;
        case State::kOption:
          Negotiate(verb_, byte);
          state_ = State::kData;
          break;
        case State::kSub:
          if (byte == kIac) {
            state_ = State::kSubCommand;
          } else if (sub_.size() < 64) {
            sub_.push_back(byte);
          }
          break;
        case State::kSubCommand:
          if (byte == kIac) {
            if (sub_.size() < 64) sub_.push_back(kIac);
            state_ = State::kSub;
          } else {
            // Data before the command has reached the device before the command acts.
            hand_over();
            if (byte == kSe) {
              Subnegotiation(handlers);
              state_ = State::kData;
            } else {
              state_ = State::kCommand;  // cut short: the byte is a command of its own
              // Reads the same byte again in the kCommand state, so IAC SB ... IAC WILL still
              // negotiates. If it was the first byte of the buffer, i becomes -1 for a moment,
              // which the signed type allows.
              --i;
            }
          }
          break;
      }
    }
    hand_over();
  }
  return Flush();
}

// Data goes behind any replies already queued, so it never lands inside one. 01 FF 02 is queued as
// 01 FF FF 02.
bool Rfc2217Server::Write(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out_.push_back(bytes[i]);
    if (bytes[i] == kIac) out_.push_back(kIac);
  }
  return Flush();
}

// True does not mean that everything was sent: a full socket also gives true and leaves the rest
// in out_, which pending() shows.
bool Rfc2217Server::Flush() {
  while (!out_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t put = send(client_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      // send may take only part of the queue; the rest stays in order for the next round.
      out_.erase(out_.begin(), out_.begin() + put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}
