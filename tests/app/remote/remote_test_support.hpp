// A Launcher whose endpoints point at test services on 127.0.0.1.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/state/launcher.hpp"
#include "tests/core/content/content_test_support.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {

// Builds a launcher with fixed test parts around the addresses a test passes in; a test that needs
// no relay can leave relay_api out. The address arguments are taken by value and moved on into the
// endpoints.
inline std::shared_ptr<state::Launcher> make_remote_launcher(const std::filesystem::path& data_dir,
                                                             std::string api,
                                                             std::vector<std::string> cdn,
                                                             std::string relay_api = "") {
  net::Endpoints endpoints{std::move(api), std::move(cdn), std::move(relay_api), "127.0.0.1"};
  // Each call makes its own counter starting at zero, so two launchers built here share no count.
  return std::make_shared<state::Launcher>(
      std::move(endpoints), data_dir, std::nullopt, content_test_client(),
      std::make_shared<std::atomic<std::uint64_t>>(0), content_test_client());
}

}  // namespace quarvel::testing
