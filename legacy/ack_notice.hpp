// The player's acknowledgement of the clean-up notice, in the migration record.
//
// Clears noticePending in the record on disk under the record lock (update_migration_state), so
// a clean-up pass saving at the same time neither loses it nor has a root or flag dropped by it.
// Nothing is written when no notice is pending. Blocking file work, from any thread.
#pragma once

#include "core/base/error.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/legacy_records.hpp"

namespace quarvel::legacy {

// The record as it then stands, or the save's error.
Result<MigrationState> ack_legacy_notice(const LegacyEnv& env);

}  // namespace quarvel::legacy
