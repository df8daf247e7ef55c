// The legacy clean-up's and settings carry-over's fixed names, in one place.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/constants.hpp"

namespace quarvel::legacy {

// The migration record: data folder / "migration" / "pellmarsh_removed.json".
inline constexpr std::string_view migration_folder_name = "migration";
inline constexpr std::string_view migration_file_name = "pellmarsh_removed.json";

// The earlier launcher's settings file, in its folder beside the data folder.
inline constexpr std::string_view legacy_settings_file_name = "settings.json";

// Default game folders of the three games.
inline constexpr std::string_view quarvel_folder_name = "QUARVEL";
inline constexpr std::string_view oskira_folder_name = "OSKIRA";
inline constexpr std::string_view pellmarsh_folder_name = "PELLMARSH";
// Outside Windows the games live under the profile's "Games" folder.
inline constexpr std::string_view games_folder_name = "Games";

inline constexpr std::string_view proc_root = "/proc";
// Read under exactly this name, without the prefixes of the environment settings.
inline constexpr std::string_view appimage_variable = "APPIMAGE";

// Bound on reading the migration record and the earlier launcher's settings file.
inline constexpr std::uint64_t max_record_bytes = constants::max_outside_bytes;

// The earlier game's metadata inside an install root, and its bound.
inline constexpr std::string_view meta_folder_name = ".pmh";
inline constexpr std::string_view manifest_file_name = "installed.json";
inline constexpr std::uint64_t max_manifest_bytes = 64ULL * 1024 * 1024;
// The earlier game's name in its manifest, and its program's names when the manifest has none.
inline constexpr std::string_view legacy_game_id = "pellmarsh";
inline constexpr std::string_view legacy_windows_exe_name = "PELLMARSH.exe";
inline constexpr std::string_view legacy_linux_exe_name = "PELLMARSH.x86_64";
inline constexpr std::array<std::string_view, 2> legacy_exe_names = {legacy_windows_exe_name,
                                                                     legacy_linux_exe_name};

// The running-game scan: a link target of a deleted file carries this mark (maybe repeatedly),
// and a process's first argument is read up to this bound (longer ones name no program).
inline constexpr std::string_view deleted_link_mark = " (deleted)";
inline constexpr std::size_t max_first_argument_bytes = 64 * 1024;

// The path guard's word lists, compared ignoring ASCII case.
inline constexpr std::array<std::string_view, 2> protected_product_names = {"quarvel", "oskira"};
inline constexpr std::array<std::string_view, 5> protected_folder_names = {
    "users", "games", "windows", "program files", "program files (x86)"};
// The system's own folders: nothing in them is ever an old installation (a home folder under one
// of them, as /var/home/ann, excepted).
inline constexpr std::array<std::string_view, 14> system_folders = {
    "/bin",    "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64",
    "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr",   "/var"};
// The guard refuses paths with fewer components (the root counts as one).
inline constexpr std::size_t min_guarded_components = 3;

// The folders the earlier game and its engine leave in an install root, removed whole in this
// order; links inside are removed only in the first.
inline constexpr std::array<std::string_view, 5> leftover_folder_names = {
    ".pmh", "logs", "shader_cache", "cache", ".godot"};
// The engine's user-data folders: roaming or local data / "Godot" ("godot" outside Windows) /
// "app_userdata" / "PELLMARSH".
inline constexpr std::string_view engine_folder_name_windows = "Godot";
inline constexpr std::string_view engine_folder_name = "godot";
inline constexpr std::string_view engine_userdata_folder_name = "app_userdata";
// Removal walks never go deeper than this below the folder they start in; what lies deeper
// stays and is counted as left.
inline constexpr std::size_t max_removal_depth = 128;

// The desktop integration outside Windows: the earlier launcher's entries in the data folder's
// "applications", the AppImages they start, and its scheme association in "mimeapps.list".
inline constexpr std::string_view applications_folder_name = "applications";
inline constexpr std::string_view mimeapps_file_name = "mimeapps.list";
inline constexpr std::string_view desktop_entry_word = "pellmarsh";  // in the lower-cased name
inline constexpr std::string_view desktop_entry_suffix = ".desktop";
inline constexpr std::string_view appimage_prefix = "pellmarsh-launcher";  // lower-cased name
inline constexpr std::string_view appimage_suffix = ".appimage";
inline constexpr std::string_view exec_key = "Exec=";
inline constexpr std::string_view scheme_handler_line = "x-scheme-handler/pellmarsh=";
// Bound on reading a desktop entry or a mimeapps.list.
inline constexpr std::uint64_t max_desktop_file_bytes = 1024 * 1024;

}  // namespace quarvel::legacy
