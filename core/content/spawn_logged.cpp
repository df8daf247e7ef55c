// The error and log line of an exception that escaped an unawaited task.
#include "core/content/spawn_logged.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/log/log.hpp"

namespace quarvel::content {

Error escaped_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
    return Error("task failed");
  }
}

void log_escaped(std::string_view what, const Error& error) {
  log::log_line(fmt::format("launcher: {}: {}", what, error.full_text()));
}

}  // namespace quarvel::content
