// The state snapshot that the page reads with get_state: one JSON object, every object in it with
// its keys in ascending byte order, built afresh from the Launcher on every call.
//
// Reads the Launcher part by part, each under its own lock held only for the copy, so the
// snapshot is consistent within a part but not across parts. The plan of the current channel runs
// on the blocking pool with no lock held; install_context and diagnostics_json take their own
// locks one at a time. Only the plan job can fail; its error's text is the reply. Never in the
// snapshot: the session's token and playerId, the endpoints, the refresh's channel errors, the
// pending join code, and the settings remember, lastVersion, crashFallback and relaySuggested.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/state/launcher.hpp"
#include "core/async/executors.hpp"
#include "core/base/error.hpp"
#include "core/install/plan.hpp"
#include "core/json/writer.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::commands {

struct SnapshotEnv {
  // The blocking pool that runs the plan.
  async::PoolExecutor pool;
  // The plan of an install folder for a manifest (install::plan_install unless a test hands its
  // own).
  std::function<install::InstallPlan(const std::filesystem::path&, const records::Manifest&)> plan =
      install::plan_install;
};

// news_rev: the revision of the news the page already has; "news" is left out when it equals the
// stored one.
asio::awaitable<Result<json::Sorted>> state_snapshot(state::LauncherPtr launcher,
                                                     std::optional<std::uint64_t> news_rev,
                                                     SnapshotEnv env);

}  // namespace quarvel::commands
