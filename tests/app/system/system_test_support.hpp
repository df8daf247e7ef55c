// Running the system side's coroutines in tests: one runtime thread (the test's own) and a pool;
// and a fixed machine description.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/records/system_info.hpp"

namespace quarvel::testing {

// Runs task on io until it ends and returns its value; an escaped exception is rethrown.
template <typename T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr escaped;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    escaped = e;
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (escaped)
    std::rethrow_exception(escaped);
  if (!out)
    throw std::runtime_error("task did not end");
  return std::move(*out);
}

inline void run_task(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr escaped;
  bool ended = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    escaped = e;
    ended = true;
  });
  io.restart();
  io.run();
  if (escaped)
    std::rethrow_exception(escaped);
  if (!ended)
    throw std::runtime_error("task did not end");
}

// A desktop machine of the normal class, as a query would describe it (no screens).
inline records::SystemInfo sample_machine() {
  records::SystemInfo info;
  info.cpu = "AMD Ryzen 7 5800X";
  info.cores = 8;
  info.threads = 16;
  info.ram_mb = 32000;
  info.gpus = {{"AMD Radeon RX 6700 XT", "amd", 12272, "amdgpu", false}};
  info.os = "Debian GNU/Linux 12 (bookworm) 6.1.0";
  return info;
}

}  // namespace quarvel::testing
