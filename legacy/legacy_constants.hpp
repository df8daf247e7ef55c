// The legacy clean-up's and settings carry-over's fixed names, in one place.
#pragma once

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

}  // namespace quarvel::legacy
