// The clean-up pass: the steps in their order, each merged into the record on disk.
#include "legacy/cleanup_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/base/constants.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "legacy/candidates.hpp"
#include "legacy/desktop.hpp"
#include "legacy/files.hpp"
#include "legacy/migration_record.hpp"
#include "legacy/path_guard.hpp"
#include "legacy/removal.hpp"
#include "legacy/running_game.hpp"

namespace quarvel::legacy {
namespace {

// The conversion is lossy, so the text serves log lines only and must not be turned back into a
// path or a key.
std::string shown(const std::filesystem::path& path) {
  return text::to_utf8_lossy(path.native());
}

// state_ mirrors the record as of the last load or save. Each outcome run returns takes state_ by
// move, so a Pass is good for one run only, and both references must outlive it.
class Pass {
 public:
  Pass(const LegacyEnv& env, const CleanupHooks& hooks) : env_(env), hooks_(hooks) {}

  // Each step does its work first and saves its flag afterwards. A pass cut short between the two
  // repeats that step the next time, while steps whose flag is already set are passed over.
  Result<CleanupOutcome> run() {
    state_ = load_migration_state(env_);
    if (state_.done)
      return CleanupOutcome{CleanupEnd::already_done, std::move(state_)};
    if (game_running()) {
      log::log_line("launcher: legacy cleanup blocked: PELLMARSH process is running");
      return blocked();
    }
    // The list is returned by value and built once, so the saves inside the loop can replace
    // state_ without disturbing the iteration.
    for (const auto& candidate : legacy_candidates(env_, state_)) {
      const std::string key = legacy_root_key(candidate);
      // This must come before the process check: a recorded root is not touched, so the last
      // answer about the running game still holds.
      if (is_recorded(key))
        continue;
      if (game_running_since_work())
        return blocked_mid_way();
      if (auto removed = remove_root(candidate, key); !removed)
        return fail(std::move(removed.error()));
    }
    if (!state_.userdata_done) {
      if (game_running_since_work())
        return blocked_mid_way();
      const std::uint64_t freed = remove_legacy_userdata(env_);
      if (auto saved = save(step_userdata,
                            [&](MigrationState& m) {
                              // Adds to the total in the record, not to a fresh count, so the
                              // bytes of earlier passes stay in it: 500 recorded and 200 freed now
                              // give 700.
                              m.freed_bytes = saturating_add(m.freed_bytes, freed);
                              m.userdata_done = true;
                            });
          !saved) {
        return fail(std::move(saved.error()));
      }
    }
    if (!state_.desktop_done) {
      // On Windows there is nothing to remove, yet the flag is still saved and the step counts as
      // finished. completed_roots also holds keys from earlier passes, so an entry that points
      // into a root removed before an interruption is still recognised.
      const std::uint64_t freed =
          env_.windows ? 0 : remove_desktop_integration(env_, state_.completed_roots);
      if (auto saved = save(step_desktop,
                            [&](MigrationState& m) {
                              m.freed_bytes = saturating_add(m.freed_bytes, freed);
                              m.desktop_done = true;
                            });
          !saved) {
        return fail(std::move(saved.error()));
      }
    }
    // Until config_migrated is set the folder stays and no save is made, so legacy_config_removed
    // stays false.
    if (!state_.legacy_config_removed && state_.config_migrated) {
      // Zero also stands for a folder that was passed over, and the flag is set in that case too.
      // Only an error keeps the step open.
      auto freed = remove_legacy_config();
      if (!freed)
        return fail(std::move(freed.error()));
      if (auto saved = save(step_config,
                            [&](MigrationState& m) {
                              m.freed_bytes = saturating_add(m.freed_bytes, *freed);
                              m.legacy_config_removed = true;
                            });
          !saved) {
        return fail(std::move(saved.error()));
      }
    }
    // Saved last, because a record with this flag makes the next pass return at once without
    // looking at the single steps.
    if (auto saved = save(step_done, [](MigrationState& m) { m.done = true; }); !saved)
      return fail(std::move(saved.error()));
    // The totals are read here, before the return moves state_ away.
    log::log_line(fmt::format(
        "launcher: legacy cleanup complete roots={} freed={} bytes foreign_kept={} notice={}",
        state_.removed_roots_count, state_.freed_bytes, state_.preserved_foreign_files,
        state_.notice_pending));
    return CleanupOutcome{CleanupEnd::completed, std::move(state_)};
  }

 private:
  bool game_running() {
    fresh_check_ = true;
    return legacy_game_running(env_);
  }

  // Asks again only when something was examined or removed since the last answer, so a pass over
  // recorded roots alone scans the processes once.
  bool game_running_since_work() { return !fresh_check_ && game_running(); }

  // Nothing may read state_ after this call, since the outcome now owns it.
  CleanupOutcome blocked() { return CleanupOutcome{CleanupEnd::blocked, std::move(state_)}; }

  Result<CleanupOutcome> blocked_mid_way() {
    log::log_line("launcher: legacy cleanup paused/blocked mid-way: PELLMARSH process is running");
    return blocked();
  }

  bool is_recorded(const std::string& key) const {
    return std::find(state_.completed_roots.begin(), state_.completed_roots.end(), key) !=
           state_.completed_roots.end();
  }

  // The change is applied to the record handed in by update_migration_state, and the merged result
  // then becomes state_. A change must therefore write through m: copying values from state_ could
  // overwrite what another writer saved meanwhile.
  template <typename Change>
  Status save(std::string_view step, Change change) {
    auto saved = update_migration_state(env_, [&](MigrationState& m) {
      change(m);
      return true;
    });
    if (!saved)
      return fail(std::move(saved.error()).wrap("save the migration record"));
    state_ = std::move(*saved);
    // The hook is empty by default, and calling an empty std::function throws. It runs after
    // state_ is replaced, so the step is already recorded when it is called.
    if (hooks_.after_step)
      hooks_.after_step(step);
    return {};
  }

  Status remove_root(const std::filesystem::path& candidate, const std::string& key) {
    // Cleared before the inspection, so even a candidate that ends up skipped leads to a new
    // process scan before the next one.
    fresh_check_ = false;
    auto root = inspect_legacy_root(env_, candidate);
    // A candidate that cannot be proved is logged and left unrecorded, but it counts as success,
    // so one bad folder does not stop the rest of the pass.
    if (!root) {
      log::log_line(fmt::format("launcher: legacy cleanup skipped {}: {}", shown(candidate),
                                root.error().full_text()));
      return {};
    }
    const RootRemoval removal = remove_legacy_root(env_, candidate, *root);
    if (auto saved = save(step_root,
                          [&](MigrationState& m) {
                            m.freed_bytes = saturating_add(m.freed_bytes, removal.freed_bytes);
                            m.preserved_foreign_files =
                                saturating_add(m.preserved_foreign_files, removal.foreign_files);
                            m.removed_roots_count = saturating_add(m.removed_roots_count, 1);
                            // Looks in m and not in state_, because the record on disk may have
                            // gained the key since this pass last read it. Each key is kept once.
                            if (std::find(m.completed_roots.begin(), m.completed_roots.end(),
                                          key) == m.completed_roots.end()) {
                              m.completed_roots.push_back(key);
                            }
                            m.notice_pending = true;
                          });
        !saved) {
      return saved;
    }
    log::log_line(fmt::format("launcher: legacy cleanup removed {} freed={} bytes foreign_kept={}",
                              shown(candidate), removal.freed_bytes, removal.foreign_files));
    return {};
  }

  // The earlier launcher's folder in an absolute config base, when the guard accepts it as
  // written and canonical and it is not the launcher's own data folder. Without a home the config
  // base is "." and the folder would be the working folder's: passed over.
  Result<std::uint64_t> remove_legacy_config() {
    if (!env_.config_base.is_absolute())
      return 0;
    const std::filesystem::path folder = env_.config_base / constants::legacy_data_folder_name;
    if (!is_real_dir(folder) || !legacy_path_guard(env_, folder))
      return 0;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(folder, ec);
    // This error ends the pass before the done flag is saved, so a later pass comes back to this
    // step.
    if (ec) {
      return fail(Error("canonicalize legacy config", ErrorKind::io).caused_by(ec.message()));
    }
    const auto own = std::filesystem::canonical(env_.data_dir, ec);
    if (!ec && path_component_keys(own, false) == path_component_keys(canonical, false))
      return 0;
    // The path as written can pass the guard while a link on the way leads elsewhere, so the
    // resolved path has to pass as well.
    if (!legacy_path_guard(env_, canonical))
      return 0;
    const std::uint64_t freed = remove_tree_counting(folder, false);
    log::log_line(fmt::format("launcher: legacy cleanup removed old config {} freed={} bytes",
                              shown(folder), freed));
    return freed;
  }

  const LegacyEnv& env_;
  const CleanupHooks& hooks_;
  MigrationState state_;
  bool fresh_check_ = false;
};

}  // namespace

Result<CleanupOutcome> run_legacy_cleanup(const LegacyEnv& env, const CleanupHooks& hooks) {
  return Pass(env, hooks).run();
}

}  // namespace quarvel::legacy
