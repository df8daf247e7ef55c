// Squad join codes: read out of a start-up argument (an option or a join link) and normalised.
//
// A join code is 6 to 16 characters, each A-Z or 0-9, after trimming and ASCII upper-casing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::launch {

// The trimmed, upper-cased code when it has the join-code form; none otherwise.
std::optional<std::string> normalize_join_code(std::string_view code);

// The join code carried by one start-up argument: "--join-squad={code}", "quarvel://join/{code}"
// or "discord-{app id}://join/{code}" (the link forms end the code at the first "#", "/" or "?").
// Prefixes are case-sensitive. Never fails.
std::optional<std::string> parse_join_link(std::string_view argument);

// The first join code among the start-up arguments after the program's path (arguments[0]).
std::optional<std::string> find_join_code(std::span<const std::string> arguments);

}  // namespace quarvel::launch
