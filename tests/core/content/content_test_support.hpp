// Content sources for the content and refresh tests: several TLS test services on 127.0.0.1, each
// with its own script, plus sample channel indexes, manifests and their compressed forms.
#pragma once

#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/env/env.hpp"
#include "core/net/http_client.hpp"
#include "core/text/sha256.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::testing {

// The base path every content source serves under.
inline constexpr std::string_view content_base = "/quarvel";

// A client on the test service's pins with short deadlines and back-off, so failing tests end
// soon and retries do not sleep for seconds.
inline net::Timings short_timings() {
  using namespace std::chrono_literals;
  net::Timings t;
  t.connect_timeout = 5s;
  t.total_timeout = 30s;
  t.answer_deadline = 10s;
  t.read_deadline = 10s;
  t.default_backoff_base = 5ms;
  return t;
}

inline net::HttpClient content_test_client(net::Timings timings = short_timings()) {
  auto client = net::api_client(tls_pinning(service_cert()), timings);
  if (!client)
    throw std::runtime_error("client: " + client.error().full_text());
  return std::move(*client);
}

// n content sources, each its own service on its own port.
class Sources {
 public:
  explicit Sources(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      services_.push_back(std::make_unique<TestService>());
  }
  TestService& operator[](std::size_t i) { return *services_.at(i); }
  std::size_t size() const { return services_.size(); }
  // "https://127.0.0.1:{port}/quarvel" for each source, in order.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& s : services_)
      out.push_back(s->url(content_base));
    return out;
  }
  // The requests source i received for path (under the base path).
  std::size_t count(std::size_t i, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : services_.at(i)->requests()) {
      if (r.path == std::string(content_base) + std::string(path))
        ++n;
    }
    return n;
  }

 private:
  std::vector<std::unique_ptr<TestService>> services_;
};

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A script answer with exactly these bytes.
inline nlohmann::json bytes_answer(std::string_view bytes, int status = 200) {
  return {{"status", status}, {"body_hex", hex(bytes)}};
}
inline nlohmann::json status_answer(int status) {
  return {{"status", status}, {"body", ""}};
}

inline std::string zstd_compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(n))
    throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

// An accepted manifest of one file for the channel and this platform.
inline std::string manifest_text(std::string_view channel, std::string_view version,
                                 std::string_view game = "quarvel",
                                 std::string_view platform = env::platform_name()) {
  const std::string sha = text::sha256_hex("abc");
  nlohmann::ordered_json m = {{"schema", 1},
                              {"game", game},
                              {"channel", channel},
                              {"platform", platform},
                              {"version", version},
                              {"created", "2024-05-01T10:00:00Z"},
                              {"exe", "bin/game"},
                              {"files",
                               {{{"path", "bin/game"},
                                 {"size", 3},
                                 {"sha256", sha},
                                 {"chunks", {{{"h", sha}, {"s", 3}, {"z", 3}}}}}}}};
  return m.dump();
}

// A channels.json naming, for each (channel, version, created, manifest text), the build of this
// platform with the manifest's digest.
struct Build {
  std::string channel;
  std::string version;
  std::string created;
  std::string manifest;  // its digest goes into the index
};
inline std::string channels_json(const std::vector<Build>& builds) {
  nlohmann::json channels = nlohmann::json::object();
  for (const Build& b : builds) {
    channels[b.channel][std::string(env::platform_name())] = {
        {"version", b.version},
        {"size", 3},
        {"created", b.created},
        {"manifest_sha256", text::sha256_hex(b.manifest)}};
  }
  return nlohmann::json{{"channels", channels}}.dump();
}

}  // namespace quarvel::testing
