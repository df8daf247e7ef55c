// One clean-up pass: the earlier game's old installations, its user data, the desktop
// integration and the earlier launcher's configuration folder, in that order.
//
// The pass refuses to begin while the earlier game runs (running_game.hpp) and asks again before
// each root it has not removed yet and before the user data, so the game's files and saves never
// go while it runs. Every finished step is merged into the migration record on disk under the
// record lock (update_migration_state): a change another writer made meanwhile (the player's
// acknowledgement of the notice) is kept, and the next pass resumes after the last saved step.
// Roots are recorded by legacy_root_key. The earlier launcher's folder goes only when the config
// base is absolute and the path guard accepts it; otherwise the step is passed over. Log lines
// "launcher: legacy cleanup ..." for each outcome. Blocking file work, run on the blocking pool,
// one pass at a time.
#pragma once

#include <functional>
#include <string_view>

#include "core/base/error.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/legacy_records.hpp"

namespace quarvel::legacy {

enum class CleanupEnd {
  already_done,  // the record was done before the pass: nothing examined or changed
  blocked,       // the earlier game runs: nothing more this pass
  completed,     // every step ran and the record is done
};

// How a pass ended, with the record as it then stands.
struct CleanupOutcome {
  CleanupEnd end = CleanupEnd::completed;
  MigrationState state;
};

// The names of the steps after whose save after_step is called.
inline constexpr std::string_view step_root = "root";
inline constexpr std::string_view step_userdata = "userdata";
inline constexpr std::string_view step_desktop = "desktop";
inline constexpr std::string_view step_config = "config";
inline constexpr std::string_view step_done = "done";

struct CleanupHooks {
  // A test seam: called after each step's save with the step's name.
  std::function<void(std::string_view step)> after_step;
};

// The pass. Fails when a save of the record fails ("save the migration record", its cause the
// write's error) or the earlier launcher's folder cannot be made canonical ("canonicalize legacy
// config"); what was saved before stays.
Result<CleanupOutcome> run_legacy_cleanup(const LegacyEnv& env, const CleanupHooks& hooks = {});

}  // namespace quarvel::legacy
