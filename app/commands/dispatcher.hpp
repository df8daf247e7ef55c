// The dispatcher of the page's commands: the one routine the shell calls for every command message.
//
// A name is matched exactly against the table (no prefixes, aliases or case folding). A
// synchronous command checks its arguments and runs now, on the calling (UI) thread, answering
// before invoke_handler returns; an asynchronous one is spawned on the serial runtime and answers
// from its task, its argument error included. Every command answers exactly once (restart_launcher
// alone never does: the process restarts). The dispatcher holds no state of its own.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/command_env.hpp"
#include "app/startup/command_seam.hpp"

namespace quarvel::commands {

// False for a name that is not a command: done is then left untouched, for the caller to answer.
// True otherwise: done has been taken and answers (or will).
bool invoke_handler(const CommandEnv& env, std::string_view name, startup::PageArgs args,
                    startup::CommandDone& done);

// The shell's dispatcher over invoke_handler: an unknown name is answered "Command {} not found".
startup::CommandDispatcher make_command_dispatcher(CommandEnv env);

}  // namespace quarvel::commands
