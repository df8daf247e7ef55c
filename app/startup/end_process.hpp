// The one way the process ends once the launcher has started: the log is flushed (no half-written
// line), then the process exits at once with the code, without destructors or exit handlers.
#pragma once

#include <string_view>

namespace quarvel::startup {

[[noreturn]] void end_process(int code);

// The code the program uses when start-up fails.
inline constexpr int fatal_exit_code = 101;

// Writes "{message}" to standard error and the log, then ends the process with fatal_exit_code.
[[noreturn]] void fatal(std::string_view message);

}  // namespace quarvel::startup
