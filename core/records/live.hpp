// The live look (live.json of the content sources): seasons, events and an announced maintenance,
// read leniently from a generic JSON value, and the objects the page receives.
//
// Nothing here reports an error: bytes that are not one JSON value, or whose top value is not an
// object, give no feed; below the top, a look that does not read is dropped, a list that is not an
// array is empty, and a maintenance that does not read or names no time is none. The launcher never
// writes live.json. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.hpp"

namespace quarvel::records {

// One season or event. Texts are kept as the file has them; the page interprets them.
struct LiveLook {
  std::string id{};
  std::uint32_t number = 0;  // season number shown in its heading; 0 for none
  std::string name{};
  std::string name_en{};
  std::string text{};
  std::string text_en{};
  std::string starts_iso{};  // empty: no start limit
  std::string ends_iso{};    // empty: no end limit
  std::string theme{};
  std::string bot{};
  bool snow = false;
  std::string news_id{};

  bool operator==(const LiveLook&) const = default;
};

struct Maintenance {
  std::string starts_iso{};  // empty: already begun
  std::string until_iso{};   // empty: no end given

  bool operator==(const Maintenance&) const = default;
};

struct LiveFeed {
  std::vector<LiveLook> seasons{};
  std::vector<LiveLook> events{};
  std::optional<Maintenance> maintenance{};  // only when one of its texts is non-empty

  bool operator==(const LiveFeed&) const = default;
};

// Reads live.json as a generic value (a repeated key keeps its last value); none when the bytes
// are not one JSON value, are above constants::max_outside_bytes, or the top value is not an
// object.
std::optional<LiveFeed> parse_live_json(std::string_view bytes);

// The elements of array that read as looks, in order; the others are left out.
std::vector<LiveLook> collect_live_looks(const json::Sorted::array_t& array);

// One look from a generic value: an object by key (other keys ignored) or an array of up to twelve
// values in field order; none for anything else or a value of the wrong type.
std::optional<LiveLook> parse_live_look(const json::Sorted& value);

// A maintenance by the same rules, with its two fields; the emptiness rule is parse_live_json's.
std::optional<Maintenance> parse_maintenance(const json::Sorted& value);

// The page's object for a look: all twelve keys, nothing null or left out.
json::Sorted live_look_json(const LiveLook& look);

// Sets object[key] to an array of the looks' objects in list order, replacing what was there.
void insert_live_list(json::Sorted& object, std::string_view key,
                      const std::vector<LiveLook>& looks);

// The page's "live" object: events, maintenance ({startsIso, untilIso} or null) and seasons.
json::Sorted live_feed_json(const LiveFeed& feed);

}  // namespace quarvel::records
