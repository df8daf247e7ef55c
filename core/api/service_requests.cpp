// The service API's five calls and their bodies.
#include "core/api/service_requests.hpp"

#include "core/json/writer.hpp"

namespace quarvel::api {

// The ordered object keeps name before password, and the writer escapes quotes and backslashes in
// either.
std::string credentials_body(std::string_view name, std::string_view password) {
  json::Ordered body = json::Ordered::object();
  body["name"] = std::string(name);
  body["password"] = std::string(password);
  return json::write_compact(body);
}

// The content may be anything, but it must still be JSON: a malformed reply makes api_request log
// and return a parse error.
Result<nlohmann::json> read_any_reply(std::string_view bytes) {
  return json::parse_value(bytes);
}

// A plain function handing on api_request's awaitable; it copies the constants into strings the
// call owns, and nothing is sent until the result is awaited or spawned.
asio::awaitable<Result<nlohmann::json>> sign_out(ApiContext context, std::string token) {
  return api_request<nlohmann::json>(std::move(context), std::string(path_logout),
                                     std::string(empty_object_body), std::move(token),
                                     &read_any_reply);
}

// Succeeds only if the reply holds the required code member.
asio::awaitable<Result<LaunchReply>> request_launch_code(ApiContext context, std::string token) {
  return api_request<LaunchReply>(std::move(context), std::string(path_launch),
                                  std::string(empty_object_body), std::move(token),
                                  &parse_launch_reply);
}

// The report is not parsed or checked here, so the caller must pass valid JSON text.
asio::awaitable<Result<nlohmann::json>> send_report(ApiContext context, std::string token,
                                                    std::string report_json) {
  return api_request<nlohmann::json>(std::move(context), std::string(path_report),
                                     std::move(report_json), std::move(token), &read_any_reply);
}

}  // namespace quarvel::api
