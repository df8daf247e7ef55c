// Readers of the service API's error and launch replies.
#include "core/api/api_records.hpp"

namespace quarvel::api {

Result<ErrorBody> parse_error_body(std::string_view bytes) {
  return json::parse<ErrorBody>(bytes);
}

Result<LaunchReply> parse_launch_reply(std::string_view bytes) {
  return json::parse<LaunchReply>(bytes);
}

std::optional<std::string> usable_error(const ErrorBody& body) {
  if (!body.error || body.error->empty())
    return std::nullopt;
  return body.error;
}

}  // namespace quarvel::api
