// A sleep that another thread can cut short, for the periodic tasks (tickers, the source monitor).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <memory>

#include "core/async/executors.hpp"

namespace quarvel::async {

// The sleeping coroutine must run on executor() (a strand of its own); a wake given while nobody
// sleeps is remembered, so the next sleep returns at once. Shared: wake() keeps the object alive
// until its handler ran.
class WakeableSleep : public std::enable_shared_from_this<WakeableSleep> {
 public:
  static std::shared_ptr<WakeableSleep> make(const SerialExecutor& executor);

  asio::any_io_executor executor() const { return strand_; }
  // Sleeps for d, or less when woken. Only from a coroutine running on executor().
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);
  // From any thread.
  void wake();

 private:
  explicit WakeableSleep(const SerialExecutor& executor);

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // strand only
  bool woken_ = false;        // strand only
};

}  // namespace quarvel::async
