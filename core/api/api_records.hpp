// The two small records of the service API's replies: the error reply and the launch reply.
//
// Pure functions, safe from any thread. Both are read by the one strict JSON reader (an object, or
// a one-element array in its place; a repeated member is an error; white space only after the
// value). Errors are parse errors with the reader's line and column.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"

namespace quarvel::api {

// The service's error reply: its own error code, when it names one. A missing member, null and
// the empty text all mean that it names none (see usable_error).
struct ErrorBody {
  std::optional<std::string> error{};
};

// The reply of "/auth/launch": the launch code the game receives, used unchanged.
struct LaunchReply {
  std::string code{};
};

constexpr auto json_record(json::Tag<ErrorBody>) {
  return json::record<ErrorBody>("ErrorBody", json::optional("error", &ErrorBody::error));
}

constexpr auto json_record(json::Tag<LaunchReply>) {
  return json::record<LaunchReply>("LaunchReply", json::required("code", &LaunchReply::code));
}

Result<ErrorBody> parse_error_body(std::string_view bytes);
Result<LaunchReply> parse_launch_reply(std::string_view bytes);

// The service's own code from an error reply, when it is present and not empty.
std::optional<std::string> usable_error(const ErrorBody& body);

}  // namespace quarvel::api
