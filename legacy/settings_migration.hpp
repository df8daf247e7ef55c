// The once-only carry-over of the earlier launcher's safe preferences.
//
// Reads config base / "pellmarsh-launcher" / "settings.json" (only when the folder is a real folder
// and the file a real file) at most once per data folder: the migration record's configMigrated
// flag is set and the record saved whether or not the file exists. Only the safe preferences of
// exactly the expected form are taken; installDir is never a preference, it becomes the record's
// legacyInstallDir for the candidate search. The preferences are returned as optionals; the
// launcher applies each present one to its own settings. Runs once, while the launcher state is
// built, under the migration record's lock. The only error is the failed save of the record (io).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/legacy_records.hpp"

namespace quarvel::legacy {

// The carried-over preferences; each is present only when the earlier file held its key with an
// accepted value.
struct LegacyPrefs {
  std::optional<std::string> language;  // "ru" or "en"
  std::optional<bool> motion;
  std::optional<std::uint64_t> limit_mbps;  // a non-negative JSON integer
  std::optional<bool> auto_close_on_launch;
  std::optional<std::string> graphics_mode;  // "auto", "full" or "compat"
  std::optional<bool> crash_reports;
  std::optional<std::string> route;  // "relay" or "direct"

  bool operator==(const LegacyPrefs&) const = default;
};

struct PrefsMigration {
  // Absent when nothing is taken over: the record said done or configMigrated, no earlier file was
  // read, or the launcher's own settings.json existed.
  std::optional<LegacyPrefs> prefs;
  MigrationState state;      // the record as it stands after the call
  bool config_read = false;  // the earlier settings file was read and parsed as JSON in this call
};

// own_settings_exist: the launcher's own settings.json existed at start-up; then its settings win
// and no preference is taken (legacyInstallDir is still recorded).
Result<PrefsMigration> migrate_legacy_settings(const LegacyEnv& env, bool own_settings_exist);

}  // namespace quarvel::legacy
