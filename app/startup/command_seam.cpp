// The placeholder command dispatcher.
#include "app/startup/command_seam.hpp"

#include <fmt/format.h>

#include <utility>

namespace quarvel::startup {

// Answers each command at once, inside the dispatcher call, with an error text naming it; the
// arguments are dropped unread.
std::string unknown_command(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

CommandDispatcher placeholder_dispatcher() {
  return [](std::string_view name, PageArgs, CommandDone done) {
    done(std::unexpected(unknown_command(name)));
  };
}

}  // namespace quarvel::startup
