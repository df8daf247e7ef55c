// The news list, the live look and the news pictures, fetched from the content sources.
//
// Plain GET requests over the given client: no extra headers, no retry, no resume; the client's
// connect and total time-outs bound them, and every body is capped at
// constants::max_outside_bytes. news.json and live.json mark their source in the health table: a
// connection failure or time-out cools it down for the client's source_cooldown, any answer ends
// its cool-down. Pictures never touch the health table. Nothing here fails or writes to the log:
// a failure is an empty list, a `failed` outcome or no data URL. Runs in the caller's coroutine.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_client.hpp"
#include "core/net/source_health.hpp"
#include "core/records/live.hpp"
#include "core/records/news.hpp"

namespace quarvel::content {

// "{source without trailing '/'}/news.json" and ".../live.json".
std::string news_url(std::string_view source);
std::string live_url(std::string_view source);

// The source's news items in feed order; empty on any failure (no answer, a status outside 2xx,
// a body that cannot be read or does not parse).
asio::awaitable<std::vector<records::NewsItem>> fetch_news(net::HttpClient client,
                                                           std::string source,
                                                           net::SourceHealth& health);

// What a source says about the live look: a feed, that it has none (404), or nothing usable.
struct LiveAnswer {
  enum class Kind { feed, missing, failed };
  Kind kind = Kind::failed;
  records::LiveFeed feed;  // for Kind::feed
};

asio::awaitable<LiveAnswer> fetch_live(net::HttpClient client, std::string source,
                                       net::SourceHealth& health);

// The MIME type of a picture from its URL's ending, ASCII case ignored: ".webp" "image/webp",
// ".png" "image/png", anything else "image/jpeg". The whole URL is tested (a query hides the
// ending).
std::string_view picture_mime_type(std::string_view url);

// "data:{mime};base64,{body}" of the picture, or none on any failure.
asio::awaitable<std::optional<std::string>> picture_data_url(net::HttpClient client,
                                                             std::string url);

}  // namespace quarvel::content
