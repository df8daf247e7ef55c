// The commands' fixed values: accepted setting values, bounds, codes and log lines, in one place.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace quarvel::commands {

inline constexpr std::array<std::string_view, 2> channels{"stable", "playtest"};
inline constexpr std::array<std::string_view, 3> graphics_modes{"auto", "full", "compat"};
inline constexpr std::array<std::string_view, 2> routes{"relay", "direct"};
inline constexpr std::array<std::string_view, 2> languages{"ru", "en"};

// mark_news_read: the longest id kept (bytes after the trim) and the entries kept, newest last.
inline constexpr std::size_t max_news_id_bytes = 128;
inline constexpr std::size_t read_news_ids_kept = 100;

// get_state: a call slower than this (whole milliseconds) is logged.
inline constexpr std::chrono::milliseconds slow_get_state{500};

}  // namespace quarvel::commands
