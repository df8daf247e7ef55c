// The one way an asynchronous command starts: its own task on the serial runtime, detached, that
// checks the arguments first and answers exactly once.
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/arguments.hpp"
#include "app/commands/command_env.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/reply.hpp"
#include "app/startup/command_seam.hpp"

namespace quarvel::commands {

// Starts the row's asynchronous body on env.executor and returns at once. In the task: an argument
// error is the answer before anything else is done; otherwise the body's answer; an exception that
// escapes the body answers its text ("{command}: {exception text}") and is logged like every
// escaped task.
void spawn_command(const CommandRow& row, CommandEnv env, Arguments args, Reply reply);

}  // namespace quarvel::commands
