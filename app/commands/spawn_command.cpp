// Spawning an asynchronous command.
#include "app/commands/spawn_command.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/async/spawn_logged.hpp"

namespace quarvel::commands {

namespace {

// A plain coroutine taking its inputs by value, so they live as long as its frame.
asio::awaitable<void> run_command(const CommandRow* row, CommandEnv env, Arguments args,
                                  Reply reply) {
  if (auto checked = args.check(*row); !checked) {
    reply.send_text(checked.error());
    co_return;
  }
  std::exception_ptr escaped;
  try {
    auto task = row->async_body(std::move(env), std::move(args));
    reply.send(co_await std::move(task));
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    Error error = escaped_error(row->name, escaped);
    async::log_escaped(error);
    reply.send_text(error);
  }
}

}  // namespace

void spawn_command(const CommandRow& row, CommandEnv env, Arguments args, Reply reply) {
  auto executor = env.executor;
  async::spawn_logged(executor,
                      run_command(&row, std::move(env), std::move(args), std::move(reply)),
                      std::string(row.name));
}

}  // namespace quarvel::commands
