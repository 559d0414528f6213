// Which server addresses count as loopback ones, for the warning a plain port elsewhere
// gives: IPv4, IPv6 and IPv4 mapped into IPv6.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "gtest/gtest.h"
#include "platform/posix/rfc2217_port.h"

namespace {

bool loopback(const char* text) {
  sockaddr_storage storage{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
    storage.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr), 1)
        << text;
    storage.ss_family = AF_INET6;
  }
  return posix_detail::rfc2217_loopback(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(Rfc2217Address, OnlyLoopbackAddressesAreLoopback) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},    {"::1", true},
      {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},     {"10.0.0.5", false},
      {"192.168.1.20", false},    {"0.0.0.0", false},       {"::", false},
      {"fe80::1", false},         {"::ffff:10.0.0.5", false}, {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback(c.address), c.loopback) << c.address;
}

}  // namespace
