// How the install engine runs: the blocking-thread pool beside the async runtime, its limits, the
// content sources' health table and the engine's clock.
//
// The async runtime is the executor of the coroutine that runs the engine (the install run, the
// chunk downloads, the tickers); blocking work (the plan, chunk decoding, staging writes) goes to
// the pool, and the apply step gets a thread of its own. The engine reads no health table and no
// clock of its own: the cool-downs it marks and the sources it skips are those of health, and
// every deadline, segment end and limiter booking is taken on now. The program passes the
// process-wide table (shared with the refresh and the channel index race) and the steady clock.
// Copied freely; the pool and the table must outlive every run that uses them.
#pragma once

#include <chrono>

#include "core/async/executors.hpp"
#include "core/install/engine_limits.hpp"
#include "core/net/source_health.hpp"

namespace quarvel::install {

using EngineClock = std::chrono::steady_clock;
// A reading of the engine's monotonic clock.
using EngineNow = EngineClock::time_point (*)();

struct EngineEnv {
  async::PoolExecutor blocking;
  EngineLimits limits;
  // Never null.
  net::SourceHealth* health = nullptr;
  EngineNow now = &EngineClock::now;
};

}  // namespace quarvel::install
