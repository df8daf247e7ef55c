// The earlier game's records: readers and the migration record's text.
#include "legacy/legacy_records.hpp"

#include "core/json/writer.hpp"

namespace quarvel::legacy {

Result<LegacyManifest> parse_legacy_manifest_json(std::string_view bytes) {
  return json::parse<LegacyManifest>(bytes);
}

Result<MigrationState> parse_migration_state_json(std::string_view bytes) {
  return json::parse<MigrationState>(bytes);
}

std::string migration_state_to_json(const MigrationState& state) {
  return json::write_record_pretty(state);
}

}  // namespace quarvel::legacy
