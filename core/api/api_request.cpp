// The service API call: request, reply, and the Error of every failure.
#include "core/api/api_request.hpp"

#include <fmt/format.h>

#include "core/api/api_records.hpp"
#include "core/log/log.hpp"

namespace quarvel::api {
namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// Removes at most one mark, and only at the very start. The result views the caller's bytes, which
// must outlive it.
std::string_view without_bom(std::string_view body) {
  if (body.starts_with(utf8_bom))
    body.remove_prefix(utf8_bom.size());
  return body;
}

}  // namespace

std::string http_status_code(int status) {
  return fmt::format("http-{}", status);
}

// A base ending in "api//" with the path "/report" ends in "api/report". The path must bring its
// own leading slash, as none is added.
std::string api_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/'))
    base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

net::Request api_post_request(std::string_view base, std::string_view path, std::string body_json,
                              const std::optional<std::string>& token) {
  net::Request request;
  request.method = "POST";
  request.url = api_url(base, path);
  request.headers.emplace_back("Content-Type", "application/json");
  if (token)
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  request.body = std::move(body_json);
  return request;
}

// Logged before wrapping, so the log line holds the client's text without the call's name.
Error api_network_error(Error error, std::string_view path) {
  log_api_error(error.full_text());
  return std::move(error).wrap("service call {}", path);
}

void log_api_error(std::string_view text) {
  log::log_line(fmt::format("launcher api: {}", text));
}

// The service's own text wins over the status: a 401 whose reply names "locked" gives "locked",
// and with an empty object it gives "bad-credentials". A body that does not parse is no failure
// here; the status then decides, so a 500 with an HTML page gives "http-500".
std::string error_reply_code(int status, std::string_view body) {
  if (auto reply = parse_error_body(without_bom(body))) {
    if (auto code = usable_error(*reply))
      return std::move(*code);
  }
  if (status == 401)
    return std::string(code_bad_credentials);
  if (status == 404)
    return std::string(code_network);
  return http_status_code(status);
}

Error refused_error(int status, std::string_view body) {
  return Error(error_reply_code(status, body), ErrorKind::api_refused);
}

// Context, path and token are taken by value because the coroutine's frame must own them while it
// is suspended.
asio::awaitable<Result<std::string>> api_post(ApiContext context, std::string path,
                                              std::string body_json,
                                              std::optional<std::string> token) {
  // The request holds the token; it lives only in this frame and in the client's transfer.
  auto response = co_await context.client.send(
      api_post_request(context.base, path, std::move(body_json), token));
  if (!response)
    co_return fail(api_network_error(std::move(response.error()), path));
  const int status = response->head.status;
  if (status >= 200 && status <= 299) {
    const std::string_view body = without_bom(response->body);
    // Copied out, since the view points into the response, which ends with this frame.
    co_return std::string(body);
  }
  co_return fail(refused_error(status, response->body));
}

}  // namespace quarvel::api
