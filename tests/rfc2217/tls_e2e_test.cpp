// End-to-end runs of the built radprog on rfc2217s:// ports: Debian's ser2net with a TLS
// accepter that asks for a client certificate, in front of radiosim on a pseudo-terminal.
// ser2net runs with the line logger preloaded, which turns its RTS and DTR requests on the
// pseudo-terminal into line events for the radio model, so that the model switches Vpp as a
// radio on a real port would. And a TLS proxy of the test's own in front of radiosim's RFC
// 2217 server, which can cut the connection and cuts the server's stream into records of
// a few bytes. The certificates are made by each test with openssl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using std::chrono::seconds;
using test_support::Child;
using test_support::Clock;
using test_support::connect_loopback;
using test_support::kCannotOpen;
using test_support::Pipe;
using test_support::read_text;

// A TLS server on a free loopback port that asks for a client certificate signed by the
// bench's CA and passes each connection on, as plain bytes, to the RFC 2217 server at
// `server_port`. What that server sends goes back in TLS records of the sizes
// `record_sizes` gives, in turn, so that records end inside Telnet commands. Cut() ends the
// connection being served, as a lost network would.
class TlsProxy {
 public:
  TlsProxy(const fs::path& dir, int server_port, std::vector<std::size_t> record_sizes)
      : server_port_(server_port), record_sizes_(std::move(record_sizes)) {
    context_ = SSL_CTX_new(TLS_server_method());
    ok_ = context_ != nullptr &&
          SSL_CTX_use_certificate_chain_file(context_, (dir / "server.crt").c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(context_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM) ==
              1 &&
          SSL_CTX_load_verify_locations(context_, (dir / "bench-ca.crt").c_str(), nullptr) == 1;
    if (context_ != nullptr) {
      SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = test_support::loopback_address(0);
    socklen_t length = sizeof address;
    ok_ = ok_ && bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          listen(listener_, 4) == 0 &&
          getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsProxy() {
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }
  bool ok() const { return ok_; }
  std::string setting() const { return "rfc2217s://localhost:" + std::to_string(port_); }
  void Cut() { cut_ = true; }
  int connections() const { return connections_; }  // those whose client certificate verified

 private:
  void Run() {
    while (!stop_) {
      pollfd wait = {listener_, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) Serve(client);
    }
  }

  void Serve(int client) {
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, client);
    const int server = SSL_accept(ssl) == 1 ? connect_loopback(server_port_) : -1;
    if (server >= 0) ++connections_;
    std::size_t turn = 0;
    std::uint8_t bytes[4096];
    while (server >= 0 && !stop_ && !cut_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && poll(fds, 2, 20) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int got = SSL_read(ssl, bytes, sizeof bytes);
        if (got <= 0 || !test_support::write_all(server, bytes, static_cast<std::size_t>(got))) {
          break;
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = recv(server, bytes, sizeof bytes, 0);
        if (got <= 0) break;
        bool sent = true;
        for (ssize_t at = 0; sent && at < got;) {
          std::size_t size = record_sizes_[turn++ % record_sizes_.size()];
          if (size > static_cast<std::size_t>(got - at)) size = static_cast<std::size_t>(got - at);
          sent = SSL_write(ssl, bytes + at, static_cast<int>(size)) > 0;
          at += static_cast<ssize_t>(size);
        }
        if (!sent) break;
      }
    }
    cut_ = false;
    SSL_free(ssl);
    if (server >= 0) close(server);
    close(client);
  }

  int server_port_;
  std::vector<std::size_t> record_sizes_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The certificates: a CA and the server's, the client's and their faulty kin, made with the
// commands docs/rfc2217.md gives. "rogue" is a CA nobody trusts.
const char kMakeCertificates[] = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; chmod 600 "$1.key"; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 2 -subj "/CN=$1" 2>/dev/null; }
# sign NAME CA SUBJECT DAYS [EXTENSIONS]
sign() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
  printf '%s\n' "${5:-basicConstraints=CA:FALSE}" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -out "$1.crt" \
    -days "$4" -extfile "$1.ext" 2>/dev/null
}
ca bench-ca
ca rogue
sign server bench-ca /CN=localhost 2 "subjectAltName=DNS:localhost,IP:127.0.0.1"
sign expired bench-ca /CN=localhost -1 "subjectAltName=DNS:localhost,IP:127.0.0.1"
sign elsewhere bench-ca /CN=elsewhere.example 2 "subjectAltName=DNS:elsewhere.example"
sign client bench-ca /CN=radprog 2 "extendedKeyUsage=clientAuth"
sign stranger rogue /CN=radprog 2 "extendedKeyUsage=clientAuth"
mkdir -p auth/radprog/allowed_certs
cp bench-ca.crt auth/radprog/allowed_certs/
openssl rehash auth/radprog/allowed_certs
)";

// One radio behind one ser2net with a TLS accepter, in a scratch folder.
class TlsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ser2net_path_ = test_support::find_ser2net();
    ASSERT_NE(ser2net_path_, "")
        << "ser2net is not installed (Debian package ser2net; .ci/run installs it)";
    char pattern[] = "/tmp/radprog-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_NO_FATAL_FAILURE(network_e2e::read_sample_image(&image_));
    const std::string script = (dir_ / "make.sh").string();
    std::ofstream(script) << kMakeCertificates;
    const std::string command = "cd '" + dir_.string() + "' && sh make.sh";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make the certificates";
  }

  void TearDown() override {
    proxy_.reset();
    ser2net_.stop();
    radiosim_.stop();
    if (HasFailure()) {
      std::fprintf(stderr,
                   "radprog's console:\n%s\nradprog's errors:\n%s\nradio log:\n%s\n"
                   "ser2net:\n%s\n",
                   console_.c_str(), read_text(dir_ / "radprog.err").c_str(),
                   read_text(dir_ / "radio.log").c_str(), read_text(dir_ / "ser2net.err").c_str());
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // radiosim on a pseudo-terminal, its line events from ser2net's requests, and ser2net
  // serving it on a TLS accepter with `server` (a certificate's name) and client
  // authentication. `extra` goes into the connection's options.
  void StartBench(const std::string& server, const std::vector<std::string>& radiosim_args = {}) {
    const std::string events = (dir_ / "lines.sock").string();
    std::vector<std::string> argv = network_e2e::radiosim_argv(dir_);
    argv.insert(argv.end(), {"--line-events", events});
    argv.insert(argv.end(), radiosim_args.begin(), radiosim_args.end());
    const std::string line = test_support::start_radiosim(
        &radiosim_, argv, (dir_ / "radiosim.err").string(), {"RADPROG_ACCESS_CODE"});
    ASSERT_NE(line, "") << read_text(dir_ / "radiosim.err");
    port_ = test_support::free_tcp_port();
    ASSERT_GT(port_, 0);
    const fs::path config = dir_ / "ser2net.yaml";
    const std::string d = dir_.string();
    std::ofstream(config) << "connection: &radio\n"
                          << "  accepter: telnet(rfc2217),ssl(key=" << d << "/" << server
                          << ".key,cert=" << d << "/" << server << ".crt,clientauth),tcp,127.0.0.1,"
                          << port_ << "\n"
                          << "  connector: serialdev," << line << ",9600n81,local\n"
                          << "  options:\n"
                          << "    kickolduser: false\n"
                          << "    authdir: " << d << "/auth\n";
    ASSERT_TRUE(test_support::start_ser2net(
        &ser2net_, ser2net_path_, config.string(), (dir_ / "ser2net.pid").string(),
        (dir_ / "ser2net.err").string(), port_, {"-d"},
        {std::string("LD_PRELOAD=") + LINE_LOG_PATH, "RADPROG_VM_LINES=" + line + "=" + events}))
        << "ser2net did not listen: " << read_text(dir_ / "ser2net.err");
  }

  // radiosim's own RFC 2217 server (modem lines and breaks reach the model), with `args`;
  // returns its port.
  int StartServingRadiosim(std::vector<std::string> args) {
    std::vector<std::string> argv = network_e2e::radiosim_argv(dir_);
    argv.insert(argv.end(), {"--rfc2217", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string line = test_support::start_radiosim(
        &radiosim_, argv, (dir_ / "radiosim.err").string(), {"RADPROG_ACCESS_CODE"});
    const std::size_t colon = line.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(line.substr(colon + 1));
  }

  // radiosim's own server with `args` behind the test's TLS proxy (its records of
  // `record_sizes`), and radprog started on the proxy's port.
  void StartThroughProxy(const std::vector<std::string>& args,
                         std::vector<std::size_t> record_sizes) {
    const int server = StartServingRadiosim(args);
    ASSERT_GT(server, 0) << read_text(dir_ / "radiosim.err");
    proxy_ = std::make_unique<TlsProxy>(dir_, server, std::move(record_sizes));
    ASSERT_TRUE(proxy_->ok());
    address_ = proxy_->setting();
    StartRadprog(Settings());
  }

  // Reads radprog's console until the erase has begun, and radiosim's log until the loader
  // has taken the erase command.
  void WaitForTheErase() {
    ASSERT_TRUE(WaitForConsole("Erasing flash part...\n"));
    ASSERT_TRUE(WaitForLog("loader: erase", seconds(20)));
  }

  // The radio log's events from the erase on that are one of `kinds`, in their order.
  std::string AfterTheErase(const std::vector<std::string>& kinds) const {
    return network_e2e::after_the_erase(radio_log(), kinds);
  }

  bool WaitForLog(const std::string& what, Clock::duration limit) const {
    return network_e2e::wait_for_text(dir_ / "radio.log", what, limit);
  }

  // Reads radprog's console until `what` shows.
  bool WaitForConsole(const std::string& what) {
    return test_support::read_until(
        output_->read_end(), &console_, seconds(60),
        [&](const std::string& t) { return t.find(what) != std::string::npos; });
  }

  // The settings for a run with the bench's CA and the client's certificate, `changes`
  // (NAME=VALUE, or NAME to remove) after them.
  std::vector<std::string> Settings(const std::vector<std::string>& changes = {}) const {
    const std::string d = dir_.string();
    std::vector<std::string> settings = {
        "RADPROG_COM1=" +
            (address_.empty() ? "rfc2217s://localhost:" + std::to_string(port_) : address_),
        "RADPROG_TLS_CA=" + d + "/bench-ca.crt",
        "RADPROG_TLS_CERT=" + d + "/client.crt",
        "RADPROG_TLS_KEY=" + d + "/client.key",
        "RADPROG_ACCESS_CODE",
        "RADPROG_PERSONALITY_DIR=off"};
    settings.insert(settings.end(), changes.begin(), changes.end());
    return settings;
  }

  void StartRadprog(const std::vector<std::string>& settings) {
    output_ = std::make_unique<Pipe>();
    radprog_.start({RADPROG_PATH, RADPROG_SAMPLE_HEX}, -1, output_->write_end(),
                   (dir_ / "radprog.err").string(), settings);
    output_->close_write();
  }

  // Reads radprog's console to its end; its exit code, or -1.
  int FinishRadprog(Clock::duration limit = seconds(100)) {
    return network_e2e::finish_radprog(&radprog_, output_->read_end(), &console_, limit);
  }

  std::string errors() const { return read_text(dir_ / "radprog.err"); }
  std::string radio_log() const { return read_text(dir_ / "radio.log"); }

  // The radio log's line and Vpp events, without their times.
  std::string line_events() const {
    std::istringstream in(radio_log());
    std::string events;
    for (std::string line; std::getline(in, line);) {
      const std::size_t space = line.find(' ');
      const std::string text = space == std::string::npos ? line : line.substr(space + 1);
      if (text.rfind("line: ", 0) == 0 || text == "vpp on" || text == "vpp off") {
        events += text + "; ";
      }
    }
    return events;
  }

  std::string ser2net_path_;
  fs::path dir_;
  Child radiosim_;
  Child ser2net_;
  Child radprog_;
  std::unique_ptr<Pipe> output_;
  std::string console_;
  int port_ = -1;
  std::string address_;  // RADPROG_COM1 when not ser2net's port
  std::unique_ptr<TlsProxy> proxy_;
  std::vector<std::uint8_t> image_;  // the sample file's flash
};

TEST_F(TlsEndToEnd, AWholeFlashingOverTlsSwitchesVppAtTheRadio) {
  ASSERT_NO_FATAL_FAILURE(StartBench("server"));
  StartRadprog(Settings());
  EXPECT_EQ(FinishRadprog(), 0);
  EXPECT_NE(console_.find("Radio programmed.\n"), std::string::npos);
  EXPECT_EQ(test_support::notes_before_result(errors()), "");
  // ser2net closes the device when radprog disconnects: that ends radiosim's session, and
  // radiosim writes the flash out.
  const int status = radiosim_.wait(seconds(10));
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The radio saw Vpp go on for the programming and off before the close.
  const std::string events = line_events();
  const std::size_t on = events.find("vpp on");
  const std::size_t off = events.find("vpp off", on);
  EXPECT_NE(on, std::string::npos) << events;
  EXPECT_NE(off, std::string::npos) << events;
  const std::string log = radio_log();
  EXPECT_NE(log.find("loader: erase done"), std::string::npos);
  EXPECT_TRUE(test_support::read_bytes(dir_ / "flash.bin") == image_);
}

struct Refusal {
  const char* name;
  const char* server;                // the certificate ser2net shows
  std::vector<std::string> changes;  // to radprog's settings ("@" is the scratch folder)
  std::string reason;                // after "radprog: Can not open ADDRESS: "
};

TEST_F(TlsEndToEnd, EachFaultyCertificateIsRefusedBeforeAnyLineCommand) {
  const Refusal cases[] = {
      {"wrong CA",
       "server",
       {"RADPROG_TLS_CA=@/rogue.crt"},
       "the server's certificate does not verify: unable to get local issuer certificate"},
      {"expired",
       "expired",
       {},
       "the server's certificate does not verify: certificate has expired"},
      {"another host's",
       "elsewhere",
       {},
       "the server's certificate does not verify: hostname mismatch"},
      {"no client certificate",
       "server",
       {"RADPROG_TLS_CERT", "RADPROG_TLS_KEY"},
       "the server asked for a client certificate and closed the connection "
       "(RADPROG_TLS_CERT and RADPROG_TLS_KEY are not set)"},
      {"a client certificate the server does not take",
       "server",
       {"RADPROG_TLS_CERT=@/stranger.crt", "RADPROG_TLS_KEY=@/stranger.key"},
       "the server closed the connection after the TLS handshake: it does not accept the "
       "client certificate @/stranger.crt"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartBench(c.server));
    std::vector<std::string> changes;
    for (std::string change : c.changes) {
      const std::size_t at = change.find('@');
      if (at != std::string::npos) change.replace(at, 1, dir_.string());
      changes.push_back(change);
    }
    console_.clear();
    StartRadprog(Settings(changes));
    EXPECT_EQ(FinishRadprog(seconds(20)), 1);
    EXPECT_EQ(console_.substr(console_.size() - kCannotOpen.size()), kCannotOpen) << console_;
    std::string reason = c.reason;
    if (reason.find('@') != std::string::npos) reason.replace(reason.find('@'), 1, dir_.string());
    const std::string line = "radprog: Can not open rfc2217s://localhost:" + std::to_string(port_) +
                             ": " + reason + "\n";
    EXPECT_NE(errors().find(line), std::string::npos) << errors();
    // Nothing reached the line: ser2net never opened it, the radio saw no RTS or DTR.
    EXPECT_EQ(line_events(), "");
    EXPECT_EQ(radio_log().find("line in use"), std::string::npos) << radio_log();
    ser2net_.stop();
    radiosim_.stop();
  }
}

TEST_F(TlsEndToEnd, AKeyOthersMayReadIsRefusedAsSshRefusesOne) {
  ASSERT_NO_FATAL_FAILURE(StartBench("server"));
  const fs::path key = dir_ / "client.key";
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  StartRadprog(Settings());
  EXPECT_EQ(FinishRadprog(seconds(20)), 1);
  EXPECT_NE(errors().find("radprog: Can not open rfc2217s://localhost:" + std::to_string(port_) +
                          ": the client key " + key.string() +
                          " is open to others (mode 640); it must be the owner's alone: "
                          "chmod 600 " +
                          key.string() + "\n"),
            std::string::npos)
      << errors();
  EXPECT_EQ(line_events(), "");
  // The key's contents appear nowhere.
  const std::string contents = read_text(key);
  const std::string body = contents.substr(contents.find('\n') + 1, 40);
  EXPECT_EQ((console_ + errors()).find(body), std::string::npos);
}

TEST_F(TlsEndToEnd, TheTlsSettingsMayStandInTheUsersConfigurationFile) {
  // The three in the file and none in the environment; the key open to others, which is
  // checked last, after the CA file and the certificate were read.
  ASSERT_NO_FATAL_FAILURE(StartBench("server"));
  const fs::path key = dir_ / "client.key";
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  fs::create_directories(dir_ / "config" / "radprog");
  std::ofstream(dir_ / "config" / "radprog" / "radprog.conf")
      << "RADPROG_TLS_CA=" << (dir_ / "bench-ca.crt").string() << "\n"
      << "RADPROG_TLS_CERT=" << (dir_ / "client.crt").string() << "\n"
      << "RADPROG_TLS_KEY=" << key.string() << "\n";
  StartRadprog(Settings({"RADPROG_TLS_CA", "RADPROG_TLS_CERT", "RADPROG_TLS_KEY",
                         "XDG_CONFIG_HOME=" + (dir_ / "config").string()}));
  EXPECT_EQ(FinishRadprog(seconds(20)), 1);
  EXPECT_NE(errors().find(": the client key " + key.string() + " is open to others (mode 644)"),
            std::string::npos)
      << errors();
}

// A second client of the same port while a run holds it: it connects, sends what a client
// that takes the line over would (COM-PORT-OPTION, RTS and DTR off: Vpp on, a purge) and
// reads what comes back, for at most 2 s. With `certificate` it shows the client's
// certificate over TLS; `tls` false speaks plain Telnet to the TLS port. Returns what it
// read (ser2net's words, if any).
std::string second_client(const fs::path& dir, int port, bool tls, bool certificate) {
  using namespace telnet;
  // ser2net may close a client it turns away before the client's bytes go: the write must
  // then fail, not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const std::uint8_t takeover[] = {IAC,
                                   WILL,
                                   OPTION_COM_PORT,
                                   IAC,
                                   SB,
                                   OPTION_COM_PORT,
                                   SET_CONTROL,
                                   CONTROL_RTS_OFF,
                                   IAC,
                                   SE,
                                   IAC,
                                   SB,
                                   OPTION_COM_PORT,
                                   SET_CONTROL,
                                   CONTROL_DTR_OFF,
                                   IAC,
                                   SE,
                                   IAC,
                                   SB,
                                   OPTION_COM_PORT,
                                   PURGE_DATA,
                                   PURGE_BOTH,
                                   IAC,
                                   SE};
  const int fd = connect_loopback(port);
  if (fd < 0) return "(no connection)";
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char bytes[512];
  if (!tls) {
    test_support::write_all(fd, takeover, sizeof takeover);
    for (ssize_t n; (n = recv(fd, bytes, sizeof bytes, 0)) > 0;)
      got.append(bytes, static_cast<std::size_t>(n));
    close(fd);
    return got;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, (dir / "bench-ca.crt").c_str(), nullptr);
  if (certificate) {
    SSL_CTX_use_certificate_chain_file(context, (dir / "client.crt").c_str());
    SSL_CTX_use_PrivateKey_file(context, (dir / "client.key").c_str(), SSL_FILETYPE_PEM);
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, takeover, sizeof takeover) > 0) {
    for (int n; (n = SSL_read(ssl, bytes, sizeof bytes)) > 0;)
      got.append(bytes, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(fd);
  return got;
}

TEST_F(TlsEndToEnd, ASecondClientDuringARunNeitherTakesTheLineNorMovesRtsOrDtr) {
  ASSERT_NO_FATAL_FAILURE(StartBench("server", {"--slow-erase", "10"}));
  StartRadprog(Settings());
  ASSERT_NO_FATAL_FAILURE(WaitForTheErase());
  const std::string before = line_events();
  // One holding the client's certificate, one with none, one speaking plain Telnet.
  const std::string with_certificate = second_client(dir_, port_, true, true);
  second_client(dir_, port_, true, false);
  second_client(dir_, port_, false, false);
  // ser2net turned the first away in words; the line is as the run left it.
  EXPECT_NE(with_certificate.find("in use"), std::string::npos) << with_certificate;
  EXPECT_EQ(line_events(), before);
  EXPECT_EQ(FinishRadprog(), 0);
  EXPECT_NE(console_.find("Radio programmed.\n"), std::string::npos);
  const int status = radiosim_.wait(seconds(10));
  ASSERT_NE(status, -1);
  // From the erase on, the run's own changes only: Vpp off for the reset, both on, and last
  // ser2net's close, which sets the lines back to what it read at its open (both off on a
  // pseudo-terminal; a real port's open raises both, docs/rfc2217.md).
  EXPECT_EQ(
      AfterTheErase({"line: RTS on, DTR off", "line: RTS off, DTR off", "line: RTS off, DTR on",
                     "line: RTS on, DTR on", "vpp on", "vpp off"}),
      "line: RTS on, DTR off; vpp off; line: RTS on, DTR on; line: RTS off, DTR off; vpp on; ");
}

// ---- Through the test's own TLS proxy, in front of radiosim's RFC 2217 server ----

const std::vector<std::string> kLineCommands = {"radiosim: connection 2", "rfc2217: RTS on",
                                                "rfc2217: DTR on", "vpp off"};

TEST_F(TlsEndToEnd, RecordsThatEndInsideTelnetCommandsMakeNoDifference) {
  // Records of 1 to 7 bytes in turn: every Telnet command of the server's (its negotiation,
  // its notices, each doubled 0xFF) is cut at every place over the run.
  ASSERT_NO_FATAL_FAILURE(StartThroughProxy({"--wake-after-break"}, {1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(FinishRadprog(), 0);
  EXPECT_NE(console_.find("Radio programmed.\n"), std::string::npos);
  EXPECT_EQ(test_support::notes_before_result(errors()), "");
  const int status = radiosim_.wait(seconds(10));
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(test_support::read_bytes(dir_ / "flash.bin") == image_);
  EXPECT_EQ(proxy_->connections(), 1);
}

TEST_F(TlsEndToEnd, AConnectionLostMidRunIsRescuedOverTls) {
  ASSERT_NO_FATAL_FAILURE(StartThroughProxy({"--slow-erase", "30", "--connections", "2"}, {4096}));
  ASSERT_NO_FATAL_FAILURE(WaitForTheErase());
  proxy_->Cut();
  EXPECT_EQ(FinishRadprog(seconds(20)), 0);
  EXPECT_NE(errors().find("radprog: serial device " + address_ + " lost ("), std::string::npos)
      << errors();
  // radprog connected again, with the same certificate, and set RTS and DTR on.
  const int status = radiosim_.wait(seconds(10));
  ASSERT_NE(status, -1);
  EXPECT_EQ(proxy_->connections(), 2);
  EXPECT_EQ(AfterTheErase(kLineCommands),
            "radiosim: connection 2; rfc2217: RTS on; vpp off; rfc2217: DTR on; ");
}

TEST_F(TlsEndToEnd, AfterASigkillTheGuardianConnectsAgainOverTls) {
  ASSERT_NO_FATAL_FAILURE(StartThroughProxy({"--slow-erase", "30", "--connections", "2"}, {4096}));
  ASSERT_NO_FATAL_FAILURE(WaitForTheErase());
  const pid_t radprog = radprog_.pid();
  ASSERT_EQ(kill(radprog, SIGKILL), 0);
  const int killed = radprog_.wait(seconds(5));
  ASSERT_TRUE(killed != -1 && WIFSIGNALED(killed)) << killed;
  const int status = radiosim_.wait(seconds(15));
  ASSERT_NE(status, -1) << "the guardian's connection did not come";
  EXPECT_EQ(proxy_->connections(), 2);
  EXPECT_EQ(AfterTheErase(kLineCommands),
            "radiosim: connection 2; rfc2217: RTS on; vpp off; rfc2217: DTR on; ");
  EXPECT_EQ(errors(), "radprog: radprog (process " + std::to_string(radprog) +
                          ") ended without closing " + address_ +
                          ": its guardian set RTS and DTR on (Vpp off)\n");
}

TEST_F(TlsEndToEnd, ASecondSignalSendsRtsAndDtrOnInOneTlsRecord) {
  ASSERT_NO_FATAL_FAILURE(StartThroughProxy({"--slow-erase", "30"}, {4096}));
  ASSERT_NO_FATAL_FAILURE(WaitForTheErase());
  // Both signals pending while radprog is stopped: the second ends it before its own
  // shutdown could run, so only the exit's record can set the lines on.
  const pid_t radprog = radprog_.pid();
  kill(radprog, SIGSTOP);
  kill(radprog, SIGTERM);
  kill(radprog, SIGINT);
  kill(radprog, SIGCONT);
  const int code = FinishRadprog(seconds(20));
  EXPECT_TRUE(code == 128 + SIGINT || code == 128 + SIGTERM) << code;
  const int status = radiosim_.wait(seconds(10));
  ASSERT_NE(status, -1);
  EXPECT_EQ(AfterTheErase(kLineCommands), "rfc2217: RTS on; vpp off; rfc2217: DTR on; ");
  // Over the connection radprog had: the guardian was given the word, and did not connect.
  EXPECT_EQ(proxy_->connections(), 1);
}

}  // namespace
