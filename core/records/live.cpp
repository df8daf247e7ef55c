// The lenient live.json reader and the page's live objects.
#include "core/records/live.hpp"

#include <utility>

#include "core/json/reader.hpp"
#include "core/records/input_bound.hpp"

namespace quarvel::records {
namespace {

using Text = std::optional<std::string>;

// The records as live.json may give them: every field may be left out (also of the array form)
// or null. They are read out of generic values through the one strict reader.
struct LiveLookWire {
  Text id;
  // Optional, as the texts are, so that a null and a left-out value both end as no value; the
  // final record then gets 0.
  std::optional<std::uint32_t> number;
  Text name, name_en, text, text_en, starts_iso, ends_iso, theme, bot;
  std::optional<bool> snow;
  Text news_id;
};

// The order of the entries is the order of the values in the array form, so moving one changes how
// arrays are read. Being defaulted, trailing values may be missing: ["a", 3] sets id and number
// and leaves the other ten without a value.
constexpr auto json_record(json::Tag<LiveLookWire>) {
  using W = LiveLookWire;
  return json::record<W>(
      "LiveLook", json::defaulted("id", &W::id), json::defaulted("number", &W::number),
      json::defaulted("name", &W::name), json::defaulted("nameEn", &W::name_en),
      json::defaulted("text", &W::text), json::defaulted("textEn", &W::text_en),
      json::defaulted("startsIso", &W::starts_iso), json::defaulted("endsIso", &W::ends_iso),
      json::defaulted("theme", &W::theme), json::defaulted("bot", &W::bot),
      json::defaulted("snow", &W::snow), json::defaulted("newsId", &W::news_id));
}

struct MaintenanceWire {
  Text starts_iso;
  Text until_iso;
};

constexpr auto json_record(json::Tag<MaintenanceWire>) {
  return json::record<MaintenanceWire>("Maintenance",
                                       json::defaulted("startsIso", &MaintenanceWire::starts_iso),
                                       json::defaulted("untilIso", &MaintenanceWire::until_iso));
}

// Moves the text out of t, so each field may be taken only once; no value gives the empty text.
std::string take(Text& t) {
  return std::move(t).value_or(std::string());
}

// Only objects and arrays can read as a record; anything else is not even written out.
bool may_be_record(const json::Sorted& value) {
  return value.is_object() || value.is_array();
}

// The pointer refers into object and is valid only while object lives unchanged. A key whose value
// is null still gives a pointer, so callers test the type themselves.
const json::Sorted* member(const json::Sorted& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::vector<LiveLook> looks_under(const json::Sorted& object, const char* key) {
  const json::Sorted* list = member(object, key);
  // The array test has to come before get_ref below, which needs the value to hold an array.
  if (list == nullptr || !list->is_array())
    return {};
  return collect_live_looks(list->get_ref<const json::Sorted::array_t&>());
}

}  // namespace

std::optional<LiveLook> parse_live_look(const json::Sorted& value) {
  if (!may_be_record(value))
    return std::nullopt;
  // One field of the wrong type fails the whole record, so a look is never half filled; the error
  // itself is dropped.
  auto wire = json::from_value<LiveLookWire>(value);
  if (!wire)
    return std::nullopt;
  LiveLookWire& w = *wire;
  return LiveLook{
      .id = take(w.id),
      .number = w.number.value_or(0),
      .name = take(w.name),
      .name_en = take(w.name_en),
      .text = take(w.text),
      .text_en = take(w.text_en),
      .starts_iso = take(w.starts_iso),
      .ends_iso = take(w.ends_iso),
      .theme = take(w.theme),
      .bot = take(w.bot),
      .snow = w.snow.value_or(false),
      .news_id = take(w.news_id),
  };
}

// An empty object or array is a record here, with both texts empty; only parse_live_json turns
// that into no maintenance.
std::optional<Maintenance> parse_maintenance(const json::Sorted& value) {
  if (!may_be_record(value))
    return std::nullopt;
  auto wire = json::from_value<MaintenanceWire>(value);
  if (!wire)
    return std::nullopt;
  return Maintenance{.starts_iso = take(wire->starts_iso), .until_iso = take(wire->until_iso)};
}

std::vector<LiveLook> collect_live_looks(const json::Sorted::array_t& array) {
  std::vector<LiveLook> looks;
  for (const json::Sorted& element : array) {
    // A dropped element leaves no gap: [look, 5, look] gives two looks, so positions may differ
    // from the array's.
    if (auto look = parse_live_look(element))
      looks.push_back(std::move(*look));
  }
  return looks;
}

std::optional<LiveFeed> parse_live_json(std::string_view bytes) {
  // Checked before parsing, so a text above the bound costs no parsing work.
  if (!check_input_size(bytes))
    return std::nullopt;
  auto value = json::parse_value(bytes);
  if (!value || !value->is_object())
    return std::nullopt;
  LiveFeed feed;
  if (const json::Sorted* maintenance = member(*value, "maintenance")) {
    auto m = parse_maintenance(*maintenance);
    // {"untilIso": null} reads as a record with two empty texts and is left out here; one
    // non-empty text is enough to keep it.
    if (m && (!m->starts_iso.empty() || !m->until_iso.empty()))
      feed.maintenance = std::move(*m);
  }
  // The two lists are read independently: a bad seasons value leaves events as they are.
  feed.seasons = looks_under(*value, "seasons");
  feed.events = looks_under(*value, "events");
  return feed;
}

// The keys are those json_record of LiveLookWire reads, so parse_live_look gives an equal look
// back from this object. A new field has to be added in both places and in parse_live_look.
json::Sorted live_look_json(const LiveLook& look) {
  json::Sorted out = json::Sorted::object();
  out["id"] = look.id;
  out["number"] = look.number;
  out["name"] = look.name;
  out["nameEn"] = look.name_en;
  out["text"] = look.text;
  out["textEn"] = look.text_en;
  out["startsIso"] = look.starts_iso;
  out["endsIso"] = look.ends_iso;
  out["theme"] = look.theme;
  out["bot"] = look.bot;
  out["snow"] = look.snow;
  out["newsId"] = look.news_id;
  return out;
}

void insert_live_list(json::Sorted& object, std::string_view key,
                      const std::vector<LiveLook>& looks) {
  json::Sorted list = json::Sorted::array();
  for (const LiveLook& look : looks)
    list.push_back(live_look_json(look));
  // With no looks this still sets the key, to an empty array.
  object[std::string(key)] = std::move(list);
}

json::Sorted live_feed_json(const LiveFeed& feed) {
  json::Sorted out = json::Sorted::object();
  insert_live_list(out, "events", feed.events);
  if (feed.maintenance) {
    // Each inner pair begins with a text, so the braces build an object and not an array of
    // arrays.
    out["maintenance"] = {{"startsIso", feed.maintenance->starts_iso},
                          {"untilIso", feed.maintenance->until_iso}};
  } else {
    // Written out as null, so the key is present in either case.
    out["maintenance"] = nullptr;
  }
  insert_live_list(out, "seasons", feed.seasons);
  return out;
}

}  // namespace quarvel::records
