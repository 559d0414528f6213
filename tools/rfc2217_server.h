// The server side of RFC 2217 (Telnet Com Port Control) for radiosim: one TCP client on the
// loopback interface, its data bytes with 0xFF doubled both ways, and its line settings,
// modem lines, breaks and purges handed over in the order they came. Every command is
// answered as the RFC asks; the answers are never needed by radprog.
#ifndef RADPROG_TOOLS_RFC2217_SERVER_H
#define RADPROG_TOOLS_RFC2217_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Rfc2217Server {
 public:
  // What the client asked for, in stream order with its data.
  struct Handlers {
    std::function<void(const std::uint8_t* bytes, std::size_t count)> data;
    std::function<void(std::int32_t rate)> rate;
    std::function<void(bool rts, bool dtr)> lines;  // after each change of either
    std::function<void(bool on)> brk;
    std::function<void(const std::string& text)> note;  // one line per command, for the log
  };

  Rfc2217Server() = default;
  ~Rfc2217Server();
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port the kernel picks). False with errno set.
  bool Listen(std::uint16_t port);
  std::uint16_t port() const { return port_; }

  // Waits for a client, or until `stop_fd` becomes readable (false then, or on an error).
  // The listening socket is closed once the client is there, unless `more` (another client
  // may follow this one).
  bool Accept(int stop_fd, bool more = false);

  // Closes the client's connection and forgets its Telnet state, for the next client. The
  // modem lines stay as the client left them, as a serial port's do.
  void Disconnect();

  // The client's socket, to poll.
  int fd() const { return client_; }

  // Reads what the client sent and hands it to `handlers`. False once the client has
  // closed the connection or it failed.
  bool Read(const Handlers& handlers);

  // Queues `count` data bytes for the client (0xFF doubled) and writes what the socket
  // takes. False when the connection failed.
  bool Write(const std::uint8_t* bytes, std::size_t count);

  // True when queued bytes wait for the socket (poll for POLLOUT); Flush writes them.
  bool pending() const { return !out_.empty(); }
  bool Flush();

  // The modem lines as the client last set them; a serial port opens with both on.
  bool rts() const { return rts_; }
  bool dtr() const { return dtr_; }

  // The input lines the port shows (telnet::MODEMSTATE_CTS, _DSR, _RI, _DCD). The client
  // gets a NOTIFY-MODEMSTATE when it sets its SET-MODEMSTATE-MASK and whenever a line it
  // asked for changes; Flush sends it.
  void SetModemState(std::uint8_t lines);

  // A plug on the port that loops RTS to CTS and DTR to DSR: the input lines follow each
  // SET-CONTROL of RTS and DTR from now on.
  void LoopLines();

 private:
  enum class State { kData, kCommand, kOption, kSub, kSubCommand };

  void Negotiate(std::uint8_t verb, std::uint8_t option);
  void Subnegotiation(const Handlers& handlers);
  void Reply(std::uint8_t command, const std::vector<std::uint8_t>& value);
  void NotifyModemState();

  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  State state_ = State::kData;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;  // the subnegotiation being read, IAC IAC undone
  bool agreed_do_[256] = {};       // DO sent for the client's WILL
  bool agreed_will_[256] = {};     // WILL sent for the client's DO
  std::vector<std::uint8_t> out_;
  bool rts_ = true;
  bool dtr_ = true;
  std::uint8_t modem_state_ = 0;     // the input lines now
  std::uint8_t modem_notified_ = 0;  // as the last notice gave them
  std::uint8_t modem_mask_ = 0;      // 0 until the client asks for notices
  bool loop_lines_ = false;
};

#endif
