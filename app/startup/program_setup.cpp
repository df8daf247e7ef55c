// The program's process settings, its runtime and the install engine's environment.
#include "app/startup/program_setup.hpp"

#include <csignal>

#include "core/net/source_health.hpp"

namespace quarvel::startup {

void apply_process_settings() {
  std::signal(SIGPIPE, SIG_IGN);
}

async::Runtime& program_runtime() {
  // Never destroyed: its threads run until the process ends.
  static async::Runtime* const runtime = async::Runtime::start().release();
  return *runtime;
}

install::EngineEnv program_engine_env(async::Runtime& runtime) {
  return install::EngineEnv{.blocking = runtime.pool(),
                            .limits = install::EngineLimits{},
                            .health = &net::SourceHealth::global()};
}

}  // namespace quarvel::startup
