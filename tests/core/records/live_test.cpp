// The lenient live.json reader and the page's live objects.
#include "core/records/live.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::records {
namespace {

std::optional<LiveFeed> read(std::string_view text) {
  return parse_live_json(text);
}

// The reader answers with a feed or with nothing and gives no reason, so the table needs only one
// flag. Nothing comes back for bytes that are not valid JSON or whose top value is no object; an
// object without known keys is a feed equal to the default one.
TEST(ParseLiveJson, TopLevel) {
  struct Case {
    const char* name;
    std::string input;
    bool feed;
  };
  // Content under an ignored key must still be valid: a bad byte or too deep a nesting under `x`
  // refuses the whole text. The outer object counts as a level, so 127 brackets make 128 levels
  // and are refused, while 126 make 127 and are read.
  const std::vector<Case> cases = {
      {"empty bytes", "", false},
      {"null", "null", false},
      {"top array", "[]", false},
      {"top text", R"("x")", false},
      {"empty object", "{}", true},
      {"white space after it", "{} \n\t\r", true},
      {"a letter after it", "{} x", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"not JSON", "{seasons:[]}", false},
      {"invalid UTF-8 in an ignored key", "{\"x\":\"\xFF\"}", false},
      {"128 levels in an ignored key",
       R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
      {"127 levels in all", R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = read(c.input);
    EXPECT_EQ(feed.has_value(), c.feed);
    // Both flags are asked, so a text accepted by mistake gives one failure and an empty result is
    // not dereferenced.
    if (feed && c.feed) {
      EXPECT_EQ(*feed, LiveFeed{}) << "empty feed";
    }
  }
}

TEST(ParseLiveJson, ListsAndLooks) {
  auto lists = read(R"({"seasons":null,"events":{"id":"x"}})");
  ASSERT_TRUE(lists.has_value()) << "feed";
  EXPECT_TRUE(lists->seasons.empty() && lists->events.empty()) << "not arrays give empty lists";

  // A bad element costs only itself: 1 and null are dropped, and the object and the array stay in
  // their order, so two looks are left. The array has no keys and fills id, then number, by
  // position.
  auto mixed = read(R"({"seasons":[1,{"id":"only-id"},null,["s2",2]]})");
  ASSERT_TRUE(mixed.has_value()) << "feed";
  ASSERT_EQ(mixed->seasons.size(), 2u) << "two looks kept";
  EXPECT_EQ(mixed->seasons[0], LiveLook{.id = "only-id"}) << "first";
  EXPECT_EQ(mixed->seasons[1], (LiveLook{.id = "s2", .number = 2})) << "second by position";

  struct Case {
    const char* name;
    std::string look;
    bool kept;
  };
  // Each look is the only element of `events`, so the list ends with size 1 or 0. One bad value
  // under a known key drops the whole look but not the feed. A number must be written as an
  // integer from 0 to 4294967295, so 2.0 and 2e0 are refused although they equal 2. Null means the
  // default. Keys match by exact case, which makes `Name` an ignored key. In the array form snow
  // is eleventh and the news id twelfth; a thirteenth value drops the look.
  const std::vector<Case> cases = {
      {"number -1", R"({"number":-1})", false},
      {"number 4294967296", R"({"number":4294967296})", false},
      {"number 2.0", R"({"number":2.0})", false},
      {"number 2e0", R"({"number":2e0})", false},
      {"number as text", R"({"number":"2"})", false},
      {"number 4294967295", R"({"number":4294967295})", true},
      {"number null", R"({"number":null})", true},
      {"snow 1", R"({"snow":1})", false},
      {"snow as text", R"({"snow":"true"})", false},
      {"name a number", R"({"name":5})", false},
      {"snow and name null", R"({"snow":null,"name":null})", true},
      {"unknown key", R"({"colour":{"deep":[1]}})", true},
      {"key in another case", R"({"Name":5,"SNOW":1})", true},
      {"array of thirteen", R"(["a",1,"","","","","","","","",false,"",""])", false},
      {"array of twelve", R"(["a",1,"","","","","","","","",true,"n"])", true},
      {"empty array", "[]", true},
      {"a text", R"("look")", false},
      {"true", "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = read(R"({"events":[)" + c.look + "]}");
    ASSERT_TRUE(feed.has_value()) << "feed";
    EXPECT_EQ(feed->events.size(), c.kept ? 1u : 0u) << "kept or dropped";
  }

  // The first look gives all twelve keys values unlike each other, so two swapped fields would
  // show.
  auto values = read(
      R"({"events":[{"id":"first","id":"second","number":4294967295,"name":"N","nameEn":"NE",)"
      R"("text":"T","textEn":"TE","startsIso":"2024-01-01","endsIso":"2024-02-01","theme":"winter",)"
      R"("bot":"elf","snow":true,"newsId":"n1"},{"snow":null,"name":null}]})");
  ASSERT_TRUE(values.has_value()) << "feed";
  ASSERT_EQ(values->events.size(), 2u) << "both kept";
  EXPECT_EQ(values->events[0], (LiveLook{.id = "second",
                                         .number = 4294967295u,
                                         .name = "N",
                                         .name_en = "NE",
                                         .text = "T",
                                         .text_en = "TE",
                                         .starts_iso = "2024-01-01",
                                         .ends_iso = "2024-02-01",
                                         .theme = "winter",
                                         .bot = "elf",
                                         .snow = true,
                                         .news_id = "n1"}))
      << "every field, the repeated id keeps its last value";
  EXPECT_EQ(values->events[1], LiveLook{}) << "nulls as defaults";
}

TEST(ParseLiveJson, Maintenance) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<Maintenance> expected;
  };
  // Maintenance exists when at least one of its two texts is not empty, so an end alone is enough
  // and the start stays empty. A value of the wrong shape, a third array element included, gives
  // none and leaves the feed readable. `StartsIso` is an unknown key, so that object counts as
  // empty.
  const std::vector<Case> cases = {
      {"empty object", "{}", std::nullopt},
      {"empty start and null end", R"({"startsIso":"","untilIso":null})", std::nullopt},
      {"only an end", R"({"untilIso":"2024-05-01T12:00:00Z"})",
       Maintenance{.starts_iso = "", .until_iso = "2024-05-01T12:00:00Z"}},
      {"both", R"({"startsIso":"a","untilIso":"b"})", Maintenance{"a", "b"}},
      {"array of two", R"(["a","b"])", Maintenance{"a", "b"}},
      {"array of three texts", R"(["a","b","c"])", std::nullopt},
      {"a text", R"("soon")", std::nullopt},
      {"null", "null", std::nullopt},
      {"a bad field", R"({"startsIso":1,"untilIso":"b"})", std::nullopt},
      {"keys in another case", R"({"StartsIso":"a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = read(R"({"maintenance":)" + c.value + "}");
    ASSERT_TRUE(feed.has_value()) << "feed";
    EXPECT_EQ(feed->maintenance, c.expected);
  }
}

TEST(LiveFeedJson, PageObjectsWithSortedKeys) {
  LiveFeed feed;
  feed.seasons = {LiveLook{}};
  feed.events = {LiveLook{.id = "e\"1", .number = 3, .snow = true, .news_id = "n"}};
  // Keys are sorted at both levels, not in the order of the record's fields. Absent maintenance is
  // written as null and default values are written too, so the page finds the same keys in each
  // look.
  EXPECT_EQ(json::write_compact(live_feed_json(feed)),
            R"({"events":[{"bot":"","endsIso":"","id":"e\"1","name":"","nameEn":"","newsId":"n",)"
            R"("number":3,"snow":true,"startsIso":"","text":"","textEn":"","theme":""}],)"
            R"("maintenance":null,)"
            R"("seasons":[{"bot":"","endsIso":"","id":"","name":"","nameEn":"","newsId":"",)"
            R"("number":0,"snow":false,"startsIso":"","text":"","textEn":"","theme":""}]})")
      << "no maintenance, a default look with all twelve keys";

  feed.maintenance = Maintenance{.starts_iso = "", .until_iso = "b"};
  EXPECT_EQ(json::write_compact(live_feed_json(feed)["maintenance"]),
            R"({"startsIso":"","untilIso":"b"})")
      << "maintenance";

  // The key is present before the call: an insert that skips present keys would leave the 1 in
  // place. An empty list must come out as `[]`, and the other key must survive.
  json::Sorted object = {{"seasons", 1}, {"other", true}};
  insert_live_list(object, "seasons", {});
  EXPECT_EQ(json::write_compact(object), R"({"other":true,"seasons":[]})") << "replaced";
}

}  // namespace
}  // namespace quarvel::records
