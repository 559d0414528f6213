// The record an exit at once sends over TLS (tls_send_at_once), on a real TLS session to a
// server of the test's own over a socket pair: it goes out whole and allocates nothing (a
// signal handler may have interrupted malloc), and a session that holds a part-sent record
// refuses it rather than mixing records.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/posix/rfc2217_port.h"
#include "platform/posix/tls_link.h"

#if defined(__SANITIZE_ADDRESS__)
#define RADPROG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RADPROG_SANITIZED 1
#endif
#endif

// Every allocation of the process is counted while `counting` is set (not under a
// sanitizer, which brings its own allocator).
namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

#if !defined(RADPROG_SANITIZED)
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(pointer, size);
}
#endif

namespace {

namespace fs = std::filesystem;

std::string reported;
void report(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  reported += text;
}

class TlsAtOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/radprog-tls-at-once-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string command =
        "cd '" + dir_.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout server.key -out server.crt -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    setenv("RADPROG_TLS_CA", (dir_ / "server.crt").c_str(), 1);
    unsetenv("RADPROG_TLS_CERT");
    unsetenv("RADPROG_TLS_KEY");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client_ = pair[0];
    server_ = pair[1];
    fcntl(client_, F_SETFL, fcntl(client_, F_GETFL) | O_NONBLOCK);
    timeval limit{5, 0};  // a record that never comes fails the test, not hangs it
    setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    context_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(
        SSL_CTX_use_certificate_file(context_, (dir_ / "server.crt").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(context_, (dir_ / "server.key").c_str(), SSL_FILETYPE_PEM), 1);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, server_);
    std::thread accepting([this] { accepted_ = SSL_accept(ssl_) == 1; });
    const bool started =
        posix_detail::tls_start(0, client_, "localhost", "rfc2217s://localhost:1", 5, report);
    accepting.join();
    ASSERT_TRUE(started) << reported;
    ASSERT_TRUE(accepted_);
  }

  void TearDown() override {
    posix_detail::tls_end(0);
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    close(client_);
    close(server_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // What the server's side reads, at most `length` bytes.
  std::string ServerReads(int length) {
    std::string got;
    char bytes[64];
    while (static_cast<int>(got.size()) < length) {
      const int n = SSL_read(ssl_, bytes, std::min<int>(sizeof bytes, length - got.size()));
      if (n <= 0) break;
      got.append(bytes, static_cast<std::size_t>(n));
    }
    return got;
  }

  fs::path dir_;
  int client_ = -1;
  int server_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool accepted_ = false;
};

TEST_F(TlsAtOnce, TheLinesOnRecordGoesOutWholeAndAllocatesNothing) {
  using posix_detail::RFC2217_LINES_ON;
  // A data record of the normal flow first, as a run would have sent.
  const std::uint8_t data[] = {'G', 'E'};
  ASSERT_EQ(posix_detail::tls_send(0, data, sizeof data), 2);
  EXPECT_EQ(ServerReads(2), "GE");
  allocations = 0;
  counting = true;
  const bool sent = posix_detail::tls_send_at_once(0, RFC2217_LINES_ON, sizeof RFC2217_LINES_ON);
  counting = false;
  EXPECT_TRUE(sent);
#if !defined(RADPROG_SANITIZED)
  EXPECT_EQ(allocations, 0);
#endif
  EXPECT_EQ(ServerReads(sizeof RFC2217_LINES_ON),
            std::string(reinterpret_cast<const char*>(RFC2217_LINES_ON), sizeof RFC2217_LINES_ON));
}

TEST_F(TlsAtOnce, ASessionHoldingAPartSentRecordRefusesIt) {
  // Nobody reads the server's side: the socket fills, and a send is left to be made again.
  std::uint8_t data[4096] = {};
  long sent = 1;
  for (int i = 0; i < 10000 && sent > 0; ++i) sent = posix_detail::tls_send(0, data, sizeof data);
  ASSERT_EQ(sent, 0) << "the socket never filled";
  EXPECT_FALSE(posix_detail::tls_send_at_once(0, posix_detail::RFC2217_LINES_ON,
                                              sizeof posix_detail::RFC2217_LINES_ON));
}

}  // namespace
