// The news feed (news.json of the content sources): the NewsItem record, its reader and the object
// the page receives for an item.
//
// Read leniently: any key may be left out or null and reads as empty; only a value of the wrong
// type or a repeated key spoils an item, and one spoiled item spoils the whole list. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace quarvel::records {

// One news item; after reading no field is absent. Fields ending in _en are the English variants.
struct NewsItem {
  std::string id{};
  std::string slug{};
  std::string kind{};
  std::string tag{};
  std::string tag_en{};
  std::string date{};
  std::string date_iso{};
  std::string title{};
  std::string title_en{};
  std::string text{};
  std::string text_en{};
  std::vector<std::string> body{};
  std::vector<std::string> body_en{};
  std::string related_version{};
  std::string url{};
  std::string image{};  // the picture's address in the feed
  std::string starts_iso{};

  bool operator==(const NewsItem&) const = default;
};

// Reads news.json: an array of items in feed order; the first item that fails fails the list.
// Inputs above constants::max_outside_bytes are refused (too_large).
Result<std::vector<NewsItem>> parse_news_json(std::string_view bytes);

// The page's object for item: all seventeen keys, texts as strings, body and bodyEn as arrays,
// "image" set to the given image text (a data URL or empty) in place of the item's own. Keys come
// out in ascending byte order.
json::Sorted news_item_json(NewsItem item, std::string image);

}  // namespace quarvel::records

namespace quarvel::json {

// A NewsItem is an object or an array of up to seventeen values; null reads as the empty value.
template <>
struct Codec<records::NewsItem> {
  static Result<records::NewsItem> read(Reader& r);
};

}  // namespace quarvel::json
