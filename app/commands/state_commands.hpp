// get_state and check_server: the page's state snapshot with its timing lines, and a fresh look at
// the service.
//
// get_state logs "launcher: ui ready {} ms" once per process (the first call to complete, by one
// atomic exchange of the first-state flag, measured from the process start instant), and
// "launcher: get_state {} ms ok={}" for a call slower than 500 whole milliseconds or failed. The
// clock, the start instant and the flag are injected, so the edges are tested without waiting.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/commands/command_env.hpp"
#include "app/commands/reply.hpp"
#include "app/commands/snapshot.hpp"
#include "app/state/launcher.hpp"

namespace quarvel::commands {

// The snapshot's JSON text, or its failure (whose full text the page is told).
asio::awaitable<Answer> get_state_command(state::LauncherPtr launcher,
                                          std::optional<std::uint64_t> news_rev,
                                          SnapshotEnv snapshot, StateClock clock);

// Awaits one remote refresh (refresh_remote when refresh is empty); its outcome shows through
// get_state only.
asio::awaitable<void> check_server_command(
    state::LauncherPtr launcher, std::function<asio::awaitable<void>(state::LauncherPtr)> refresh);

}  // namespace quarvel::commands
