// Dispatch of the page's command messages.
#include "app/commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "app/commands/arguments.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/reply.hpp"
#include "app/commands/spawn_command.hpp"

namespace quarvel::commands {

// Routes one page message to its command: an asynchronous row is handed to spawn_command, a
// synchronous one is checked and run on the spot. The name is looked up before done is moved into
// the reply, so on false the caller still holds a usable done and answers with it.
bool invoke_handler(const CommandEnv& env, std::string_view name, startup::PageArgs page_args,
                    startup::CommandDone& done) {
  const CommandRow* row = find_command(name);
  if (row == nullptr)
    return false;
  Reply reply(std::move(done), row->failures);
  Arguments args(std::move(page_args));
  if (row->kind() == CommandKind::async) {
    spawn_command(*row, env, std::move(args), std::move(reply));
    return true;
  }
  if (auto checked = args.check(*row); !checked) {
    reply.send_text(checked.error());
    return true;
  }
  try {
    row->sync_body(env, args, reply);
  } catch (...) {
    // An exception from a body becomes the command's answer instead of unwinding into the shell's
    // call.
    reply.send_text(escaped_error(row->name, std::current_exception()));
  }
  return true;
}

startup::CommandDispatcher make_command_dispatcher(CommandEnv env) {
  // Copies of the dispatcher share this one constant environment.
  auto shared = std::make_shared<const CommandEnv>(std::move(env));
  return [shared](std::string_view name, startup::PageArgs args, startup::CommandDone done) {
    if (!invoke_handler(*shared, name, std::move(args), done))
      done(std::unexpected(startup::unknown_command(name)));
  };
}

}  // namespace quarvel::commands
