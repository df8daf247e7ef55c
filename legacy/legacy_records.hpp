// The earlier game's records: its install folders' .pmh/installed.json and the migration record.
//
// Both are read with the one strict JSON reader (object or array form, unknown keys skipped, a
// repeated key or a bad value fails the whole record, no partial results). The readers check no
// paths and no game names; the clean-up does. The migration record's text is written pretty, every
// key always present, in declared order. Pure functions: no files, no locks; errors are parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"

namespace quarvel::legacy {

// One file the earlier launcher installed.
struct LegacyFile {
  std::string path;  // relative, "/"-separated
  std::uint64_t size = 0;

  bool operator==(const LegacyFile&) const = default;
};

// The earlier game's .pmh/installed.json. Every field may be left out.
struct LegacyManifest {
  std::optional<std::string> game;  // null means absent
  std::string exe;                  // null is an error
  std::vector<LegacyFile> files;

  bool operator==(const LegacyManifest&) const = default;
};

// The migration record: what the clean-up and the settings carry-over have finished. Every field
// may be left out and then keeps its default.
struct MigrationState {
  bool done = false;
  bool config_migrated = false;
  std::optional<std::string> legacy_install_dir;
  std::vector<std::string> completed_roots;
  std::uint64_t removed_roots_count = 0;
  std::uint64_t freed_bytes = 0;
  std::uint64_t preserved_foreign_files = 0;
  bool notice_pending = false;
  bool userdata_done = false;
  bool desktop_done = false;
  bool legacy_config_removed = false;

  bool operator==(const MigrationState&) const = default;
};

constexpr auto json_record(json::Tag<LegacyFile>) {
  return json::record<LegacyFile>("LegacyFile", json::required("path", &LegacyFile::path),
                                  json::defaulted("size", &LegacyFile::size));
}

constexpr auto json_record(json::Tag<LegacyManifest>) {
  return json::record<LegacyManifest>("LegacyManifest",
                                      json::defaulted("game", &LegacyManifest::game),
                                      json::defaulted("exe", &LegacyManifest::exe),
                                      json::defaulted("files", &LegacyManifest::files));
}

// The record's eleven keys, exactly, in the order of the file and of the array form.
constexpr auto json_record(json::Tag<MigrationState>) {
  using M = MigrationState;
  return json::record<M>("MigrationState", json::defaulted("done", &M::done),
                         json::defaulted("configMigrated", &M::config_migrated),
                         json::defaulted("legacyInstallDir", &M::legacy_install_dir),
                         json::defaulted("completedRoots", &M::completed_roots),
                         json::defaulted("removedRootsCount", &M::removed_roots_count),
                         json::defaulted("freedBytes", &M::freed_bytes),
                         json::defaulted("preservedForeignFiles", &M::preserved_foreign_files),
                         json::defaulted("noticePending", &M::notice_pending),
                         json::defaulted("userdataDone", &M::userdata_done),
                         json::defaulted("desktopDone", &M::desktop_done),
                         json::defaulted("legacyConfigRemoved", &M::legacy_config_removed));
}

// a + b, staying at 2^64 - 1 instead of wrapping: every counter of the clean-up adds this way.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Reads an earlier .pmh/installed.json; the reader's error as it is (callers add the context).
Result<LegacyManifest> parse_legacy_manifest_json(std::string_view bytes);

// Reads the migration record; the reader's error as it is.
Result<MigrationState> parse_migration_state_json(std::string_view bytes);

// The record's text: pretty with a two-space indent, all eleven keys, no final line feed.
std::string migration_state_to_json(const MigrationState& state);

}  // namespace quarvel::legacy
