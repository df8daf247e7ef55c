// The start-up tasks in their order, each spawned on the program's runtime.
#include "app/program/startup_tasks.hpp"

#include <asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "app/legacy_cleanup/legacy_cleanup_task.hpp"
#include "app/remote/refresh_loop.hpp"
#include "app/self_update/self_update.hpp"
#include "app/system/system_info.hpp"
#include "core/async/spawn_logged.hpp"

namespace quarvel::program {

namespace {

// The self-update's block; its frame keeps the sink alive for the task's raw reference.
asio::awaitable<void> self_update_block(std::shared_ptr<state::EventSink> sink,
                                        async::PoolExecutor pool,
                                        std::filesystem::path program_path) {
  self_update::SelfUpdateEnv env;
  env.sink = sink.get();
  env.program_path = std::move(program_path);
  co_await self_update::run_self_update(std::move(pool), std::move(env));
}

}  // namespace

std::vector<startup::TaskStarter> startup_tasks(StartupTaskEnv env) {
  auto sink = app::event_sink(env.shell);
  const async::SerialExecutor executor = env.runtime->executor();
  const async::PoolExecutor pool = env.runtime->pool();
  std::vector<startup::TaskStarter> tasks;

  // 1. The legacy clean-up.
  tasks.emplace_back([runtime = env.runtime, sink, launcher = env.launcher] {
    legacy_cleanup::start_legacy_cleanup(*runtime, sink, launcher);
  });

  // 2. The system information, then the "system" event.
  tasks.emplace_back([executor, pool, sink, env] {
    async::spawn_logged(executor,
                        system::system_info_task(
                            {.shell = env.shell, .launcher = env.launcher, .pool = pool}, sink),
                        "system information");
  });

  // 3. The self-update.
  tasks.emplace_back([executor, pool, sink, path = env.program_path] {
    async::spawn_logged(executor, self_update_block(sink, pool, path), "self-update");
  });

  // 4. The remote refresh loop, which never ends by itself.
  tasks.emplace_back([executor, sink, launcher = env.launcher] {
    remote::start_remote_refresh_loop(executor, sink, launcher);
  });
  return tasks;
}

}  // namespace quarvel::program
