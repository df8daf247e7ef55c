// The legacy environment: building it from the platform, the default game folders, the record path.
#include "legacy/legacy_env.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/platform/folders.hpp"
#include "legacy/legacy_constants.hpp"

namespace quarvel::legacy {
namespace {

// The data folder's parent; a trailing separator does not count as a level.
std::filesystem::path parent_of(const std::filesystem::path& folder) {
  // For "/home/ann/.config/quarvel/" has_filename is false, so the first step gives
  // "/home/ann/.config/quarvel" and the second "/home/ann/.config"; one parent_path alone would
  // return the data folder itself.
  const std::filesystem::path trimmed = folder.has_filename() ? folder : folder.parent_path();
  return trimmed.parent_path();
}

// The running program's path, from the proc root's "self/exe" link.
std::optional<std::filesystem::path> running_program(const std::filesystem::path& proc) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc / "self" / "exe", ec);
  if (ec || exe.empty())
    return std::nullopt;
  return exe;
}

// The one place where the Windows flag chooses the base folder; an absent base gives none rather
// than a relative path.
std::optional<std::filesystem::path> game_dir(const LegacyEnv& env, std::string_view name) {
  if (env.windows) {
    if (!env.local_app_data)
      return std::nullopt;
    return *env.local_app_data / name;
  }
  if (!env.profile)
    return std::nullopt;
  return *env.profile / games_folder_name / name;
}

}  // namespace

LegacyEnv build_legacy_env(std::filesystem::path data_dir, std::filesystem::path install_dir) {
  LegacyEnv env;
  env.roaming_app_data = platform::roaming_app_data_folder();
  env.local_app_data = platform::local_app_data_folder();
  env.profile = platform::profile_folder();
  // Must come before data_dir is moved into env below, since the parent is taken from it.
  env.config_base = parent_of(data_dir);
  // A data folder given as a bare name such as "quarvel" has an empty parent, so the fallback
  // applies.
  if (env.config_base.empty()) {
    env.config_base = env.roaming_app_data.value_or(std::filesystem::path("."));
  }
  env.data_dir = std::move(data_dir);
  env.install_dir = std::move(install_dir);
  env.proc_root = std::filesystem::path(proc_root);
  // Reads env.proc_root, so that field has to be set first.
  env.current_exe = running_program(env.proc_root);
  // The string copy gives getenv the terminating zero a string_view does not promise. A variable
  // that is set but empty is kept as an empty string, not as none.
  if (const char* value = std::getenv(std::string(appimage_variable).c_str())) {
    env.appimage = std::string(value);
  }
  env.windows = false;
  return env;
}

std::optional<std::filesystem::path> quarvel_game_dir(const LegacyEnv& env) {
  return game_dir(env, quarvel_folder_name);
}
std::optional<std::filesystem::path> oskira_game_dir(const LegacyEnv& env) {
  return game_dir(env, oskira_folder_name);
}
std::optional<std::filesystem::path> pellmarsh_game_dir(const LegacyEnv& env) {
  return game_dir(env, pellmarsh_folder_name);
}

std::filesystem::path migration_state_path(const LegacyEnv& env) {
  return env.data_dir / migration_folder_name / migration_file_name;
}

}  // namespace quarvel::legacy
