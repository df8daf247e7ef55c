// News, live look and picture requests: one plain GET each, read whole under the response cap.
#include "core/content/feed_fetch.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/base/constants.hpp"
#include "core/text/base64.hpp"

namespace quarvel::content {
namespace {

// Fetches news lists, live feeds and pictures through one shared path: open_get starts a request
// and waits for its head, the caller judges the status, and read_body then collects the rest from
// the same transfer. The two feed fetches also report to the health table, which is settled by the
// head alone, before status, body or parsing are looked at. Errors travel as Result values inside
// the helpers and are turned into an empty list, a LiveAnswer kind or nullopt at the public
// functions.
std::string_view without_trailing_slashes(std::string_view source) {
  while (source.ends_with('/'))
    source.remove_suffix(1);
  return source;
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// A request whose head came in.
struct Answer {
  // Kept beside the head because the body is still unread: read_body continues on this same
  // transfer.
  net::Transfer transfer;
  net::ResponseHead head;
};

net::Request plain_get(std::string url) {
  net::Request request;
  request.url = std::move(url);
  return request;
}

// The head arrives in two layers, an error or an optional that may be empty. An empty one becomes
// a timeout error, so note_send_failure cools the source down for it as well.
asio::awaitable<Result<Answer>> open_get(const net::HttpClient& client, std::string url) {
  net::Transfer transfer = client.start(plain_get(std::move(url)));
  auto head = co_await transfer.head();
  if (!head)
    co_return fail(std::move(head.error()));
  if (!*head)
    co_return fail(ErrorKind::timeout, "no response head");
  co_return Answer{std::move(transfer), std::move(**head)};
}

// The rest of the body, at most constants::max_outside_bytes.
asio::awaitable<Result<std::string>> read_body(net::Transfer& transfer) {
  std::string body;
  for (;;) {
    auto read = co_await transfer.next();
    if (!read)
      co_return fail(std::move(read.error()));
    if (read->kind == net::BodyRead::Kind::end)
      co_return body;
    // Anything that is neither the end nor a piece adds nothing to the body, so the loop just
    // reads on.
    if (read->kind != net::BodyRead::Kind::piece)
      continue;
    // Tested before appending, so body never passes the cap and the subtraction cannot wrap. With
    // a cap of 10 and 7 bytes held, a piece of 3 is taken and a piece of 4 is refused.
    if (read->bytes.size() > constants::max_outside_bytes - body.size()) {
      co_return fail(ErrorKind::too_large, "response exceeds limit ({} bytes)",
                     constants::max_outside_bytes);
    }
    body += read->bytes;
  }
}

// A send failure that looks like a network problem cools the source down.
void note_send_failure(const Error& error, const std::string& source, net::SourceHealth& health,
                       const net::HttpClient& client) {
  if (error.kind() == ErrorKind::connect || error.kind() == ErrorKind::timeout) {
    health.mark_failed(source, client.timings().source_cooldown);
  }
}

// Only text is folded, so lower_suffix must already be lower case: ".PNG" matches ".png", but a
// suffix given as ".PNG" would match nothing.
bool ends_with_ascii_nocase(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size())
    return false;
  const std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i])
      return false;
  }
  return true;
}

}  // namespace

std::string news_url(std::string_view source) {
  return fmt::format("{}/news.json", without_trailing_slashes(source));
}

std::string live_url(std::string_view source) {
  return fmt::format("{}/live.json", without_trailing_slashes(source));
}

asio::awaitable<std::vector<records::NewsItem>> fetch_news(net::HttpClient client,
                                                           std::string source,
                                                           net::SourceHealth& health) {
  auto answer = co_await open_get(client, news_url(source));
  if (!answer) {
    note_send_failure(answer.error(), source, health, client);
    co_return std::vector<records::NewsItem>{};
  }
  // Any head counts as an answer, so a 500 also marks the source ok, and a later body or parse
  // failure leaves that mark in place.
  health.mark_ok(source);
  if (!is_success(answer->head.status))
    co_return std::vector<records::NewsItem>{};
  auto body = co_await read_body(answer->transfer);
  if (!body)
    co_return std::vector<records::NewsItem>{};
  auto items = records::parse_news_json(*body);
  if (!items)
    co_return std::vector<records::NewsItem>{};
  co_return std::move(*items);
}

asio::awaitable<LiveAnswer> fetch_live(net::HttpClient client, std::string source,
                                       net::SourceHealth& health) {
  auto answer = co_await open_get(client, live_url(source));
  if (!answer) {
    note_send_failure(answer.error(), source, health, client);
    co_return LiveAnswer{};
  }
  health.mark_ok(source);
  // Tested before the general status check, which would otherwise report a 404 as failed instead
  // of missing.
  if (answer->head.status == 404)
    co_return LiveAnswer{LiveAnswer::Kind::missing, {}};
  if (!is_success(answer->head.status))
    co_return LiveAnswer{};
  auto body = co_await read_body(answer->transfer);
  if (!body)
    co_return LiveAnswer{};
  auto feed = records::parse_live_json(*body);
  if (!feed)
    co_return LiveAnswer{};
  co_return LiveAnswer{LiveAnswer::Kind::feed, std::move(*feed)};
}

std::string_view picture_mime_type(std::string_view url) {
  if (ends_with_ascii_nocase(url, ".webp"))
    return "image/webp";
  if (ends_with_ascii_nocase(url, ".png"))
    return "image/png";
  return "image/jpeg";
}

asio::awaitable<std::optional<std::string>> picture_data_url(net::HttpClient client,
                                                             std::string url) {
  // url is copied here, not moved, because its ending still picks the MIME type below.
  auto answer = co_await open_get(client, url);
  if (!answer || !is_success(answer->head.status))
    co_return std::nullopt;
  auto body = co_await read_body(answer->transfer);
  if (!body)
    co_return std::nullopt;
  co_return fmt::format("data:{};base64,{}", picture_mime_type(url), text::base64_encode(*body));
}

}  // namespace quarvel::content
