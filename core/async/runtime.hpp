// The one runtime factory: a serial io_context on one thread of its own, and the blocking pool.
//
// Runtime::start builds both; the program, the tests and the benchmarks use it alike, so every
// coroutine of the launcher runs on one thread (a serial executor) and every blocking piece of
// work on a bounded pool. The runtime thread keeps running until the Runtime is destroyed, which
// lets the queued work finish (or, after stop(), abandons it) and joins both threads. Never destroy
// it from one of its own threads. Thread: start and the destructor from any one outside thread; the
// accessors from any thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <thread>

#include "core/async/executors.hpp"

namespace quarvel::async {

struct RuntimeOptions {
  // Threads of the blocking pool (decode, hash, file I/O). At least 1.
  std::size_t pool_threads = 4;
};

class Runtime {
 public:
  static std::unique_ptr<Runtime> start(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The serial executor every coroutine runs on.
  SerialExecutor executor() { return SerialExecutor(io_.get_executor()); }
  // The bounded blocking pool, for on_pool.
  PoolExecutor pool() { return PoolExecutor(pool_.get_executor()); }
  // Abandons the work still queued (at the program's end): the runtime thread returns once its
  // current handler ends, and the destructor joins it.
  void stop() { io_.stop(); }
  // Whether the caller is the runtime's own thread.
  bool on_runtime_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  explicit Runtime(RuntimeOptions options);

  asio::io_context io_{1};  // one thread runs it: the concurrency hint says so
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::thread thread_;
};

}  // namespace quarvel::async
