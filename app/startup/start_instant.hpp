// The process start instant: one monotonic clock reading taken as the very first step of the
// program, set once and never changed. get_state measures the "ui ready" time from it.
#pragma once

#include <chrono>
#include <optional>

namespace quarvel::startup {

// Takes the reading on the first call and returns it; every later call returns the same value.
// Thread-safe.
std::chrono::steady_clock::time_point process_start();

}  // namespace quarvel::startup
