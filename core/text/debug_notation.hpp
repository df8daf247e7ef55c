// The debug notation of log lines: texts in double quotes with escapes, lists in brackets, and
// optional values as Some(value) or None. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::text {

// text in double quotes: a double quote or a backslash gets a backslash before it; tab, line feed
// and carriage return are written \t, \n and \r, NUL \0, every other control character (U+0000 to
// U+001F and U+007F) \u{hex} in lower case. Every other byte is kept as it is.
std::string debug_quoted(std::string_view text);

// ["a", "b"]: each text quoted as above, separated by a comma and a blank; [] when empty.
std::string debug_list(const std::vector<std::string>& texts);

// Some(inner) with inner as given (already in its notation).
std::string debug_some(std::string_view inner);
inline constexpr std::string_view debug_none = "None";

// Some(8192) or None.
std::string debug_optional(const std::optional<std::uint64_t>& value);
// Some("text") or None.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace quarvel::text
