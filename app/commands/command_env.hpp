// What the commands run with: the shared state, the shell, the runtime and the parts a test may
// hand its own of (the play flow's environment, the browser opener, the plan, the refresh, the
// clock).
//
// One CommandEnv is built by the program (program_commands.hpp) and copied into every asynchronous
// command's task, so each part is a handle or a callable that is cheap to copy and safe from any
// thread. Tests build their own with fakes.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/play/launch_game.hpp"
#include "app/shell/shell.hpp"
#include "app/site/open_site_url.hpp"
#include "app/startup/command_seam.hpp"
#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "core/async/executors.hpp"
#include "core/base/error.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/plan.hpp"
#include "core/net/source_health.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::commands {

// The clock of get_state and the process-wide facts it measures against.
struct StateClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The process start instant.
  std::chrono::steady_clock::time_point start;
  // The first-state flag: false until the first get_state completes. Process-wide in the
  // program (first_state_flag()); a test hands its own.
  std::atomic<bool>* first_state = nullptr;
};

// The program's first-state flag.
std::atomic<bool>& first_state_flag();

struct CommandEnv {
  state::LauncherPtr launcher;
  app::ShellPtr shell;
  std::shared_ptr<state::EventSink> sink;
  // The serial runtime every asynchronous command runs on, and its blocking pool.
  async::SerialExecutor executor;
  async::PoolExecutor pool;
  install::EngineLimits engine_limits;
  // The sources' cooling, shared with the remote refresh (tests hand their own).
  net::SourceHealth* health = &net::SourceHealth::global();
  // The install plan that get_state's snapshot runs on the pool.
  std::function<install::InstallPlan(const std::filesystem::path&, const records::Manifest&)> plan =
      install::plan_install;
  // The remote refresh of check_server and of the update tasks; empty: remote::refresh_remote.
  std::function<asio::awaitable<void>(state::LauncherPtr)> refresh;
  // The play flow's environment.
  play::PlayEnv play;
  // Starts the browser on a link.
  site::Opener opener;
  site::Sites sites = site::builtin_sites();
  StateClock clock;
};

}  // namespace quarvel::commands
