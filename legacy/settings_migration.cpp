// The carry-over of the earlier launcher's safe preferences into the migration record and prefs.
#include "legacy/settings_migration.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/log/log.hpp"
#include "core/platform/files.hpp"
#include "core/text/utf8.hpp"
#include "legacy/files.hpp"
#include "legacy/legacy_constants.hpp"
#include "legacy/migration_record.hpp"

namespace quarvel::legacy {
namespace {

using Value = nlohmann::json;

// The earlier file's parsed value, when it is a real file that reads as JSON.
std::optional<Value> read_legacy_settings(const std::filesystem::path& folder) {
  // The folder is checked before the file, so a link in place of either one is not followed to
  // settings kept elsewhere.
  if (!is_real_dir(folder))
    return std::nullopt;
  const std::filesystem::path file = folder / legacy_settings_file_name;
  if (!is_real_file(file))
    return std::nullopt;
  auto bytes = platform::read_file(file, max_record_bytes);
  if (!bytes)
    return std::nullopt;
  auto value = json::parse_value(*bytes);
  if (!value)
    return std::nullopt;
  return std::move(*value);
}

// Returns a pointer into object, valid only while object lives unchanged, or null when the key is
// absent.
const Value* member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_among(const Value& object, std::string_view key,
                                      std::initializer_list<std::string_view> accepted) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_string())
    return std::nullopt;
  const auto& text = v->get_ref<const std::string&>();
  // The comparison is exact: "RU" or "en-US" yields nothing for language.
  for (std::string_view a : accepted) {
    if (text == a)
      return text;
  }
  return std::nullopt;
}

std::optional<bool> flag(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  // Only a JSON true or false counts; 1 or "true" is treated like a missing key.
  if (v == nullptr || !v->is_boolean())
    return std::nullopt;
  return v->get<bool>();
}

// A JSON integer written without sign, fraction or exponent.
std::optional<std::uint64_t> count(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_number_unsigned())
    return std::nullopt;
  return v->get<std::uint64_t>();
}

// Each key is judged alone, so one bad value does not cost the others: {"language": "de",
// "motion": true} gives no language but motion true. A value that is not an object gives a result
// with every field absent.
LegacyPrefs take_prefs(const Value& value) {
  LegacyPrefs prefs;
  if (!value.is_object())
    return prefs;
  prefs.language = text_among(value, "language", {"ru", "en"});
  prefs.motion = flag(value, "motion");
  prefs.limit_mbps = count(value, "limitMBps");
  prefs.auto_close_on_launch = flag(value, "autoCloseOnLaunch");
  prefs.graphics_mode = text_among(value, "graphicsMode", {"auto", "full", "compat"});
  prefs.crash_reports = flag(value, "crashReports");
  prefs.route = text_among(value, "route", {"relay", "direct"});
  return prefs;
}

// The trimmed installDir text, when the object holds one that is not blank.
std::optional<std::string> install_dir_of(const Value& value) {
  if (!value.is_object())
    return std::nullopt;
  const Value* v = member(value, "installDir");
  if (v == nullptr || !v->is_string())
    return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(v->get_ref<const std::string&>());
  if (trimmed.empty())
    return std::nullopt;
  // trimmed points into the string held by value, so the caller gets a copy that outlives the
  // parsed JSON.
  return std::string(trimmed);
}

}  // namespace

Result<PrefsMigration> migrate_legacy_settings(const LegacyEnv& env, bool own_settings_exist) {
  const std::filesystem::path folder = env.config_base / constants::legacy_data_folder_name;
  PrefsMigration out;
  // The callback fills out by reference while it edits the record, and returns true only on the
  // path that has changed the record. When either flag is set already it returns before touching
  // the earlier file, so out keeps no preferences and config_read stays false.
  auto state = update_migration_state(env, [&](MigrationState& record) {
    if (record.done || record.config_migrated)
      return false;
    if (auto value = read_legacy_settings(folder)) {
      out.config_read = true;
      // Done before own_settings_exist is looked at, so the folder is recorded even when the
      // launcher's own settings win. Without a usable installDir the record keeps the value it
      // had.
      if (auto dir = install_dir_of(*value))
        record.legacy_install_dir = std::move(*dir);
      if (!own_settings_exist)
        out.prefs = take_prefs(*value);
    }
    // Set after a missing or unparsable file too, so that a later call does not try again.
    record.config_migrated = true;
    return true;
  });
  // A failed save drops out with any preferences in it, so the caller never applies values whose
  // carry-over was not recorded.
  if (!state)
    return fail(state.error());
  out.state = std::move(*state);
  // The message has the folder in redacted form and only says whether an install folder is
  // recorded, not which one.
  if (out.config_read) {
    log::log_line(
        fmt::format("launcher: migrated safe prefs from {} (legacy_install_dir_present={})",
                    log::redact_profile_path(text::to_utf8_lossy(folder.string())),
                    out.state.legacy_install_dir.has_value()));
  }
  return out;
}

}  // namespace quarvel::legacy
