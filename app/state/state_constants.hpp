// The launcher state's fixed names and counts, in one place.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/constants.hpp"

namespace quarvel::state {

// The player's settings and the remembered session, both in the data folder.
inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view session_file_name = "session.json";

// Bound on reading the launcher's own state files.
inline constexpr std::uint64_t max_state_file_bytes = constants::max_outside_bytes;

// The whole-default values that are not taken from the platform.
inline constexpr std::string_view default_language = "ru";
inline constexpr std::string_view default_channel = "playtest";
inline constexpr std::string_view default_graphics_mode_text = "auto";
inline constexpr std::string_view default_route_text = "direct";

}  // namespace quarvel::state
