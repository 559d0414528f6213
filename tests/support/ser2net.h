// ser2net and the loopback sockets around it, for the end-to-end tests over network ports
// and the benchmark: where ser2net is, a free port for its accepter, its start, and plain
// connections to a server on 127.0.0.1.
#ifndef RADPROG_TESTS_SUPPORT_SER2NET_H
#define RADPROG_TESTS_SUPPORT_SER2NET_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/processes.h"

namespace test_support {

// ser2net on this machine, as Debian installs it; "" when it is not.
inline std::string find_ser2net() {
  for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// 127.0.0.1:`port`.
inline sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A TCP port on 127.0.0.1 that nobody holds now: bound with port 0, then let go; -1 when none.
inline int free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// A connection to 127.0.0.1:`port` with TCP_NODELAY (each write leaves at once); -1 when it
// cannot be made.
inline int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_address(port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Whether something listens on 127.0.0.1:`port`, from /proc/net/tcp: a probe connection
// would make ser2net open the line and close it again, which ends radiosim's session.
inline bool listening(int port) {
  char wanted[48];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X 00000000:0000 0A", port);
  return read_text("/proc/net/tcp").find(wanted) != std::string::npos;
}

// Starts ser2net (`path`) in `server` in the foreground on the configuration file `config`,
// with its pid file `pid_file`, its standard output on /dev/null and its errors into the
// file `err`; `options` go before the others, `environment` as Child::start takes it. Waits
// up to `limit` for ser2net to listen on `port`, the configuration's accepter: true once
// it does.
inline bool start_ser2net(Child* server, const std::string& path, const std::string& config,
                          const std::string& pid_file, const std::string& err, int port,
                          const std::vector<std::string>& options = {},
                          const std::vector<std::string>& environment = {},
                          Clock::duration limit = std::chrono::seconds(10)) {
  std::vector<std::string> argv = {path, "-n"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-u", "-c", config, "-P", pid_file});
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  server->start(argv, -1, null_fd, err, environment);
  if (null_fd >= 0) close(null_fd);
  for (const auto deadline = Clock::now() + limit; port > 0;) {
    if (listening(port)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace test_support

#endif
