// The legacy clean-up's fixed environment: the folders and facts every step consults.
//
// Built once at start-up by build_legacy_env from the data folder and the install folder; it reads
// the known folders, the program's own path and APPIMAGE, and writes nothing. Immutable afterwards:
// each user holds its own copy. On Linux the known folders are the XDG ones (profile $HOME, roaming
// $XDG_CONFIG_HOME or ~/.config, local $XDG_DATA_HOME or ~/.local/share) and the Windows flag is
// false, which selects the clean-up's proc, desktop-entry and mimeapps.list branches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::legacy {

struct LegacyEnv {
  // The parent of the data folder; else the roaming application-data folder; else ".". The earlier
  // launcher's folder "pellmarsh-launcher" lies here, beside the launcher's own.
  std::filesystem::path config_base;
  std::filesystem::path data_dir;
  std::filesystem::path install_dir;  // the install folder of the launcher's settings
  std::filesystem::path proc_root;    // "/proc"; used only when windows is false
  std::optional<std::filesystem::path> profile;
  std::optional<std::filesystem::path> local_app_data;
  std::optional<std::filesystem::path> roaming_app_data;
  std::optional<std::filesystem::path> current_exe;  // the running launcher program
  std::optional<std::string> appimage;               // the raw APPIMAGE value, unset when absent
  bool windows = false;
  // Further folders the path guard protects with their whole subtree: the clean-up task hands each
  // pass the settings' install folder as it is then (it may have moved since the task began).
  std::vector<std::filesystem::path> more_protected_subtrees;

  bool operator==(const LegacyEnv&) const = default;
};

// Never fails and writes nothing.
LegacyEnv build_legacy_env(std::filesystem::path data_dir, std::filesystem::path install_dir);

// The default game folders, computed afresh at each call; none when their base folder is absent.
// With the Windows flag: local application data / NAME; without: profile / "Games" / NAME.
std::optional<std::filesystem::path> quarvel_game_dir(const LegacyEnv& env);
std::optional<std::filesystem::path> oskira_game_dir(const LegacyEnv& env);
std::optional<std::filesystem::path> pellmarsh_game_dir(const LegacyEnv& env);

// data_dir / "migration" / "pellmarsh_removed.json".
std::filesystem::path migration_state_path(const LegacyEnv& env);

}  // namespace quarvel::legacy
