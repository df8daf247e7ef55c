// The process's end path.
#include "app/startup/end_process.hpp"

#include <cstdlib>

#include "core/log/log.hpp"

namespace quarvel::startup {

// Ends the process; fatal logs first, and the flush must precede _Exit because nothing runs after
// it.
void end_process(int code) {
  log::flush_log();
  std::_Exit(code);
}

void fatal(std::string_view message) {
  log::log_line(message);
  end_process(fatal_exit_code);
}

}  // namespace quarvel::startup
