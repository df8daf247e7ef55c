// Coroutines in the tests run on runtimes made by the one factory (async::Runtime::start), as in
// the program: a serial runtime thread and a blocking pool.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <utility>

#include "core/async/runtime.hpp"

namespace quarvel::testing {

// Runs task on runtime and returns its value once it ended; what escapes it is thrown here. The
// runtime goes on with whatever the task left behind.
template <typename T>
T run_on(async::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor().get(), std::move(task), asio::use_future).get();
}

// Runs task on a runtime of its own and returns its value once the task and everything it left
// queued on the runtime have ended: the runtime is let finish its work and joined first.
template <typename T>
T run_async(asio::awaitable<T> task, async::RuntimeOptions options = {.pool_threads = 2}) {
  std::unique_ptr<async::Runtime> runtime = async::Runtime::start(options);
  auto ended = asio::co_spawn(runtime->executor().get(), std::move(task), asio::use_future);
  runtime.reset();
  return ended.get();
}

// Lets runtime finish everything queued on it, then starts a fresh one in its place (for a test
// that must see the work a task left behind done; executors of the old runtime are gone after).
inline void drain(std::unique_ptr<async::Runtime>& runtime,
                  async::RuntimeOptions options = {.pool_threads = 2}) {
  runtime.reset();
  runtime = async::Runtime::start(options);
}

}  // namespace quarvel::testing
