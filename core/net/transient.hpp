// The one rule that says whether a failure is transient: worth a retry on another content source
// and a cool-down of the failing one. Pure; safe from any thread.
#pragma once

#include <array>
#include <string_view>

#include "core/base/error.hpp"

namespace quarvel::net {

// The texts that mark a failure as transient when its kind does not decide, searched in the
// ASCII-lower-cased full text of the error chain (addresses and paths included).
inline constexpr std::array<std::string_view, 6> transient_texts = {"stall",
                                                                    "tcp connect error",
                                                                    "deadline has elapsed",
                                                                    "operation timed out",
                                                                    "connection refused",
                                                                    "connection reset"};

// Decided by the error's kind first: a connect failure (a refused certificate included) or a
// time-out is transient; a response status or a cancellation is not. Any other kind is decided
// by the texts above.
bool is_transient_error(const Error& error);

}  // namespace quarvel::net
