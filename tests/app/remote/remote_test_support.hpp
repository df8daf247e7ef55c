// A Launcher whose endpoints point at test services on 127.0.0.1, and a runner for coroutines
// that return nothing.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/state/launcher.hpp"
#include "tests/core/content/content_test_support.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {

inline std::shared_ptr<state::Launcher> make_remote_launcher(const std::filesystem::path& data_dir,
                                                             std::string api,
                                                             std::vector<std::string> cdn,
                                                             std::string relay_api = "") {
  net::Endpoints endpoints{std::move(api), std::move(cdn), std::move(relay_api), "127.0.0.1"};
  return std::make_shared<state::Launcher>(
      std::move(endpoints), data_dir, std::nullopt, content_test_client(),
      std::make_shared<std::atomic<std::uint64_t>>(0), content_test_client());
}

// Runs the coroutine on a fresh io_context until no work is left (so the tasks it left behind,
// such as a race's drain, have ended too); rethrows what escaped it.
inline void run_void(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace quarvel::testing
