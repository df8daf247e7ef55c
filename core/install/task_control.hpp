// The controls of one running update or repair task: rate limit, limiter state, paused, cancelled.
//
// One TaskControl is shared (std::shared_ptr) by the Launcher's run state and every worker of the
// task; it lives as long as its last holder. The page's pause, resume and cancel commands and the
// rate-limit setting write it on the UI thread; the install engine's workers read the atomics
// without a lock. Only the limiter state has a lock, held for a few arithmetic steps. The pause
// gate and the rate limiter that read it are in pacing.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quarvel::install {

struct TaskControl {
  using Clock = std::chrono::steady_clock;

  // Download rate limit in bytes per second; 0 means no limit.
  std::atomic<std::uint64_t> limit{0};
  std::atomic<bool> paused{false};
  // Once set, never cleared: a new task gets a new TaskControl.
  std::atomic<bool> cancelled{false};

  // The instant at which the task's shared transfer budget is next free; empty until the first
  // limited piece. Guarded by next_free_mutex.
  std::mutex next_free_mutex;
  std::optional<Clock::time_point> next_free;

  explicit TaskControl(std::uint64_t rate_limit = 0) : limit(rate_limit) {}
  TaskControl(const TaskControl&) = delete;
  TaskControl& operator=(const TaskControl&) = delete;

  void pause() { paused.store(true); }
  void resume() { paused.store(false); }
  // Cancel also clears paused, so a cancelled task never shows as paused and leaves its pause
  // wait at once.
  void cancel() {
    cancelled.store(true);
    paused.store(false);
  }
};

using TaskControlPtr = std::shared_ptr<TaskControl>;

}  // namespace quarvel::install
