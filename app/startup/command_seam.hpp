// The seam between the page's command messages and the launcher's commands.
//
// The shell hands every command message of the page to one dispatcher on the UI thread: the
// command's name and its arguments as the message's reading found them (page_message.hpp), and a
// done callable that takes the answer once, from any thread: the JSON text of the reply, or the
// plain error text of a rejection. The command table plugs in here; until it does,
// placeholder_dispatcher answers.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/startup/page_message.hpp"

namespace quarvel::startup {

using CommandAnswer = std::expected<std::string, std::string>;
using CommandDone = std::move_only_function<void(CommandAnswer)>;
using CommandDispatcher =
    std::function<void(std::string_view name, PageArgs args, CommandDone done)>;

// The rejection of a command that the table does not hold.
std::string unknown_command(std::string_view name);

// Refuses every command with unknown_command.
CommandDispatcher placeholder_dispatcher();

}  // namespace quarvel::startup
