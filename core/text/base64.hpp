// Standard Base64 (RFC 4648 alphabet, "=" padding), strict on decode. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::text {

std::string base64_encode(std::string_view bytes);

// The bytes encoded by text, or none when text is not canonical padded Base64 (wrong length, a
// character outside the alphabet, white space, misplaced padding or non-zero padding bits).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quarvel::text
