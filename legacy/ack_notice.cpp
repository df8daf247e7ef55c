// Clearing the pending clean-up notice in the migration record.
#include "legacy/ack_notice.hpp"

#include "legacy/migration_record.hpp"

namespace quarvel::legacy {

Result<MigrationState> ack_legacy_notice(const LegacyEnv& env) {
  return update_migration_state(env, [](MigrationState& state) {
    if (!state.notice_pending)
      return false;
    state.notice_pending = false;
    return true;
  });
}

}  // namespace quarvel::legacy
