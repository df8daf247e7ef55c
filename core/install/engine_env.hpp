// How the install engine runs: the blocking-thread pool beside the async runtime, and its limits.
//
// The async runtime is the executor of the coroutine that runs the engine (the install run, the
// chunk downloads, the tickers); blocking work (the plan, chunk decoding, staging writes) goes to
// the pool, and the apply step gets a thread of its own. Copied freely; the pool must outlive every
// run that uses it.
#pragma once

#include <asio/any_io_executor.hpp>

#include "core/install/engine_limits.hpp"

namespace quarvel::install {

struct EngineEnv {
  asio::any_io_executor blocking;
  EngineLimits limits;
};

}  // namespace quarvel::install
