// The channel index reader and the build lookup.
#include "core/records/channel_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/records/records_test_support.hpp"

namespace quarvel::records {
namespace {

using test::brief;
using test::outcome;

// Feeds small JSON texts to parse_channels_json and looks builds up in the result with
// find_channel_build. An index nests three levels: channel name, platform name, then an entry of
// four fields. The rule table expects each text either to read or to be refused with one exact
// error; the later tests check which value survives a repeated key, that structs may be written as
// arrays, and that lookups match keys exactly. This constant is a complete entry that the cases
// reuse.
const char* const stable_entry =
    R"({"version":"1.2.0","size":1000,"created":"2024-05-01T10:00:00Z","manifest_sha256":"abc"})";

// The entry is pasted in as raw JSON, so a case can pass an object, an array or a broken value.
// The three closing braces end the platform map, the channel map and the top object.
std::string index_with(const std::string& entry) {
  return R"({"channels":{"stable":{"linux-x86_64":)" + entry + "}}}";
}

TEST(ParseChannelsJson, Rules) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: reads
  };
  // One bad entry refuses the whole index, even when another channel's entry is complete. The size
  // must be a JSON integer from 0 up: 1.0, "1" and null are refused, not converted. A repeated
  // struct field is an error, while unknown keys are skipped with whatever they hold. In the array
  // form three values are too few, and a fifth is reported as trailing characters.
  const std::vector<Case> cases = {
      {"one entry", index_with(stable_entry), ""},
      {"no channels", R"({"channels":{}})", ""},
      {"empty top object", "{}", "missing field `channels`"},
      {"extra keys ignored",
       R"({"channels":{"stable":{"linux-x86_64":{"version":"1","size":0,"created":"c",)"
       R"("manifest_sha256":"m","mirrors":[1,{"a":null}]}}},"beta":true})",
       ""},
      {"entry without created among complete ones",
       R"({"channels":{"playtest":{"linux-x86_64":)" + std::string(stable_entry) +
           R"(},"stable":{"linux-x86_64":{"version":"1","size":0,"manifest_sha256":"m"}}}})",
       "missing field `created`"},
      {"size -1", index_with(R"({"version":"1","size":-1,"created":"c","manifest_sha256":"m"})"),
       "invalid value: integer `-1`, expected u64"},
      {"size 1.0", index_with(R"({"version":"1","size":1.0,"created":"c","manifest_sha256":"m"})"),
       "invalid type: floating point `1.0`, expected u64"},
      {"size as text",
       index_with(R"({"version":"1","size":"1","created":"c","manifest_sha256":"m"})"),
       R"(invalid type: string "1", expected u64)"},
      {"size null",
       index_with(R"({"version":"1","size":null,"created":"c","manifest_sha256":"m"})"),
       "invalid type: null, expected u64"},
      {"size 0", index_with(R"({"version":"1","size":0,"created":"c","manifest_sha256":"m"})"), ""},
      {"version twice",
       index_with(R"({"version":"1","version":"1","size":0,"created":"c","manifest_sha256":"m"})"),
       "duplicate field `version`"},
      {"channels twice", R"({"channels":{},"channels":{}})", "duplicate field `channels`"},
      {"channels null", R"({"channels":null})", "invalid type: null, expected a map"},
      {"platform map null", R"({"channels":{"stable":null}})",
       "invalid type: null, expected a map"},
      {"entry null", R"({"channels":{"stable":{"linux-x86_64":null}}})",
       "invalid type: null, expected struct ChannelEntry"},
      {"entry array of three", index_with(R"(["1",0,"c"])"),
       "invalid length 3, expected struct ChannelEntry with 4 elements"},
      {"entry array of five", index_with(R"(["1",0,"c","m",1])"), "trailing characters"},
      {"empty top array", "[]", "invalid length 0, expected struct ChannelIndex with 1 element"},
      {"a letter after it", index_with(stable_entry) + "x", "trailing characters"},
      {"line feeds and blanks after it", index_with(stable_entry) + "\n\n  \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_channels_json(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << "read: " << outcome(result);
    } else {
      // The check must be fatal, since the next line reads error(), which a successful result does
      // not have.
      ASSERT_FALSE(result.has_value()) << "refused";
      EXPECT_EQ(brief(result.error()), c.error) << "error text";
    }
  }
}

TEST(ParseChannelsJson, RepeatedKeysKeepTheLaterValue) {
  // The second "stable" replaces the first map whole instead of merging with it, so linux-x86_64
  // disappears. Inside the second map "w2" replaces "w" in the same way.
  auto index = parse_channels_json(
      R"({"channels":{"stable":{"linux-x86_64":["old",1,"c","m"]},)"
      R"("stable":{"windows-x86_64":["w",2,"c","m"],"windows-x86_64":["w2",3,"c","m"]}}})");
  ASSERT_TRUE(index.has_value()) << outcome(index);
  ASSERT_EQ(index->channels.size(), 1u) << "one channel";
  EXPECT_EQ(find_channel_build(*index, "stable", "linux-x86_64"), std::nullopt)
      << "the first stable map is gone";
  auto entry = find_channel_build(*index, "stable", "windows-x86_64");
  ASSERT_TRUE(entry.has_value()) << "later platform entry";
  EXPECT_EQ(entry->version, "w2") << "later value";
}

TEST(ParseChannelsJson, ArrayFormReadsAsTheObjectForm) {
  auto object_form = parse_channels_json(
      R"({"channels":{"stable":{"linux-x86_64":{"version":"1.2","size":9,"created":"c",)"
      R"("manifest_sha256":"m"}},"playtest":{}}})");
  // The top array holds the one field of the index, and the entry array holds version, size,
  // created and manifest_sha256 in that order. The channel and platform maps remain objects in
  // both forms.
  auto array_form =
      parse_channels_json(R"([{"stable":{"linux-x86_64":["1.2",9,"c","m"]},"playtest":{}}])");
  ASSERT_TRUE(object_form.has_value()) << outcome(object_form);
  ASSERT_TRUE(array_form.has_value()) << outcome(array_form);
  // Comparing the whole index also covers "playtest", a channel without platforms that must be
  // kept.
  EXPECT_EQ(*array_form, *object_form) << "same index";
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(find_channel_build(*array_form, "stable", "linux-x86_64"),
            (ChannelEntry{.version = "1.2", .size = 9, .created = "c", .manifest_sha256 = "m"}))
      << "entry";
}

TEST(FindChannelBuild, ExactKeysOnly) {
  // The text spells the channel "Stable", so a lookup that ignored case would wrongly find it
  // under "stable".
  auto index = parse_channels_json(R"({"channels":{"Stable":{"linux-x86_64":)" +
                                   std::string(stable_entry) + R"(},"playtest":{}}})");
  ASSERT_TRUE(index.has_value()) << outcome(index);
  EXPECT_EQ(find_channel_build(*index, "stable", "linux-x86_64"), std::nullopt)
      << "capital letter in the file";
  EXPECT_TRUE(find_channel_build(*index, "Stable", "linux-x86_64").has_value()) << "exact key";
  EXPECT_EQ(find_channel_build(*index, "Stable", "linux-x86_64 "), std::nullopt) << "no trim";
  // A known channel without the platform and an unknown channel give the same empty answer; a
  // caller can't tell them apart from the result.
  EXPECT_EQ(find_channel_build(*index, "playtest", "linux-x86_64"), std::nullopt)
      << "channel without this platform";
  EXPECT_EQ(find_channel_build(*index, "nightly", "linux-x86_64"), std::nullopt)
      << "missing channel";
}

}  // namespace
}  // namespace quarvel::records
