// The host parser of the URL parser: domains (lower-cased, percent-decoded), IPv4 addresses in
// their number forms, and the opaque hosts of non-special schemes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::url::detail {

// The serialized host of input, or none when it is no valid host. special: the URL's scheme is
// special (else the host is opaque).
std::optional<std::string> parse_host(std::string_view input, bool special);

}  // namespace quarvel::url::detail
