// The fuzz target's seed files are valid inputs of their readers, so the fuzzer starts from
// inputs that reach deep into each record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/records/channel_index.hpp"
#include "core/records/file_index.hpp"
#include "core/records/live.hpp"
#include "core/records/manifest_check.hpp"
#include "core/records/news.hpp"
#include "tests/core/records/records_test_support.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::records {
namespace {

using test::outcome;

// Loads seed files by name from the QUARVEL_RECORDS_SEEDS folder and passes each text to its
// reader. Beyond a plain success, the checks pin a few contents, such as counts and one channel
// entry, so a seed that still reads but has lost its interesting parts fails too.
std::string seed(std::string_view name) {
  return testing::read_text(std::filesystem::path(QUARVEL_RECORDS_SEEDS) / name);
}

TEST(SeedCorpus, EverySeedReads) {
  for (const char* name : {"manifest.json", "manifest-array.json"}) {
    SCOPED_TRACE(name);
    auto manifest = validate_manifest(seed(name));
    EXPECT_TRUE(manifest.has_value()) << outcome(manifest);
  }
  auto channels = parse_channels_json(seed("channels.json"));
  ASSERT_TRUE(channels.has_value()) << outcome(channels);
  EXPECT_TRUE(find_channel_build(*channels, "stable", "windows-x86_64").has_value()) << "entry";

  auto index = parse_index_json(seed("index.json"));
  ASSERT_TRUE(index.has_value()) << outcome(index);
  // Takes the two raw texts, not the index parsed above, and returns a plain index with no error
  // to check. The separate parse is what shows that the snapshot reads on its own.
  const LocalIndex combined = combine_local_index(seed("index.json"), seed("index.log"));
  EXPECT_EQ(combined.size(), 3u) << "snapshot plus two good journal lines";
  // The trailing 100 also needs exact integers: doubles of this size are 256 apart, so a time read
  // through one would not match.
  EXPECT_EQ(combined.at("bin/quarvel").mtime, 1714557600000000100u) << "journal wins";

  auto news = parse_news_json(seed("news.json"));
  ASSERT_TRUE(news.has_value()) << outcome(news);
  EXPECT_EQ(news->size(), 3u) << "news items";

  auto live = parse_live_json(seed("live.json"));
  ASSERT_TRUE(live.has_value()) << "live feed";
  EXPECT_EQ(live->seasons.size(), 2u) << "seasons";
  EXPECT_EQ(live->events.size(), 1u) << "a bad event dropped";
  EXPECT_TRUE(live->maintenance.has_value()) << "maintenance";
}

}  // namespace
}  // namespace quarvel::records
