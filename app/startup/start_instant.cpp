// The process start instant.
#include "app/startup/start_instant.hpp"

namespace quarvel::startup {

std::chrono::steady_clock::time_point process_start() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace quarvel::startup
