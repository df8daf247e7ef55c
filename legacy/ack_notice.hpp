// The acknowledgement of the clean-up notice: the page's ack_legacy_cleanup_notice clears the
// record's noticePending here.
#pragma once

#include "core/base/error.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/legacy_records.hpp"

namespace quarvel::legacy {

// Under the record lock: loads the migration record and, when its notice is pending, clears it
// and saves the record (nothing is written when it was clear). The record as it then stands, or
// the save's error.
Result<MigrationState> ack_legacy_notice(const LegacyEnv& env);

}  // namespace quarvel::legacy
