// The play flow's real surroundings: the machine description and graphics choice of the system
// side, the crash-report task as the game end's report hook, and the orderly close for the
// auto-close after a clean end.
//
// play_env only wires; what each part does and on which thread is said where it lives
// (app/system, app/reports, app/startup). The program builds one PlayEnv for every "play".
#pragma once

#include <memory>

#include "app/play/launch_game.hpp"
#include "app/shell/shell.hpp"
#include "app/startup/close_launcher.hpp"
#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "app/system/system_info.hpp"
#include "core/async/executors.hpp"

namespace quarvel::play {

struct PlayParts {
  app::ShellPtr shell;
  state::LauncherPtr launcher;
  std::shared_ptr<state::EventSink> sink;
  async::SerialExecutor runtime;  // the serial executor the crash report runs on
  async::PoolExecutor pool;       // the blocking pool
  system::SystemQuery query = system::machine_query();
  // How the orderly close ends the process (tests observe it instead).
  startup::ExitTimings exit_timings{};
  startup::EndProcess end_process{};
};

[[nodiscard]] PlayEnv play_env(PlayParts parts);

}  // namespace quarvel::play
