// The calls the launcher makes to the service API: sign-in, registration, sign-out, the launch
// code and the report upload, with their bodies.
//
// Each is api_request with its path, body and token; see api_request.hpp for the codes, threads
// and log rules. The session record belongs to the launcher state, so sign-in and registration
// take the reader of their reply (the state's parse_session) from the caller.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/api/api_records.hpp"
#include "core/api/api_request.hpp"

namespace quarvel::api {

inline constexpr std::string_view path_login = "/auth/login";
inline constexpr std::string_view path_register = "/auth/register";
inline constexpr std::string_view path_logout = "/auth/logout";
inline constexpr std::string_view path_launch = "/auth/launch";
inline constexpr std::string_view path_report = "/report";

// {"name":…,"password":…}, compact. The text holds the password: it goes to the request only.
std::string credentials_body(std::string_view name, std::string_view password);
// "{}": the body of the sign-out and the launch request.
inline constexpr std::string_view empty_object_body = "{}";

// Any JSON value (the replies whose content is not used).
Result<nlohmann::json> read_any_reply(std::string_view bytes);

template <typename S>
asio::awaitable<Result<S>> sign_in(ApiContext context, std::string_view name,
                                   std::string_view password, ReplyReader<S> read_session) {
  return api_request<S>(std::move(context), std::string(path_login),
                        credentials_body(name, password), std::nullopt, std::move(read_session));
}

template <typename S>
asio::awaitable<Result<S>> register_account(ApiContext context, std::string_view name,
                                            std::string_view password,
                                            ReplyReader<S> read_session) {
  return api_request<S>(std::move(context), std::string(path_register),
                        credentials_body(name, password), std::nullopt, std::move(read_session));
}

// POST "/auth/logout" with the session's token.
asio::awaitable<Result<nlohmann::json>> sign_out(ApiContext context, std::string token);

// POST "/auth/launch" with the session's token; the reply's launch code.
asio::awaitable<Result<LaunchReply>> request_launch_code(ApiContext context, std::string token);

// POST "/report" with the report document's JSON text as written, and the session's token.
asio::awaitable<Result<nlohmann::json>> send_report(ApiContext context, std::string token,
                                                    std::string report_json);

}  // namespace quarvel::api
