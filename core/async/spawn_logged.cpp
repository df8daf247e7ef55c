// The error and log line of an exception that escaped an unawaited task.
#include "core/async/spawn_logged.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace quarvel::async {

void log_escaped(const Error& error) {
  log::log_line(fmt::format("launcher: {}", error.full_text()));
}

}  // namespace quarvel::async
