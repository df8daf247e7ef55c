// The migration record on disk: data folder / "migration" / "pellmarsh_removed.json".
//
// Its writers are the settings carry-over at start-up, the clean-up run and the acknowledgement of
// the clean-up notice. Each save writes the whole record through the atomic write, so a reader sees
// the old or the new file, and one process-wide record lock serialises every load-modify-save
// (update_migration_state, save_migration_state, the carry-over), so two writers never lose each
// other's change: a writer that changes part of the record does so in update_migration_state.
// Loading needs no lock and never fails: a record that is missing, not a real file (a folder, a
// link, a FIFO), unreadable or not a valid record gives the default, promptly and without a log
// line. Blocking file work; errors are io (or disk_full).
#pragma once

#include <functional>

#include "core/base/error.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/legacy_records.hpp"

namespace quarvel::legacy {

// The record, or the default record when it cannot be used.
MigrationState load_migration_state(const LegacyEnv& env);

// Writes state as the whole record (creating the "migration" folder), under the record lock.
Status save_migration_state(const LegacyEnv& env, const MigrationState& state);

// Under the record lock: loads the record, lets change modify it and, when change returns true,
// saves it. Returns the record as it then stands, or the save's error.
Result<MigrationState> update_migration_state(const LegacyEnv& env,
                                              const std::function<bool(MigrationState&)>& change);

}  // namespace quarvel::legacy
