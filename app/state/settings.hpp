// The player's settings and settings.json: defaults, reader, pretty writer and serialised save.
//
// Owns settings.json in the data folder. It is read once at start-up by load_settings (the whole
// default on any failure, silently) and rewritten whole by save_settings after every change. Every
// save goes through the one atomic write (a new temporary file beside it, flushed, renamed over it)
// and saves are serialised by one process-wide save lock held from the copy of the settings to the
// rename, so a crash, an exit or two concurrent saves leave either the previous or the newest
// complete file, never a shortened, mixed or older one. The settings themselves live behind the
// Launcher's `settings` lock (a Guarded<Settings>); that lock is held only for the copy.
// save_settings may run on any thread; its errors are io (or disk_full) and name the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/state_constants.hpp"
#include "core/base/error.hpp"
#include "core/base/guarded.hpp"
#include "core/json/reader.hpp"

namespace quarvel::state {

// The player's configuration. Values are not checked against allowed sets when read: each user of
// a field decides what an unexpected text means. Members start at their values for absent keys.
struct Settings {
  std::string install_dir;       // the install folder, as UTF-8 text
  std::uint64_t limit_mbps = 0;  // download limit in MiB/s; 0 means no limit
  std::string language;          // "ru" or "en"
  std::string channel;           // "stable" or "playtest"
  bool remember = false;         // keep the signed-in account in session.json
  bool motion = true;
  bool auto_close_on_launch = true;
  std::string last_version;  // the launcher version that last wrote the file
  std::string graphics_mode{default_graphics_mode_text};
  bool crash_reports = false;
  bool crash_fallback = false;
  std::string route{default_route_text};
  bool relay_suggested = false;
  std::vector<std::string> read_news_ids;

  bool operator==(const Settings&) const = default;
};

// settings.json's keys in declared order; the first five are required in the object form and in
// the array form, the rest may be left out of both.
constexpr auto json_record(json::Tag<Settings>) {
  return json::record<Settings>(
      "Settings", json::required("installDir", &Settings::install_dir),
      json::required("limitMBps", &Settings::limit_mbps),
      json::required("language", &Settings::language),
      json::required("channel", &Settings::channel),
      json::required("remember", &Settings::remember), json::defaulted("motion", &Settings::motion),
      json::defaulted("autoCloseOnLaunch", &Settings::auto_close_on_launch),
      json::defaulted("lastVersion", &Settings::last_version),
      json::defaulted("graphicsMode", &Settings::graphics_mode),
      json::defaulted("crashReports", &Settings::crash_reports),
      json::defaulted("crashFallback", &Settings::crash_fallback),
      json::defaulted("route", &Settings::route),
      json::defaulted("relaySuggested", &Settings::relay_suggested),
      json::defaulted("readNewsIds", &Settings::read_news_ids));
}

// The values of absent keys.
std::string default_graphics_mode();
std::string default_route();

// The whole default, used in place of a settings.json that cannot be used. Its install folder is
// the local application-data folder joined with "QUARVEL" (or "./QUARVEL" without one), read from
// the platform at each call.
Settings default_settings();

// Reads settings.json; the whole default when the file cannot be read or does not read as Settings
// (nothing is logged, the file is not touched).
Settings load_settings(const std::filesystem::path& path);

// settings.json's text: pretty, two-space indent, every key in declared order, no final line feed.
std::string settings_to_json(const Settings& settings);

// Writes data_dir/settings.json from a copy of the current settings, taken under their lock after
// the save lock is held. Callers change the settings, release their lock, then call this.
Status save_settings(const std::filesystem::path& data_dir, const Guarded<Settings>& settings);
// The same for a settings value no other thread can change yet (start-up, before the Launcher
// exists).
Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace quarvel::state
