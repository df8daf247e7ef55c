// The two executors of the execution model, as two types: the serial runtime's and the blocking
// pool's. A coroutine is spawned only on a SerialExecutor and blocking work is handed only to a
// PoolExecutor, so passing one where the other belongs does not compile.
//
// Each wraps an asio executor; the Runtime (runtime.hpp) hands out both. Wrapping another one is
// explicit: a test that builds a pool of its own says so, and so does code that takes the
// executor of the coroutine it runs in (which the runtime's spawn helpers made serial). Copied
// freely; the executor they name must outlive every use.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <utility>

namespace quarvel::async {

// The executor of the one serial runtime: coroutines, timers, and the completions that foreign
// threads post back.
class SerialExecutor {
 public:
  SerialExecutor() = default;
  explicit SerialExecutor(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const asio::any_io_executor& get() const { return executor_; }
  explicit operator bool() const { return static_cast<bool>(executor_); }

 private:
  asio::any_io_executor executor_;
};

// The executor of the bounded blocking pool: blocking and CPU work (decode, hash, file work).
class PoolExecutor {
 public:
  PoolExecutor() = default;
  explicit PoolExecutor(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const asio::any_io_executor& get() const { return executor_; }
  explicit operator bool() const { return static_cast<bool>(executor_); }

 private:
  asio::any_io_executor executor_;
};

// The executor of the awaiting coroutine, which the serial runtime runs (every coroutine of the
// launcher is spawned there: join.hpp, spawn_logged.hpp).
inline asio::awaitable<SerialExecutor> this_serial() {
  co_return SerialExecutor(co_await asio::this_coro::executor);
}

}  // namespace quarvel::async
