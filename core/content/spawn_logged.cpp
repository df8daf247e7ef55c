// The error and log line of an exception that escaped an unawaited task.
#include "core/content/spawn_logged.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/log/log.hpp"

namespace quarvel::content {

void log_escaped(const Error& error) {
  log::log_line(fmt::format("launcher: {}", error.full_text()));
}

}  // namespace quarvel::content
