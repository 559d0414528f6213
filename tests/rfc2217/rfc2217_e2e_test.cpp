// End-to-end runs of the built radprog on ports of network serial servers: radiosim's own
// RFC 2217 server (which carries the modem lines and breaks to the radio model), a real
// ser2net in front of radiosim on a pseudo-terminal, four radios at once, and servers that
// refuse, vanish, never negotiate or send garbage. Every server listens on a free port of
// the loopback interface that the kernel picked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/telnet_codes.h"
#include "tests/rfc2217/network_e2e.h"
#include "tests/support/console_texts.h"
#include "tests/support/processes.h"
#include "tests/support/ser2net.h"

namespace {

namespace fs = std::filesystem;
using network_e2e::after_the_erase;
using network_e2e::wait_for_text;
using std::chrono::seconds;
using test_support::Child;
using test_support::Clock;
using test_support::kCannotOpen;
using test_support::Pipe;
using test_support::read_bytes;
using test_support::read_text;

// The Telnet codes the proxy below reads and injects.
constexpr std::uint8_t kIac = telnet::IAC;
constexpr std::uint8_t kSb = telnet::SB;
constexpr std::uint8_t kSe = telnet::SE;
constexpr std::uint8_t kWill = telnet::WILL;
constexpr std::uint8_t kDo = telnet::DO;
constexpr std::uint8_t kNop = telnet::NOP;
constexpr std::uint8_t kComPort = telnet::OPTION_COM_PORT;
constexpr std::uint8_t kModemState = telnet::NOTIFY_MODEMSTATE + telnet::SERVER_REPLY_OFFSET;
constexpr std::uint8_t kLineState = telnet::NOTIFY_LINESTATE + telnet::SERVER_REPLY_OFFSET;

// One clock tick of radprog, in seconds.
constexpr double kTick = static_cast<double>(CLOCK_TICK_NUMERATOR) / CLOCK_TICK_DENOMINATOR;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads `fd` into `text` until its writer closes it, or `until` is found, or `limit` passes.
// True unless the limit passed.
bool read_from(int fd, std::string* text, Clock::duration limit, const std::string& until = "") {
  return test_support::read_until(fd, text, limit, [&](const std::string& t) {
    return !until.empty() && t.find(until) != std::string::npos;
  });
}

// A listening TCP socket on 127.0.0.1 at a free port; the kernel completes connections to it
// whether or not anybody accepts them.
class Listener {
 public:
  // On 127.0.0.1, or with `ipv6` on ::1.
  explicit Listener(bool ipv6 = false) : ipv6_(ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (ipv6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *address;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (bind(fd_, address, length) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, address, &length) == 0) {
      port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string setting() const {
    return std::string(ipv6_ ? "rfc2217://[::1]:" : "rfc2217://127.0.0.1:") + std::to_string(port_);
  }

 private:
  bool ipv6_;
  int fd_ = -1;
  int port_ = 0;
};

// ---- One radio: a radiosim and the radprog that flashes it, in a scratch folder ----

struct Radio {
  fs::path dir;
  Child radiosim;
  Child radprog;
  Pipe output;
  std::string line;  // the RADPROG_COM1 setting
  std::string console;
  std::string log;

  // Starts radiosim (unpaced, logging with times) with `args`; on its own RFC 2217 server
  // unless `args` says otherwise. Waits for its first line: the setting for radprog.
  void StartRadiosim(std::vector<std::string> args, bool rfc2217 = true) {
    std::vector<std::string> argv = network_e2e::radiosim_argv(dir);
    argv.insert(argv.end(), {"--eeprom-out", (dir / "eeprom.bin").string()});
    if (rfc2217) argv.insert(argv.end(), {"--rfc2217", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    line = test_support::start_radiosim(&radiosim, argv, (dir / "radiosim.err").string(),
                                        {"RADPROG_ACCESS_CODE"});
    ASSERT_NE(line, "") << "radiosim printed no line: " << read_text(dir / "radiosim.err");
  }

  void StartRadprog(const std::string& setting, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {RADPROG_PATH, RADPROG_SAMPLE_HEX};
    argv.insert(argv.end(), args.begin(), args.end());
    radprog.start(
        argv, -1, output.write_end(), (dir / "radprog.err").string(),
        // These runs keep no copy of the personality (and write no note about one).
        {"RADPROG_COM1=" + setting, "RADPROG_ACCESS_CODE", "RADPROG_PERSONALITY_DIR=off"});
    output.close_write();
  }

  // Reads radprog's output until `what` shows; false when 60 s pass first.
  bool WaitForConsole(const std::string& what) {
    return read_from(output.read_end(), &console, seconds(60), what);
  }

  // Reads radprog's output to its end; its exit code, or -1.
  int FinishRadprog(Clock::duration limit = seconds(100)) {
    return network_e2e::finish_radprog(&radprog, output.read_end(), &console, limit);
  }

  void ExpectRadiosimEnds() {
    const int status = radiosim.wait(seconds(10));
    ASSERT_NE(status, -1) << "radiosim did not end after radprog closed the line";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    log = read_text(dir / "radio.log");
  }

  std::string errors() const { return read_text(dir / "radprog.err"); }
  std::vector<std::uint8_t> flash() const { return read_bytes(dir / "flash.bin"); }
};

class Rfc2217EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/radprog-rfc2217-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_NO_FATAL_FAILURE(network_e2e::read_sample_image(&image_));
  }

  void TearDown() override {
    for (auto& radio : radios_) {
      radio->radprog.stop();
      radio->radiosim.stop();
      if (HasFailure()) {
        std::fprintf(stderr, "%s: radprog's console:\n%s\nradprog's errors:\n%s\nradio log:\n%s\n",
                     radio->dir.c_str(), radio->console.c_str(), radio->errors().c_str(),
                     read_text(radio->dir / "radio.log").c_str());
      }
    }
    radios_.clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Radio& NewRadio() {
    radios_.push_back(std::make_unique<Radio>());
    Radio& radio = *radios_.back();
    radio.dir = dir_ / ("radio" + std::to_string(radios_.size()));
    fs::create_directories(radio.dir);
    return radio;
  }

  fs::path dir_;
  std::vector<std::uint8_t> image_;
  std::vector<std::unique_ptr<Radio>> radios_;
};

// The radio log's lines from `from` on that contain `what`, with their times.
struct Event {
  double time;
  std::string text;
};

std::vector<Event> events_of(const std::string& log) {
  std::vector<Event> events;
  for (const std::string& line : lines_of(log)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    events.push_back({std::stod(line.substr(0, space)), line.substr(space + 1)});
  }
  return events;
}

// The events among `events` that are one of `kinds`, in their order.
std::vector<Event> only(const std::vector<Event>& events, const std::vector<std::string>& kinds) {
  std::vector<Event> kept;
  for (const Event& event : events) {
    for (const std::string& kind : kinds) {
      if (event.text == kind) kept.push_back(event);
    }
  }
  return kept;
}

std::string texts(const std::vector<Event>& events) {
  std::string all;
  for (const Event& event : events) all += event.text + "; ";
  return all;
}

TEST_F(Rfc2217EndToEnd, FlashingWithARestoreDrivesVppAndTheBreakOverTheConnection) {
  // A radio that answers only after a break, whose EEPROM the flashing corrupts: the break,
  // the Vpp switching and the restore all travel over RFC 2217 to the model.
  Radio& radio = NewRadio();
  ASSERT_NO_FATAL_FAILURE(radio.StartRadiosim({"--wake-after-break", "--corrupt", "10"}));
  radio.StartRadprog(radio.line);
  EXPECT_EQ(radio.FinishRadprog(), 0);
  EXPECT_NE(radio.console.find("Radio programmed.\n"), std::string::npos);
  EXPECT_NE(radio.console.find("The eeprom has been restored\nClosing down port COM1\n"),
            std::string::npos);
  EXPECT_EQ(test_support::notes_before_result(radio.errors()), "");
  ASSERT_NO_FATAL_FAILURE(radio.ExpectRadiosimEnds());
  EXPECT_TRUE(radio.flash() == image_) << "the radio's flash differs from the file";

  const std::vector<Event> events = events_of(radio.log);
  const std::vector<Event> lines =
      only(events, {"rfc2217: DTR on", "rfc2217: DTR off", "rfc2217: RTS on", "rfc2217: RTS off",
                    "vpp on", "vpp off", "firmware: G9"});
  // The open sets DTR, then RTS; the flashing switches Vpp on with RTS off, then DTR off, and
  // off with RTS on, then DTR on; the shutdown sets RTS, then DTR on before "G9".
  EXPECT_EQ(texts(lines),
            "rfc2217: DTR on; rfc2217: RTS on; rfc2217: RTS off; rfc2217: DTR off; vpp on; "
            "rfc2217: RTS on; vpp off; rfc2217: DTR on; rfc2217: RTS on; rfc2217: DTR on; "
            "firmware: G9; ");
  if (lines.size() >= 7) {
    // Vpp stays on through the watchdog wait (12 x 9 ticks) before the loader is woken.
    const std::vector<Event> loader = only(events, {"loader: access code accepted"});
    ASSERT_EQ(loader.size(), 1u);
    EXPECT_GE(loader[0].time - lines[4].time, 107 * kTick);
    EXPECT_LT(lines[4].time, loader[0].time);
    EXPECT_GT(lines[6].time, loader[0].time);
  }
  // Two wake-ups, each with a break of 25 ticks (timed in whole ticks: 24 to 25) that the
  // firmware sees, and the restore after the second.
  const std::vector<Event> breaks =
      only(events, {"rfc2217: break on", "firmware: break", "rfc2217: break off"});
  ASSERT_EQ(texts(breaks),
            "rfc2217: break on; firmware: break; rfc2217: break off; "
            "rfc2217: break on; firmware: break; rfc2217: break off; ");
  for (std::size_t at = 0; at < breaks.size(); at += 3) {
    const double length = (breaks[at + 2].time - breaks[at].time) / kTick;
    EXPECT_GE(length, 23.9);
    EXPECT_LE(length, 25.5);
  }
  const std::vector<Event> restore = only(events, {"firmware: restore started", "vpp off"});
  EXPECT_EQ(texts(restore), "vpp off; firmware: restore started; ");
}

TEST_F(Rfc2217EndToEnd, TheOpenSetsTheLineAsALocalOpenWould) {
  // The rate the divisor rule gives (115200 / (115200 / rate)), 8N1, no flow control, DTR
  // then RTS on, then a purge of what the server received before the open.
  const struct {
    const char* argument;
    const char* rate;
  } cases[] = {{nullptr, "9600"}, {"/50000", "57600"}, {"/28800", "28800"}};
  for (const auto& c : cases) {
    Radio& radio = NewRadio();
    ASSERT_NO_FATAL_FAILURE(radio.StartRadiosim({}));
    std::vector<std::string> args;
    if (c.argument != nullptr) args.push_back(c.argument);
    radio.StartRadprog(radio.line, args);
    // The signal comes once the open is over (the first wake-up): one that comes while the
    // open's last command is still on its way ends radprog before its handlers are there.
    ASSERT_TRUE(wait_for_text(radio.dir / "radio.log", "firmware: U", seconds(20)));
    kill(radio.radprog.pid(), SIGTERM);
    EXPECT_EQ(radio.FinishRadprog(seconds(30)), 0);
    ASSERT_NO_FATAL_FAILURE(radio.ExpectRadiosimEnds());
    std::vector<Event> commands;
    for (const Event& event : events_of(radio.log)) {
      if (event.text.rfind("rfc2217: ", 0) == 0 && commands.size() < 8) commands.push_back(event);
    }
    EXPECT_EQ(texts(commands), std::string("rfc2217: rate ") + c.rate +
                                   "; rfc2217: data size 8; rfc2217: parity 1; "
                                   "rfc2217: stop size 1; rfc2217: control 1; rfc2217: DTR on; "
                                   "rfc2217: RTS on; rfc2217: purge 1; ");
  }
}

TEST_F(Rfc2217EndToEnd, FourRadiosAtOnce) {
  // One radprog per server port, each with its own setting, no keys and its own log.
  for (int i = 0; i < 4; ++i) {
    Radio& radio = NewRadio();
    ASSERT_NO_FATAL_FAILURE(radio.StartRadiosim({}));
  }
  // One of them by name: "localhost" may resolve to ::1 first, where nothing listens, and
  // then to 127.0.0.1.
  radios_[3]->line.replace(radios_[3]->line.find("127.0.0.1"), 9, "localhost");
  for (auto& radio : radios_) radio->StartRadprog(radio->line);
  for (auto& radio : radios_) {
    EXPECT_EQ(radio->FinishRadprog(), 0) << radio->dir;
    EXPECT_NE(radio->console.find("The eeprom was not corrupted\nClosing down port COM1\n"),
              std::string::npos)
        << radio->dir;
    ASSERT_NO_FATAL_FAILURE(radio->ExpectRadiosimEnds());
    EXPECT_TRUE(radio->flash() == image_) << radio->dir << ": the flash differs from the file";
  }
}

TEST_F(Rfc2217EndToEnd, WholeRunThroughSer2net) {
  const std::string ser2net = test_support::find_ser2net();
  ASSERT_NE(ser2net, "")
      << "ser2net is not installed (Debian package ser2net; .ci/run installs it)";
  Radio& radio = NewRadio();
  ASSERT_NO_FATAL_FAILURE(radio.StartRadiosim({}, /*rfc2217=*/false));
  const int port = test_support::free_tcp_port();
  ASSERT_GT(port, 0);
  const fs::path config = dir_ / "ser2net.yaml";
  {
    std::ofstream out(config);
    out << "connection: &radio\n"
        << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
        << "  connector: serialdev," << radio.line << ",9600n81,local\n"
        << "  options:\n"
        << "    chardelay: false\n";  // each reply byte on at once, as docs/rfc2217.md says
  }
  Child server;
  // Ready once it listens. (A probe connection would open and close the device, and that
  // close would end radiosim's one session.)
  ASSERT_TRUE(test_support::start_ser2net(&server, ser2net, config.string(),
                                          (dir_ / "ser2net.pid").string(),
                                          (dir_ / "ser2net.err").string(), port))
      << "ser2net did not listen: " << read_text(dir_ / "ser2net.err");

  radio.StartRadprog("rfc2217://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(radio.FinishRadprog(), 0);
  EXPECT_NE(radio.console.find("Radio programmed.\n"), std::string::npos);
  EXPECT_NE(radio.console.find("The eeprom was not corrupted\nClosing down port COM1\n"),
            std::string::npos);
  EXPECT_EQ(test_support::notes_before_result(radio.errors()), "");
  // ser2net closes the device when radprog disconnects: that ends radiosim's session.
  ASSERT_NO_FATAL_FAILURE(radio.ExpectRadiosimEnds());
  EXPECT_TRUE(radio.flash() == image_) << "the radio's flash differs from the file";
  EXPECT_NE(radio.log.find("radiosim: line in use at 9600 bit/s"), std::string::npos);
  server.stop();
}

// ---- Faults ----

struct Refusal {
  std::string setting;
  std::string reason;  // the line radprog adds
};

TEST_F(Rfc2217EndToEnd, AnUnusableServerIsReportedAndTheOpenFails) {
  Listener closed;  // a port nobody listens on any more
  const std::string refused = closed.setting();
  closed.Close();
  Listener silent;  // connects, and never says a word
  Listener silent_ipv6(/*ipv6=*/true);
  const Refusal cases[] = {
      {refused, "Can not open " + refused + ": Connection refused\n"},
      {"rfc2217://no..such.host:2217",
       "Can not open rfc2217://no..such.host:2217: Name or service not known\n"},
      {"rfc2217://::1:2217",
       "Can not open rfc2217://::1:2217: not an address of the form rfc2217://HOST:PORT\n"},
      {"rfc2217://[::1]:99999",
       "Can not open rfc2217://[::1]:99999: not an address of the form rfc2217://HOST:PORT\n"},
      {"rfc2217://user@localhost:2217",
       "Can not open rfc2217://user@localhost:2217: not an address of the form "
       "rfc2217://HOST:PORT\n"},
      {silent.setting(),
       "Can not open " + silent.setting() + ": no RFC 2217 negotiation within 3 s\n"},
      {silent_ipv6.setting(),
       "Can not open " + silent_ipv6.setting() + ": no RFC 2217 negotiation within 3 s\n"},
  };
  for (const Refusal& c : cases) {
    Radio& radio = NewRadio();
    const auto start = Clock::now();
    radio.StartRadprog(c.setting);
    EXPECT_EQ(radio.FinishRadprog(seconds(20)), 1) << c.setting;
    EXPECT_LT(Clock::now() - start, seconds(8)) << c.setting;
    // The reason goes to standard error or before the console's last line.
    const std::string all = radio.console + radio.errors();
    EXPECT_NE(all.find(c.reason), std::string::npos) << all;
    EXPECT_EQ(radio.console.substr(radio.console.size() - kCannotOpen.size()), kCannotOpen)
        << radio.console;
  }
}

TEST_F(Rfc2217EndToEnd, AConnectionLostDuringTheFlashingIsAVanishedDevice) {
  Radio& radio = NewRadio();
  ASSERT_NO_FATAL_FAILURE(radio.StartRadiosim({"--slow-erase", "30"}));
  radio.StartRadprog(radio.line);
  ASSERT_TRUE(radio.WaitForConsole("Erasing flash part...\n"));
  kill(radio.radiosim.pid(), SIGKILL);  // the server vanishes: the kernel closes its socket
  const auto killed = Clock::now();
  EXPECT_EQ(radio.FinishRadprog(seconds(20)), 0);
  EXPECT_LT(Clock::now() - killed, seconds(5)) << "radprog did not notice the lost connection";
  const std::string lost =
      "radprog: serial device " + radio.line + " lost (Connection reset by peer): ending the run\n";
  EXPECT_NE((radio.console + radio.errors()).find(lost), std::string::npos) << radio.console;
  EXPECT_NE(radio.console.find("Beware, the personality was not restored\n"), std::string::npos);
  EXPECT_NE(radio.console.find("Closing down port COM1\n"), std::string::npos);
}

TEST_F(Rfc2217EndToEnd, ASecondSignalDuringTheEraseSetsRtsAndDtrOnOverTheConnection) {
  Radio& radio = NewRadio();
  ASSERT_NO_FATAL_FAILURE(radio.StartRadiosim({"--slow-erase", "30"}));
  radio.StartRadprog(radio.line);
  ASSERT_TRUE(radio.WaitForConsole("Erasing flash part...\n"));
  ASSERT_TRUE(wait_for_text(radio.dir / "radio.log", "loader: erase", seconds(20)));
  // Two signals at once (both pending while radprog is stopped): the second ends it before
  // its own shutdown could run, so only the exit's commands can set the lines on.
  kill(radio.radprog.pid(), SIGSTOP);
  kill(radio.radprog.pid(), SIGTERM);
  kill(radio.radprog.pid(), SIGINT);
  kill(radio.radprog.pid(), SIGCONT);
  const int code = radio.FinishRadprog(seconds(20));
  EXPECT_TRUE(code == 128 + SIGINT || code == 128 + SIGTERM) << code;
  ASSERT_NO_FATAL_FAILURE(radio.ExpectRadiosimEnds());
  EXPECT_EQ(
      after_the_erase(radio.log, {"rfc2217: RTS on", "rfc2217: DTR on", "vpp off", "firmware: G9"}),
      "rfc2217: RTS on; vpp off; rfc2217: DTR on; ");
}

TEST_F(Rfc2217EndToEnd, AfterASigkillTheGuardianConnectsAgainAndSetsRtsAndDtrOn) {
  Radio& radio = NewRadio();
  ASSERT_NO_FATAL_FAILURE(radio.StartRadiosim({"--slow-erase", "30", "--connections", "2"}));
  radio.StartRadprog(radio.line);
  ASSERT_TRUE(radio.WaitForConsole("Erasing flash part...\n"));
  ASSERT_TRUE(wait_for_text(radio.dir / "radio.log", "loader: erase", seconds(20)));
  const pid_t radprog = radio.radprog.pid();
  const std::vector<pid_t> guardians = test_support::children_named(radprog, "radprog-guard");
  ASSERT_EQ(guardians.size(), 1u);
  ASSERT_EQ(kill(radprog, SIGKILL), 0);
  const int status = radio.radprog.wait(seconds(5));
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // radiosim ends once the second connection, the guardian's, has closed.
  ASSERT_NO_FATAL_FAILURE(radio.ExpectRadiosimEnds());
  EXPECT_TRUE(test_support::process_ends(guardians[0], seconds(5)));
  EXPECT_EQ(after_the_erase(radio.log, {"radiosim: connection 2", "rfc2217: RTS on",
                                        "rfc2217: DTR on", "vpp off"}),
            "radiosim: connection 2; rfc2217: RTS on; vpp off; rfc2217: DTR on; ");
  EXPECT_EQ(radio.errors(), "radprog: radprog (process " + std::to_string(radprog) +
                                ") ended without closing " + radio.line +
                                ": its guardian set RTS and DTR on (Vpp off)\n");
}

// A proxy between radprog and radiosim's server that adds garbage to what the server sends:
// notifications, a subnegotiation cut short by the next command, unknown options asked for,
// stray commands; and it writes a doubled 0xFF in two pieces, so that a read can end after
// the IAC. Telnet units of the server's stream are kept whole; the garbage goes between them.
class GarbageProxy {
 public:
  explicit GarbageProxy(int server_port) : server_port_(server_port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~GarbageProxy() {
    stop_ = true;
    thread_.join();
  }
  std::string setting() const { return listener_.setting(); }
  int injected() const { return injected_; }
  int splits() const { return splits_; }

 private:
  void Run() {
    pollfd accept_wait = {listener_.fd(), POLLIN, 0};
    while (!stop_ && poll(&accept_wait, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int client = accept(listener_.fd(), nullptr, nullptr);
    const int server = test_support::connect_loopback(server_port_);
    if (client < 0 || server < 0) return;
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      std::uint8_t buffer[4096];
      if (fds[0].revents) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        if (write(server, buffer, static_cast<std::size_t>(n)) != n) break;
      }
      if (fds[1].revents) {
        const ssize_t n = read(server, buffer, sizeof buffer);
        if (n <= 0) break;
        if (!Forward(client, buffer, static_cast<std::size_t>(n))) break;
      }
    }
    close(client);
    close(server);
  }

  static bool Put(int fd, const std::vector<std::uint8_t>& bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  bool Forward(int client, const std::uint8_t* bytes, std::size_t count) {
    static const std::vector<std::vector<std::uint8_t>> kGarbage = {
        {kIac, kSb, kComPort, kModemState, 0x30, kIac, kSe},  // NOTIFY-MODEMSTATE
        {kIac, kSb, kComPort, kLineState, kIac, kNop},        // NOTIFY-LINESTATE cut short by a NOP
        {kIac, kDo, 24},                                      // DO TERMINAL-TYPE
        {kIac, kWill, 1},                                     // WILL ECHO
        {kIac, kSb, 99, kIac, kIac, 7, kIac, kSe},            // an unknown option's subnegotiation
        {kIac, kNop},                                         // NOP
    };
    for (std::size_t at = 0; at < count; ++at) {
      // Whole Telnet units of the server's stream pass in one piece.
      std::vector<std::uint8_t> unit;
      for (; at < count; ++at) {
        unit.push_back(bytes[at]);
        if (state_ == 0) {
          if (bytes[at] != kIac) break;
          state_ = 1;
        } else if (state_ == 1) {
          state_ = bytes[at] == kSb ? 3 : bytes[at] >= kWill && bytes[at] != kIac ? 2 : 0;
          if (state_ == 0) break;
        } else if (state_ == 2) {
          state_ = 0;
          break;
        } else if (state_ == 3) {
          if (bytes[at] == kIac) state_ = 4;
        } else {
          state_ = bytes[at] == kSe ? 0 : 3;
          if (state_ == 0) break;
        }
      }
      if (unit.size() == 2 && unit[0] == kIac && unit[1] == kIac && ++pairs_ % 32 == 0) {
        // A doubled 0xFF: the IAC alone ends one write, the second follows a moment later
        // (not every time, or the proxy would make a slow line of it).
        if (!Put(client, {kIac})) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++splits_;
        if (!Put(client, {kIac})) return false;
      } else if (!Put(client, unit)) {
        return false;
      }
      if (state_ == 0 && ++units_ % 7 == 0) {
        if (!Put(client, kGarbage[static_cast<std::size_t>(injected_) % kGarbage.size()])) {
          return false;
        }
        ++injected_;
      }
    }
    return true;
  }

  Listener listener_;
  const int server_port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int state_ = 0;  // 0 data, 1 after IAC, 2 option byte due, 3 in SB, 4 IAC in SB
  long units_ = 0;
  long pairs_ = 0;
  std::atomic<int> splits_{0};
  std::atomic<int> injected_{0};
};

TEST_F(Rfc2217EndToEnd, GarbageFromTheServerNeitherStallsNorCorruptsTheRun) {
  // An EEPROM full of 0xFF bytes makes every personality transfer carry doubled IACs.
  Radio& radio = NewRadio();
  std::string eeprom(6144, '\xFF');
  for (std::size_t i = 0; i < eeprom.size(); i += 3) eeprom[i] = static_cast<char>(i & 0x7F);
  {
    std::ofstream out(radio.dir / "eeprom-in.bin", std::ios::binary);
    out << eeprom;
  }
  ASSERT_NO_FATAL_FAILURE(
      radio.StartRadiosim({"--eeprom", (radio.dir / "eeprom-in.bin").string()}));
  const int server_port = std::stoi(radio.line.substr(radio.line.rfind(':') + 1));
  GarbageProxy proxy(server_port);
  radio.StartRadprog(proxy.setting());
  EXPECT_EQ(radio.FinishRadprog(), 0);
  EXPECT_NE(radio.console.find("Current personality information has been saved\n"),
            std::string::npos);
  EXPECT_NE(radio.console.find("The eeprom was not corrupted\nClosing down port COM1\n"),
            std::string::npos);
  EXPECT_EQ(test_support::notes_before_result(radio.errors()), "");
  ASSERT_NO_FATAL_FAILURE(radio.ExpectRadiosimEnds());
  EXPECT_TRUE(radio.flash() == image_) << "the radio's flash differs from the file";
  EXPECT_TRUE(read_bytes(radio.dir / "eeprom.bin") ==
              std::vector<std::uint8_t>(eeprom.begin(), eeprom.end()));
  EXPECT_GT(proxy.injected(), 100);
  EXPECT_GT(proxy.splits(), 100);
}

}  // namespace
