// The migration record's load, save and serialised load-modify-save.
#include "legacy/migration_record.hpp"

#include <mutex>

#include "core/platform/files.hpp"
#include "legacy/files.hpp"
#include "legacy/legacy_constants.hpp"

namespace quarvel::legacy {
namespace {

// Held from load to save by update_migration_state and around the write by save_migration_state,
// so whole-record writes follow one another, while plain loads go without it.
std::mutex record_mutex;

Status save_locked(const LegacyEnv& env, const MigrationState& state) {
  return write_file_atomic(migration_state_path(env), migration_state_to_json(state));
}

}  // namespace

MigrationState load_migration_state(const LegacyEnv& env) {
  const std::filesystem::path path = migration_state_path(env);
  if (!is_real_file(path))
    return {};
  auto bytes = platform::read_file(path, max_record_bytes);
  if (!bytes)
    return {};
  auto state = parse_migration_state_json(*bytes);
  if (!state)
    return {};
  return std::move(*state);
}

Status save_migration_state(const LegacyEnv& env, const MigrationState& state) {
  std::lock_guard lock(record_mutex);
  return save_locked(env, state);
}

Result<MigrationState> update_migration_state(const LegacyEnv& env,
                                              const std::function<bool(MigrationState&)>& change) {
  std::lock_guard lock(record_mutex);
  // Loading takes no lock, so it can run under the one held here. The save goes through
  // save_locked because save_migration_state would lock the same non-recursive mutex again. When
  // that save fails, the changed state is dropped and the caller gets the error.
  MigrationState state = load_migration_state(env);
  if (!change(state))
    return state;
  if (auto saved = save_locked(env, state); !saved)
    return fail(saved.error());
  return state;
}

}  // namespace quarvel::legacy
