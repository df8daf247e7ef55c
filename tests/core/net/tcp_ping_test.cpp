// The reachability check: the target of a base URL, and a timed connection to a real listener and
// to the closed port.
#include "core/net/tcp_ping.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_async.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::net {
namespace {

using namespace std::chrono_literals;
using testing::closed_port;

TEST(PingTarget, PortFromTheUrlOrItsScheme) {
  struct Case {
    const char* base;
    std::optional<PingTarget> target;
  };
  const Case cases[] = {
      {"https://127.0.0.3:8092", PingTarget{"127.0.0.3", 8092}},
      {"https://api.example:8092/", PingTarget{"api.example", 8092}},
      {"https://127.0.0.1", PingTarget{"127.0.0.1", 443}},
      {"http://127.0.0.1/x", PingTarget{"127.0.0.1", 80}},
      {"ws://h", PingTarget{"h", 80}},
      {"wss://h", PingTarget{"h", 443}},
      {"ftp://h", PingTarget{"h", 21}},
      {"HTTPS://h", PingTarget{"h", 443}},
      {"https://[::1]:9", PingTarget{"::1", 9}},
      {"gopher://h", std::nullopt},
      {"gopher://h:70", PingTarget{"h", 70}},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1:8092", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(ping_target(c.base), c.target) << "target";
  }
}

TEST(TcpPing, ListeningPortAnswersAndAClosedOneDoesNot) {
  testing::TestService service;
  const auto ms = testing::run_async(tcp_ping(service.url(""), 3s));
  ASSERT_TRUE(ms.has_value()) << "connected";
  // A connection within the machine can take less than a millisecond, yet the result must not be
  // 0.
  EXPECT_GE(*ms, 1u) << "at least 1 ms";
  EXPECT_FALSE(
      testing::run_async(tcp_ping("https://127.0.0.1:" + std::to_string(closed_port()), 3s))
          .has_value())
      << "refused";
  // No port can be derived here, so the result is empty without a target to connect to.
  EXPECT_FALSE(testing::run_async(tcp_ping("gopher://127.0.0.1", 3s)).has_value())
      << "unknown scheme without a port";
}

}  // namespace
}  // namespace quarvel::net
