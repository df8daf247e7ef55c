// The controls of one running update or repair task: its task token (pause, cancel), rate limit
// and limiter state.
//
// One TaskControl is shared (std::shared_ptr) by the Launcher's run state and every worker of the
// task; it lives as long as its last holder. The page's pause, resume and cancel commands and the
// rate-limit setting write it on the UI thread. Pause and cancel are the task token's
// (core/async/task_token.hpp): every wait of the task hears them at once. The workers read the
// limit without a lock; only the limiter state has a lock, held for a few arithmetic steps. The
// pause gate and the rate limiter that read it are in pacing.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/task_token.hpp"

namespace quarvel::install {

struct TaskControl : async::TaskToken {
  using Clock = std::chrono::steady_clock;

  // Download rate limit in bytes per second; 0 means no limit.
  std::atomic<std::uint64_t> limit{0};

  // The instant at which the task's shared transfer budget is next free; empty until the first
  // limited piece. Guarded by next_free_mutex.
  std::mutex next_free_mutex;
  std::optional<Clock::time_point> next_free;

  explicit TaskControl(std::uint64_t rate_limit = 0) : limit(rate_limit) {}
};

using TaskControlPtr = std::shared_ptr<TaskControl>;

}  // namespace quarvel::install
