// The Python test service (tools/service/quarvel_service.py) as a real child process on 127.0.0.1,
// with its script, its request log and the certificate fixtures of the network tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/pinning.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {

// The source tree (QUARVEL_SOURCE_DIR when set, else the tree this test was built from).
std::filesystem::path source_dir();
// tests/data/net/<name>
std::filesystem::path net_fixture(std::string_view name);
// The local service's own certificate and key (the default pin of the build).
std::filesystem::path service_cert();
std::filesystem::path service_key();

// The pins of one PEM fixture file; fails the calling test when it does not read.
net::TlsConfig tls_pinning(const std::filesystem::path& pem);

// The service's pattern body: byte i is (i * 31 + 7) % 251, i counted from offset.
std::string pattern_bytes(std::size_t size, std::size_t offset = 0);

// One line of the service's request log.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string version;
  std::optional<std::string> alpn;
  std::optional<std::string> range;
  std::optional<std::string> if_range;
  std::optional<std::string> authorization;
  std::optional<std::string> user_agent;
  std::optional<std::string> content_type;
  std::optional<std::string> accept_encoding;
  int client_port = 0;  // tells the client's connections apart
  std::string body;
  // The requests the service was answering when this one's head was read, this one included.
  int open = 0;
};

class TestService {
 public:
  struct Options {
    std::filesystem::path cert = service_cert();  // a chain, leaf first
    std::filesystem::path key = service_key();
    std::string alpn = "h2,http/1.1";  // offered in the handshake; empty offers none
    nlohmann::json script = nlohmann::json::object();
  };

  // Starts the service and waits (at most 20 s) until it listens. Throws when it does not start.
  explicit TestService(Options options);
  TestService() : TestService(Options{}) {}
  // Stops it: SIGTERM, at most 5 s, then SIGKILL.
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  // Replaces the script (written atomically; the service reads it at its next request).
  void set_script(const nlohmann::json& script);
  // The request log so far.
  std::vector<LoggedRequest> requests() const;
  // Waits (bounded, 10 s) until the log holds at least count requests; false when it does not.
  bool wait_for_requests(std::size_t count) const;
  // What the service wrote to its standard output and error.
  std::string output() const;

 private:
  TempFolder folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port nobody listens on and nobody else can take: a connection there is refused at
// once.
std::uint16_t closed_port();

}  // namespace quarvel::testing
