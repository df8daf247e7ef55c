// Runs one coroutine to its end on a fresh io_context and returns its value (for the tests).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace quarvel::testing {

template <typename T>
T run_async(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e)
      out = std::move(value);
  });
  io.run();
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace quarvel::testing
