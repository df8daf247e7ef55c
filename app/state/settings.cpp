// settings.json: the whole default, the reader, the pretty writer and the serialised atomic save.
#include "app/state/settings.hpp"

#include <mutex>

#include "core/base/constants.hpp"
#include "core/json/writer.hpp"
#include "core/platform/files.hpp"
#include "core/platform/folders.hpp"

namespace quarvel::state {
namespace {

// One save at a time, from the copy of the settings to the rename, so the file never ends older
// than the last change that was saved.
std::mutex settings_save_mutex;

Status write_settings_locked(const std::filesystem::path& data_dir, const Settings& settings) {
  return platform::write_file_atomic(data_dir / settings_file_name, settings_to_json(settings));
}

}  // namespace

std::string default_graphics_mode() {
  return std::string(default_graphics_mode_text);
}
std::string default_route() {
  return std::string(default_route_text);
}

Settings default_settings() {
  const std::filesystem::path base =
      platform::local_app_data_folder().value_or(std::filesystem::path("."));
  Settings s;
  s.install_dir = (base / constants::install_folder_name).string();
  s.limit_mbps = 0;
  s.language = std::string(default_language);
  s.channel = std::string(default_channel);
  s.remember = true;
  return s;
}

Settings load_settings(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, max_state_file_bytes);
  if (!bytes)
    return default_settings();
  auto settings = json::parse<Settings>(*bytes);
  if (!settings)
    return default_settings();
  return std::move(*settings);
}

std::string settings_to_json(const Settings& settings) {
  return json::write_record_pretty(settings);
}

Status save_settings(const std::filesystem::path& data_dir, const Guarded<Settings>& settings) {
  std::lock_guard save(settings_save_mutex);
  return write_settings_locked(data_dir, settings.get());
}

Status save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  std::lock_guard save(settings_save_mutex);
  return write_settings_locked(data_dir, settings);
}

}  // namespace quarvel::state
