// The RFC 2217 client against servers scripted here, each run in a fresh child program: a
// server that closes in order and is reached again for the rescue, servers that refuse
// the options or never accept, and a socket that takes a little at a time (partial sends).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/telnet_codes.h"
#include "tests/posix/posix_test_support.h"

namespace {

using namespace telnet;

// 127.0.0.1:`port`.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A listening socket on 127.0.0.1 with a port the kernel picks.
class Listener {
 public:
  // On `port` (0: one the kernel picks), taken again even while connections of an earlier
  // listener on it linger.
  explicit Listener(int backlog = 4, int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = loopback(port);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, backlog);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string address() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The next connection, or -1 after `timeout_ms`.
  int Accept(int timeout_ms = 10000) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void send_bytes(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), 0));
}

// The server's side of the options the client asks for, agreed.
const std::vector<std::uint8_t> kAgreed = {IAC, DO,   OPTION_COM_PORT, IAC, DO, OPTION_BINARY,
                                           IAC, WILL, OPTION_BINARY,   IAC, DO, OPTION_SGA,
                                           IAC, WILL, OPTION_SGA};

// One COM-PORT-OPTION command as the server sends it: its code offset as a server's.
std::vector<std::uint8_t> server_command(std::uint8_t command, std::uint8_t value) {
  return {IAC, SB, OPTION_COM_PORT, static_cast<std::uint8_t>(command + SERVER_REPLY_OFFSET), value,
          IAC, SE};
}

// Reads what the client sends until it closes or `timeout_ms` passes with nothing.
std::vector<std::uint8_t> read_until_closed(int fd, int timeout_ms = 5000) {
  std::vector<std::uint8_t> bytes;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) break;
    std::uint8_t chunk[4096];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

// The client's stream taken apart: its data bytes (0xFF undoubled) and its COM-PORT-OPTION
// commands, each as command byte and first value byte.
struct Decoded {
  std::vector<std::uint8_t> data;
  std::vector<std::pair<int, int>> commands;
};

Decoded decode(const std::vector<std::uint8_t>& bytes) {
  Decoded out;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] != IAC) {
      out.data.push_back(bytes[at]);
      continue;
    }
    if (++at >= bytes.size()) break;
    const std::uint8_t command = bytes[at];
    if (command == IAC) {
      out.data.push_back(IAC);
    } else if (command >= WILL) {
      ++at;  // its option
    } else if (command == SB) {
      std::size_t end = at;
      while (end + 1 < bytes.size() && !(bytes[end] == IAC && bytes[end + 1] == SE)) ++end;
      if (at + 3 < bytes.size() && bytes[at + 1] == OPTION_COM_PORT) {
        out.commands.emplace_back(bytes[at + 2], bytes[at + 3]);
      }
      at = end + 1;
    }
  }
  return out;
}

// Agrees to the options on the client's connection `fd` and takes apart all it sends until
// it closes.
Decoded agree_and_read(int fd) {
  send_bytes(fd, kAgreed);
  return decode(read_until_closed(fd));
}

// Reads what the client has sent so far, then closes the server's sending side: the client
// sees an orderly close (a FIN), not a reset.
void close_in_order(int fd) {
  std::uint8_t drain[4096];
  while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  ASSERT_EQ(0, shutdown(fd, SHUT_WR));
}

// What a rescue sends: RTS on, then DTR on.
const std::vector<std::pair<int, int>> kLinesOn = {{SET_CONTROL, CONTROL_RTS_ON},
                                                   {SET_CONTROL, CONTROL_DTR_ON}};

TEST(Rfc2217ClientTest, AServerThatClosesInOrderIsALostPortAndTheRescueSetsTheLinesOn) {
  Listener server;
  Child child({"network-lost", server.address()});
  const int first = server.Accept();
  ASSERT_GE(first, 0);
  send_bytes(first, kAgreed);
  ASSERT_TRUE(child.wait_for_signal());
  ASSERT_NO_FATAL_FAILURE(close_in_order(first));
  // The rescue: a new connection that sets RTS and then DTR on, and closes.
  const int second = server.Accept();
  ASSERT_GE(second, 0) << "the rescue did not connect";
  const Decoded rescue = agree_and_read(second);
  close(second);
  close(first);
  EXPECT_EQ(kLinesOn, rescue.commands);
  EXPECT_TRUE(rescue.data.empty());
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ("radprog: serial device " + server.address() +
                " lost (Connection reset by peer): ending the run\n",
            result.error);
}

// True when process `pid` has ended and waits to be reaped.
bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  return end != std::string::npos && text.compare(end, 4, ") Z ") == 0;
}

// The server goes away for good while the run holds the port: radprog's new connection is
// refused, and it says that Vpp may still be on. Its guardian, told that the port was lost,
// keeps connecting, and sets RTS and DTR on once the server listens again.
TEST(Rfc2217ClientTest, ARescueThatCannotConnectIsSaidAndTheGuardianGetsThroughLater) {
  auto server = std::make_unique<Listener>();
  const std::string address = server->address();
  const int port = server->port();
  Child child({"network-lost", address});
  const int first = server->Accept();
  ASSERT_GE(first, 0);
  send_bytes(first, kAgreed);
  ASSERT_TRUE(child.wait_for_signal());
  server->Close();  // no one listens: the rescue's connect is refused
  ASSERT_NO_FATAL_FAILURE(close_in_order(first));
  ASSERT_TRUE(child.wait_for_error(" could not be reached again to set RTS and DTR on"));
  // radprog has ended (a zombie, not yet reaped) and its guardian has found no server first.
  for (int waited = 0; waited < 500 && !is_zombie(child.pid()); ++waited) poll(nullptr, 0, 10);
  poll(nullptr, 0, 300);
  Listener back(4, port);
  const int later = back.Accept();
  ASSERT_GE(later, 0) << "the guardian did not connect";
  const Decoded rescue = agree_and_read(later);
  close(later);
  close(first);
  EXPECT_EQ(kLinesOn, rescue.commands);
  const pid_t radprog = child.pid();
  EXPECT_TRUE(child.wait_for_error("(Vpp off)\n"));
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ("radprog: serial device " + address +
                " lost (Connection reset by peer): ending the run\n"
                "radprog: Vpp may still be on: " +
                address +
                " could not be reached again to set RTS and DTR on (Connection refused); check "
                "the server's port, or power-cycle the radio\n"
                "radprog: radprog (process " +
                std::to_string(radprog) + ") lost " + address +
                ": its guardian set RTS and DTR on (Vpp off)\n",
            result.error);
}

TEST(Rfc2217ClientTest, ASignalBeforeTheServerAnswersIsAnAbortRequestOnceTheOpenIsDone) {
  Listener server;
  Child child({"signal-during-open", server.address()});
  const int client = server.Accept();
  ASSERT_GE(client, 0);
  // The client's requests are here, and it waits for the answers: the signal comes first.
  pollfd asked{client, POLLIN, 0};
  ASSERT_EQ(1, poll(&asked, 1, 5000));
  kill(child.pid(), SIGTERM);
  const Decoded stream = agree_and_read(client);
  close(client);
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ("radprog: SIGTERM from process " + std::to_string(getpid()) + ": ending the run\n",
            result.error);
  // The open went on to its end: the lines on, then the purge.
  ASSERT_GE(stream.commands.size(), 8u);
  const std::vector<std::pair<int, int>> last_three(stream.commands.begin() + 5,
                                                    stream.commands.begin() + 8);
  const std::vector<std::pair<int, int>> expected = {
      {SET_CONTROL, CONTROL_DTR_ON}, {SET_CONTROL, CONTROL_RTS_ON}, {PURGE_DATA, PURGE_RECEIVE}};
  EXPECT_EQ(expected, last_three);
}

TEST(Rfc2217ClientTest, TheOpenAsksForNoticesAndTheInputLinesAndBreaksComeFromThem) {
  Listener server;
  Child child({"network-notices", server.address()});
  const int client = server.Accept();
  ASSERT_GE(client, 0);
  send_bytes(client, kAgreed);
  ASSERT_TRUE(child.wait_for_signal());
  // The mask taken, the lines (CTS and DCD on, with their change bits), a break, a line
  // state without one, and a second break.
  std::vector<std::uint8_t> notices;
  for (const auto& command :
       {server_command(SET_LINESTATE_MASK, LINESTATE_BREAK),
        server_command(NOTIFY_MODEMSTATE, MODEMSTATE_CTS | MODEMSTATE_DCD | MODEMSTATE_DELTA_CTS |
                                              MODEMSTATE_DELTA_DCD),
        server_command(NOTIFY_LINESTATE, LINESTATE_BREAK), server_command(NOTIFY_LINESTATE, 0x60),
        server_command(NOTIFY_LINESTATE, LINESTATE_BREAK)}) {
    notices.insert(notices.end(), command.begin(), command.end());
  }
  send_bytes(client, notices);
  const Decoded stream = decode(read_until_closed(client));
  close(client);
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.error;
  // After the line's settings and the purge: the masks for breaks and for all four lines.
  ASSERT_GE(stream.commands.size(), 10u);
  const std::vector<std::pair<int, int>> masks(stream.commands.begin() + 8,
                                               stream.commands.begin() + 10);
  const std::vector<std::pair<int, int>> expected = {{SET_LINESTATE_MASK, LINESTATE_BREAK},
                                                     {SET_MODEMSTATE_MASK, MODEMSTATE_LINES}};
  EXPECT_EQ(expected, masks);
}

struct Refusal {
  const char* name;
  std::vector<std::uint8_t> answer;
  const char* reason;
  bool then_close = false;  // the server closes the connection after its answer
};

class Rfc2217RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(Rfc2217RefusalTest, TheOpenFailsWithTheReason) {
  Listener server;
  Child child({"network-refused", server.address()});
  const int client = server.Accept();
  ASSERT_GE(client, 0);
  if (!GetParam().answer.empty()) send_bytes(client, GetParam().answer);
  if (GetParam().then_close) close(client);
  ChildResult result = child.finish();
  if (!GetParam().then_close) close(client);
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ("radprog: Can not open " + server.address() + ": " + GetParam().reason + "\n",
            result.error);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Rfc2217RefusalTest,
    ::testing::Values(
        Refusal{"ComPortOption",
                {IAC, DONT, OPTION_COM_PORT, IAC, DO, OPTION_BINARY, IAC, WILL, OPTION_BINARY},
                "the server refuses COM-PORT-OPTION"},
        Refusal{"BinaryToTheServer",
                {IAC, DO, OPTION_COM_PORT, IAC, DONT, OPTION_BINARY, IAC, WILL, OPTION_BINARY},
                "the server refuses binary transmission"},
        Refusal{"BinaryFromTheServer",
                {IAC, DO, OPTION_COM_PORT, IAC, DO, OPTION_BINARY, IAC, WONT, OPTION_BINARY},
                "the server refuses binary transmission"},
        Refusal{"ClosedBeforeAnswering", {}, "connection closed during the negotiation", true},
        Refusal{"ClosedHalfway",
                {IAC, DO, OPTION_COM_PORT},
                "connection closed during the negotiation",
                true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(Rfc2217ClientTest, AConnectThatIsNeverAcceptedTimesOut) {
  // A backlog of none, filled by one connection: the kernel drops every further SYN.
  Listener server(/*backlog=*/0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(server.port());
  ASSERT_EQ(0, connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  Child child({"network-refused", server.address()});
  ChildResult result = child.finish(20000);
  close(filler);
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ("radprog: Can not open " + server.address() + ": no connection within 5 s\n",
            result.error);
}

TEST(Rfc2217ClientTest, EveryByteArrivesInOrderThroughASocketThatTakesALittleAtATime) {
  Listener server;
  Child child({"network-stream", server.address()});
  const int client = server.Accept();
  ASSERT_GE(client, 0);
  const Decoded stream = agree_and_read(client);
  close(client);
  ChildResult result = child.finish(30000);
  EXPECT_EQ(0, exit_code(result)) << result.error;
  constexpr int kBytes = 48 * 1024;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < kBytes; ++i) expected.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
  ASSERT_EQ(expected.size(), stream.data.size());
  EXPECT_TRUE(expected == stream.data) << "the data arrived changed or out of order";
}

}  // namespace
