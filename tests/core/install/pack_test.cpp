// The release packer: the content tree it writes, its chunking, and the channel index it keeps.
#include "tools/packer/pack.hpp"

#include <gtest/gtest.h>

#include "core/records/channel_index.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace quarvel::packer {
namespace {

TEST(PackTest, ChunksManifestAndChannelIndexInTheSourceLayout) {
  testing::TempFolder temp;
  testing::write_release(temp / "rel", {{"a.bin", testing::noise_bytes(2500, 1)},
                                        {"b/c.bin", testing::noise_bytes(1000, 2)},
                                        {"d.bin", testing::noise_bytes(2000, 3)},
                                        {"empty", ""}});
  auto one = testing::pack(temp / "rel", temp / "root", "1.0.0", 1000);
  const records::Manifest& m = one.result.manifest;
  struct Case {
    std::size_t file;
    const char* path;
    std::vector<std::uint64_t> sizes;
  };
  for (const Case& c : {Case{0, "a.bin", {1000, 1000, 500}}, Case{1, "b/c.bin", {1000}},
                        Case{2, "d.bin", {1000, 1000}}, Case{3, "empty", {}}}) {
    SCOPED_TRACE(c.path);
    ASSERT_LT(c.file, m.files.size());
    EXPECT_EQ(m.files[c.file].path, c.path) << "files in byte order of their paths";
    std::vector<std::uint64_t> sizes;
    for (const auto& chunk : m.files[c.file].chunks) {
      sizes.push_back(chunk.s);
      EXPECT_TRUE(std::filesystem::exists(chunk_file(temp / "root", chunk.h))) << "chunk stored";
    }
    EXPECT_EQ(sizes, c.sizes);
  }
  const std::string current = testing::read_text(temp / "root/stable/linux-x86_64/current.json");
  EXPECT_EQ(current, one.result.manifest_text);
  EXPECT_TRUE(records::validate_manifest(current)) << "the launcher accepts it";
  EXPECT_TRUE(std::filesystem::exists(temp / "root/stable/linux-x86_64/current.json.zst"));

  // A second channel: the first one's entry is kept, chunks already stored are not rewritten.
  PackOptions options;
  options.input = temp / "rel";
  options.output = temp / "root";
  options.channel = "playtest";
  options.version = "1.1.0";
  options.chunk_size = 1000;
  auto two = pack_release(options);
  ASSERT_TRUE(two) << two.error().full_text();
  EXPECT_EQ(two->chunks_written, 0u) << "same content, no new chunk";
  auto index = records::parse_channels_json(testing::read_text(temp / "root" / "channels.json"));
  ASSERT_TRUE(index) << index.error().full_text();
  auto stable = records::find_channel_build(*index, "stable", "linux-x86_64");
  auto playtest = records::find_channel_build(*index, "playtest", "linux-x86_64");
  ASSERT_TRUE(stable && playtest);
  EXPECT_EQ(stable->manifest_sha256, text::sha256_hex(current));
  EXPECT_EQ(stable->size, 5500u);
  EXPECT_EQ(playtest->version, "1.1.0");
}

TEST(PackTest, RefusesLinksAndBadChunkSizes) {
  testing::TempFolder temp;
  testing::write_release(temp / "rel", {{"a.bin", "x"}});
  std::filesystem::create_symlink("/etc/hostname", temp / "rel" / "link");
  PackOptions options;
  options.input = temp / "rel";
  options.output = temp / "root";
  auto linked = pack_release(options);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "not a regular file in the release: link");
  std::filesystem::remove(temp / "rel" / "link");
  options.chunk_size = 0;
  EXPECT_FALSE(pack_release(options));
}

}  // namespace
}  // namespace quarvel::packer
