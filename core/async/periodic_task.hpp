// The periodic-task handle: one cycle every period on a strand of its own, stopped by a wake-up.
//
// The progress tickers and the source monitor are periodic tasks. The loop sleeps on a
// WakeableSleep, so stop() ends the sleep at once instead of waiting out the period; the stop flag
// may be shared with another task (the monitor ends with the download ticker's flag). Cycles run on
// the task's strand one after another and never overlap; the cycle function lives in the loop's
// frame and dies with it.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/async/executors.hpp"
#include "core/async/join.hpp"
#include "core/async/wakeable_sleep.hpp"

namespace quarvel::async {

struct PeriodicOptions {
  std::chrono::steady_clock::duration period{};
  // One cycle at once, before the first sleep.
  bool cycle_at_start = false;
  // One last cycle when stopped (after the stop flag was seen).
  bool cycle_at_stop = false;
  // The stop flag; a fresh one when null.
  std::shared_ptr<std::atomic<bool>> stop;
};

class PeriodicTask {
 public:
  PeriodicTask() = default;

  // Starts the loop on a strand of executor; what names the task in the log of an escape.
  static PeriodicTask start(const SerialExecutor& executor, std::function<void()> cycle,
                            PeriodicOptions options, std::string what);

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  // Sets the stop flag, cuts the sleep short and waits until the loop ended (its last cycle run).
  // A handle that was never started returns at once.
  asio::awaitable<void> stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<WakeableSleep> wake_;
  JoinHandle<void> task_;
};

}  // namespace quarvel::async
