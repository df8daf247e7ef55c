// The news feed reader and the page's news object.
#include "core/records/news.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/records/records_test_support.hpp"

namespace quarvel::records {
namespace {

using test::brief;
using test::outcome;

// Feeds literal texts to parse_news_json and a built item to news_item_json, then compares the
// outcome. The list rules run from one table: an empty error column means the text must read and
// its item count is checked, otherwise the error must match once brief() has cut out the position.
// One bad item refuses the whole list, so a number as the title of the second of three items gives
// an error, not two items. The later tests pin field values and the written text.
TEST(ParseNewsJson, ListRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: reads
    // Rows that expect an error leave this at 0, since the count is compared on success only.
    std::size_t items = 0;
  };
  const std::vector<Case> cases = {
      {"empty array", "[]", "", 0},
      {"one empty object", "[{}]", "", 1},
      {"nulls", R"([{"title":null,"body":null,"bodyEn":null}])", "", 1},
      {"title a number among good items", R"([{"id":"a"},{"title":5},{"id":"c"}])",
       "invalid type: integer `5`, expected a string"},
      {"body a string", R"([{"body":"text"}])",
       R"(invalid type: string "text", expected a sequence)"},
      {"body with a null", R"([{"body":["a",null]}])", "invalid type: null, expected a string"},
      {"id twice", R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
      {"extra key with a nested object", R"([{"id":"a","meta":{"x":[{"y":1}]}}])", "", 1},
      {"array form, short", R"([["id","slug"]])", "", 1},
      {"element a string", R"(["x"])", R"(invalid type: string "x", expected struct NewsItem)"},
      {"element null", "[null]", "invalid type: null, expected struct NewsItem"},
      {"top object", R"({"items":[]})", "invalid type: map, expected a sequence"},
      {"line feeds after it", "[]\n\n", "", 0},
      {"a comma after it", "[],", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_news_json(c.input);
    // The ASSERT lines end the whole test at the first row with the wrong outcome, so result is
    // not dereferenced without a value and error() is not read from a success.
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << "read: " << outcome(result);
      EXPECT_EQ(result->size(), c.items) << "items";
    } else {
      ASSERT_FALSE(result.has_value()) << "refused";
      EXPECT_EQ(brief(result.error()), c.error) << "error text";
    }
  }
}

TEST(ParseNewsJson, FieldValues) {
  auto empty = parse_news_json("[{}]");
  ASSERT_TRUE(empty.has_value()) << outcome(empty);
  EXPECT_EQ(empty->at(0), NewsItem{}) << "every field empty";

  // Null is accepted for a field, so the count alone is wrong here: eighteen values for the
  // seventeen fields of NewsItem.
  auto eighteen = parse_news_json(
      R"([[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
      R"(null,null]])");
  ASSERT_FALSE(eighteen.has_value()) << "more than seventeen values";
  EXPECT_EQ(brief(eighteen.error()), "trailing characters") << "error text";

  // The capitalised key comes after title, so a reader that ignored case would either overwrite
  // "T" or report a duplicate.
  auto full = parse_news_json(
      R"([{"id":"n1","slug":"s","kind":"season","tag":"t","tagEn":"tE","date":"d",)"
      R"("dateIso":"2024-05-01","title":"T","titleEn":"TE","text":"x","textEn":"xE",)"
      R"("body":["p1","p2"],"bodyEn":["e1"],"relatedVersion":"1.2","url":"https://u",)"
      R"("image":"img/a.png","startsIso":"2024-06-01T00:00:00Z","Title":"ignored"}])");
  ASSERT_TRUE(full.has_value()) << outcome(full);
  const NewsItem expected{.id = "n1",
                          .slug = "s",
                          .kind = "season",
                          .tag = "t",
                          .tag_en = "tE",
                          .date = "d",
                          .date_iso = "2024-05-01",
                          .title = "T",
                          .title_en = "TE",
                          .text = "x",
                          .text_en = "xE",
                          .body = {"p1", "p2"},
                          .body_en = {"e1"},
                          .related_version = "1.2",
                          .url = "https://u",
                          .image = "img/a.png",
                          .starts_iso = "2024-06-01T00:00:00Z"};
  EXPECT_EQ(full->at(0), expected) << "every key, a capitalised key ignored";

  // Values fill the fields in declaration order: the null takes the third place, so kind stays
  // empty and "t" lands in tag.
  auto by_position = parse_news_json(R"([["n1","s",null,"t"]])");
  ASSERT_TRUE(by_position.has_value()) << outcome(by_position);
  EXPECT_EQ(by_position->at(0), (NewsItem{.id = "n1", .slug = "s", .tag = "t"}))
      << "array form, the rest empty";
}

TEST(NewsItemJson, SortedKeysAndTheGivenImage) {
  // The item has an image of its own, so the empty image in the text below can only come from the
  // second argument. The quotes in the title check the escaping.
  NewsItem item{.id = "n1", .title = "T \"q\"", .body = {"p"}, .image = "https://x/img.png"};
  EXPECT_EQ(json::write_compact(news_item_json(item, "")),
            R"({"body":["p"],"bodyEn":[],"date":"","dateIso":"","id":"n1","image":"","kind":"",)"
            R"("relatedVersion":"","slug":"","startsIso":"","tag":"","tagEn":"","text":"",)"
            R"("textEn":"","title":"T \"q\"","titleEn":"","url":""})")
      << "empty image text replaces the feed's address";
  EXPECT_EQ(news_item_json(item, "data:image/png;base64,AAAA")["image"],
            "data:image/png;base64,AAAA")
      << "given image";
}

}  // namespace
}  // namespace quarvel::records
