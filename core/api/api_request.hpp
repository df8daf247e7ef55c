// The one shape of every call to the service API, and the short error codes the page shows.
//
// A call is a POST of a compact JSON body to the API base of the player's route followed by a
// path, with the session's bearer token when one is given, over the API client (the pinned
// service client). A reply outside 2xx is an Error of kind api_refused whose message is the
// page's code for it: the service's own error text when its error reply names one, else
// "bad-credentials" (401), "network" (404) or "http-{status}". No answer is the HTTP client's
// Error wrapped with the call ("service call {path}"), and an unreadable answer or a success reply
// that does not read as the reply type is a parse Error; the page shows "network" for both
// (app/page_codes/page_codes.hpp). Nothing is retried and nothing is thrown; redirects are not
// followed.
//
// Runs as a coroutine on the async runtime; any number of calls may run at once over one client.
// It keeps no state between calls and touches no launcher state: callers copy the token and the
// route before the call and store the result after it. Log lines ("launcher api: {}") are written
// only for network-class failures and unreadable success replies; they carry the HTTP client's or
// the JSON reader's text, never the request body (the password), the token or the reply body.
// Every response body is capped at constants::max_outside_bytes; a larger one counts as a read
// failure ("network").
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/net/http_client.hpp"

namespace quarvel::api {

// The codes this module produces (the service's own codes pass through unchanged). Every code the
// launcher sends the page is listed in app/page_codes/page_codes.hpp, these two among them.
inline constexpr std::string_view code_network = "network";
inline constexpr std::string_view code_bad_credentials = "bad-credentials";

// "http-{status}" in decimal.
std::string http_status_code(int status);

// Where a call goes: the route's API base (used as given; its trailing '/' are dropped before the
// path is appended) and the API client.
struct ApiContext {
  std::string base;
  net::HttpClient client;
};

// A reader of a success reply's bytes (the byte order mark already removed).
template <typename T>
using ReplyReader = std::function<Result<T>(std::string_view)>;

// The base without its trailing '/', then the path: "{}{}".
std::string api_url(std::string_view base, std::string_view path);

// The POST request: Content-Type "application/json", the body, and "Authorization: Bearer {token}"
// only when a token is given.
net::Request api_post_request(std::string_view base, std::string_view path, std::string body_json,
                              const std::optional<std::string>& token);

// Logs "launcher api: {}" with the HTTP client's error text and gives it wrapped with the call
// ("service call {path}"), its kind kept.
Error api_network_error(Error error, std::string_view path);
// Logs "launcher api: {}" with the text (a reader's error of an unreadable reply).
void log_api_error(std::string_view text);

// The code of a reply with a status outside 2xx: the service's own error text when its error
// reply names one, else "bad-credentials" for 401, "network" for 404, "http-{}" otherwise.
std::string error_reply_code(int status, std::string_view body);
// The Error of such a reply: kind api_refused, the code as its message.
Error refused_error(int status, std::string_view body);

// Sends the call and gives the success reply's bytes (a leading UTF-8 byte order mark removed),
// or the call's Error. body_json is sent as given (compact JSON text).
asio::awaitable<Result<std::string>> api_post(ApiContext context, std::string path,
                                              std::string body_json,
                                              std::optional<std::string> token);

// api_post, then the success reply read as T; a reply that does not read is logged and gives the
// reader's Error wrapped with the call (kind parse).
template <typename T>
asio::awaitable<Result<T>> api_request(ApiContext context, std::string path, std::string body_json,
                                       std::optional<std::string> token, ReplyReader<T> read) {
  auto reply = co_await api_post(std::move(context), path, std::move(body_json), std::move(token));
  if (!reply)
    co_return fail(std::move(reply.error()));
  auto value = read(*reply);
  if (!value) {
    log_api_error(value.error().full_text());
    co_return fail(
        std::move(value.error()).wrap("read the reply of {}", path).with_kind(ErrorKind::parse));
  }
  co_return std::move(*value);
}

}  // namespace quarvel::api
