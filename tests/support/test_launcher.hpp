// A Launcher for tests without build_launcher (temporary data folder, default endpoints), and a
// sink that records the events pushed to the page.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/pinning.hpp"

namespace quarvel::state::testing {

class RecordingSink : public EventSink {
 public:
  void push(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline std::shared_ptr<Launcher> make_test_launcher(const std::filesystem::path& data_dir,
                                                    std::uint64_t rate_limit = 0) {
  auto service = net::api_client();
  auto content = net::download_client();
  if (!service || !content)
    throw std::runtime_error("test clients");
  return std::make_shared<Launcher>(
      net::endpoints_from_env(), data_dir, std::nullopt, std::move(*service),
      std::make_shared<std::atomic<std::uint64_t>>(rate_limit), std::move(*content));
}

// A Launcher whose service client trusts the build's pin (the local TLS test service), with the
// given endpoints, its data folder created.
inline std::shared_ptr<Launcher> make_service_launcher(net::Endpoints endpoints,
                                                       const std::filesystem::path& data_dir) {
  auto tls = net::build_tls_config();
  if (!tls)
    throw std::runtime_error("pins");
  auto client = net::api_client(*tls, net::Timings{});
  if (!client)
    throw std::runtime_error("service client");
  auto launcher =
      std::make_shared<Launcher>(std::move(endpoints), data_dir, std::nullopt, *client,
                                 std::make_shared<std::atomic<std::uint64_t>>(0), *client);
  std::filesystem::create_directories(data_dir);
  return launcher;
}

}  // namespace quarvel::state::testing
