// The news feed reader and the page's object for a news item.
#include "core/records/news.hpp"

#include <optional>
#include <utility>

#include "core/records/input_bound.hpp"

namespace quarvel::records {
namespace {

using Text = std::optional<std::string>;
using Lines = std::optional<std::vector<std::string>>;

// A news item as the feed may give it: every field may be left out (also of the array form) or
// null.
struct NewsItemWire {
  Text id, slug, kind, tag, tag_en, date, date_iso, title, title_en, text, text_en;
  Lines body, body_en;
  Text related_version, url, image, starts_iso;
};

// Ties each feed key to its wire member. The seventeen key names are the ones news_item_json
// writes, so a field goes out to the page under the key it was read from, such as tag_en under
// "tagEn".
constexpr auto json_record(json::Tag<NewsItemWire>) {
  using W = NewsItemWire;
  return json::record<W>(
      "NewsItem", json::defaulted("id", &W::id), json::defaulted("slug", &W::slug),
      json::defaulted("kind", &W::kind), json::defaulted("tag", &W::tag),
      json::defaulted("tagEn", &W::tag_en), json::defaulted("date", &W::date),
      json::defaulted("dateIso", &W::date_iso), json::defaulted("title", &W::title),
      json::defaulted("titleEn", &W::title_en), json::defaulted("text", &W::text),
      json::defaulted("textEn", &W::text_en), json::defaulted("body", &W::body),
      json::defaulted("bodyEn", &W::body_en),
      json::defaulted("relatedVersion", &W::related_version), json::defaulted("url", &W::url),
      json::defaulted("image", &W::image), json::defaulted("startsIso", &W::starts_iso));
}

// Moves the text out of the wire record, or gives an empty one when the optional holds nothing.
// The wire field is left moved-from, so it can be taken only once.
std::string take(Text& t) {
  return std::move(t).value_or(std::string());
}
std::vector<std::string> take(Lines& l) {
  return std::move(l).value_or(std::vector<std::string>());
}

}  // namespace

Result<std::vector<NewsItem>> parse_news_json(std::string_view bytes) {
  // The size is checked first, so an oversized feed is refused before any of it is parsed.
  if (auto s = check_input_size(bytes); !s)
    return fail(std::move(s.error()));
  return json::parse<std::vector<NewsItem>>(bytes);
}

// The item comes by value so that its texts and lists can be moved into the object; a caller that
// passes an lvalue keeps its own copy intact.
json::Sorted news_item_json(NewsItem item, std::string image) {
  json::Sorted out = json::Sorted::object();
  out["id"] = std::move(item.id);
  out["slug"] = std::move(item.slug);
  out["kind"] = std::move(item.kind);
  out["tag"] = std::move(item.tag);
  out["tagEn"] = std::move(item.tag_en);
  out["date"] = std::move(item.date);
  out["dateIso"] = std::move(item.date_iso);
  out["title"] = std::move(item.title);
  out["titleEn"] = std::move(item.title_en);
  out["text"] = std::move(item.text);
  out["textEn"] = std::move(item.text_en);
  out["body"] = std::move(item.body);
  out["bodyEn"] = std::move(item.body_en);
  out["relatedVersion"] = std::move(item.related_version);
  out["url"] = std::move(item.url);
  out["image"] = std::move(image);
  out["startsIso"] = std::move(item.starts_iso);
  return out;
}

}  // namespace quarvel::records

namespace quarvel::json {

// Reads in two steps: first into the wire record, whose optionals can hold a null, then field by
// field into plain values. For {"id":"a","tag":null} the id is "a", while tag and slug both end as
// empty text.
Result<records::NewsItem> Codec<records::NewsItem>::read(Reader& r) {
  auto wire = Codec<records::NewsItemWire>::read(r);
  if (!wire)
    return fail(std::move(wire.error()));
  records::NewsItemWire& w = *wire;
  using records::take;
  // Designated initialisers must follow the order in which NewsItem declares its members. A member
  // left out here still compiles and stays empty, because each has a default initialiser, so a new
  // field needs its line here too.
  return records::NewsItem{
      .id = take(w.id),
      .slug = take(w.slug),
      .kind = take(w.kind),
      .tag = take(w.tag),
      .tag_en = take(w.tag_en),
      .date = take(w.date),
      .date_iso = take(w.date_iso),
      .title = take(w.title),
      .title_en = take(w.title_en),
      .text = take(w.text),
      .text_en = take(w.text_en),
      .body = take(w.body),
      .body_en = take(w.body_en),
      .related_version = take(w.related_version),
      .url = take(w.url),
      .image = take(w.image),
      .starts_iso = take(w.starts_iso),
  };
}

}  // namespace quarvel::json
