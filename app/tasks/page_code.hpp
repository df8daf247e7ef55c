// The page's code for a failure: page_code, the one place an Error becomes what the page shows.
//
// The code comes from the error's kind only, never from its wording: a full disk is "disk-full"
// however deep it started. The one kind whose code is carried by the error is api_refused (the
// service API's answer), whose outermost message is the code the service gave ("name-taken"), or
// "bad-credentials", "http-{status}" or "network" where it gave none. The page's texts for these
// codes live in the page (ui/texts.js).
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace quarvel::tasks {

inline constexpr std::string_view code_cancelled = "cancelled";
inline constexpr std::string_view code_network = "network";

// "cancelled", "disk-full", "hash-mismatch", "file-locked", "this build is not QUARVEL", "busy",
// the service's code for api_refused, else "network".
std::string page_code(const Error& error);

}  // namespace quarvel::tasks
