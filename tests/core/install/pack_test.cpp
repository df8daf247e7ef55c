// The release packer: the content tree it writes, its chunking, and the channel index it keeps.
#include "tools/packer/pack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/records/channel_index.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace quarvel::packer {
namespace {

// Packs one release folder twice into the same content root, first for the stable channel and then
// for playtest. The first run fixes the chunk sizes and the manifest's text; the second shows what
// a later pack must leave alone.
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
  // A file is cut every 1000 bytes and the last chunk takes the rest: 2500 bytes give 1000, 1000
  // and 500. A length that divides evenly, such as 2000, gets no empty chunk at its end, and an
  // empty file has no chunks.
  for (const Case& c : {Case{0, "a.bin", {1000, 1000, 500}}, Case{1, "b/c.bin", {1000}},
                        Case{2, "d.bin", {1000, 1000}}, Case{3, "empty", {}}}) {
    SCOPED_TRACE(c.path);
    // A shorter list must stop the test here, before the index is used.
    ASSERT_LT(c.file, m.files.size());
    EXPECT_EQ(m.files[c.file].path, c.path) << "files in byte order of their paths";
    std::vector<std::uint64_t> sizes;
    for (const auto& chunk : m.files[c.file].chunks) {
      sizes.push_back(chunk.s);
      EXPECT_TRUE(std::filesystem::exists(chunk_file(temp / "root", chunk.h))) << "chunk stored";
    }
    EXPECT_EQ(sizes, c.sizes);
  }
  // Read before the second pack, so the hash check further down compares the index with the text
  // the first pack left.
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
  // Version and channel differ from the first run, but chunk files are found by the hash of their
  // content, so both builds share them.
  EXPECT_EQ(two->chunks_written, 0u) << "same content, no new chunk";
  auto index = records::parse_channels_json(testing::read_text(temp / "root" / "channels.json"));
  ASSERT_TRUE(index) << index.error().full_text();
  auto stable = records::find_channel_build(*index, "stable", "linux-x86_64");
  auto playtest = records::find_channel_build(*index, "playtest", "linux-x86_64");
  // Both lookups are dereferenced below, so a missing entry has to end the test here.
  ASSERT_TRUE(stable && playtest);
  EXPECT_EQ(stable->manifest_sha256, text::sha256_hex(current));
  // The raw bytes of the release: 2500 + 1000 + 2000 + 0.
  EXPECT_EQ(stable->size, 5500u);
  EXPECT_EQ(playtest->version, "1.1.0");
}

// Every file of root, relative path to bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
  // An ordered map lets two trees be compared with one equality: a missing file, an extra one or a
  // changed byte makes them differ.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Folders are skipped, so an empty folder left in a root does not count as a difference.
    if (entry.is_regular_file())
      out[entry.path().lexically_relative(root).generic_string()] = testing::read_text(entry);
  }
  return out;
}

// Each thread count packs the same input into a root of its own. The single-thread run comes first
// and is the reference for the runs after it.
TEST(PackTest, TheSameOutputForEveryThreadCount) {
  testing::TempFolder temp;
  // Files of many chunks (the whole-file hash fed from several threads), a chunk repeated inside
  // one file and across files (stored once), an empty file, and enough small files for the
  // threads to meet.
  const std::string block = testing::noise_bytes(1000, 9);
  // 37'500 bytes make 38 chunks, the last one half full; 24'000 divide evenly into 24.
  testing::ReleaseFiles files{{"big.bin", testing::release_bytes(37'500, 1)},
                              {"noise.bin", testing::noise_bytes(24'000, 2)},
                              {"repeat.bin", block + block + block + "tail"},
                              {"same/as-block.bin", block},
                              {"empty", ""}};
  // The lengths run from 100 to 880 bytes, below the chunk size, so each of these files is a
  // single chunk.
  for (std::uint32_t i = 0; i < 40; ++i)
    files[fmt::format("small/s{:02}.txt", i)] = testing::release_bytes(100 + 20 * i, 100 + i);
  testing::write_release(temp / "rel", files);

  struct Case {
    unsigned threads;
  };
  std::optional<PackResult> first;
  std::map<std::string, std::string> first_tree;
  for (const Case c : {Case{1}, Case{2}, Case{8}, Case{0}}) {
    SCOPED_TRACE(c.threads);
    const auto root = temp / fmt::format("root{}", c.threads);
    PackOptions options;
    options.input = temp / "rel";
    options.output = root;
    // The manifests are compared as text, so the creation time has to be the same in all runs.
    options.created = "2026-12-01T00:00:00Z";
    options.chunk_size = 1000;
    options.threads = c.threads;
    auto packed = pack_release(options);
    ASSERT_TRUE(packed) << packed.error().full_text();
    for (const auto& entry : packed->manifest.files) {
      SCOPED_TRACE(entry.path);
      EXPECT_EQ(entry.sha256, records::HexDigest::of(files.at(entry.path))) << "whole-file hash";
      std::string joined;
      for (const auto& chunk : entry.chunks) {
        const std::string stored = testing::read_text(chunk_file(root, chunk.h));
        // z is the length of the chunk as stored, while s, used below, is its length within the
        // file.
        EXPECT_EQ(stored.size(), chunk.z);
        // The length joined so far is the offset of the next chunk. The hash check runs after the
        // append and steps back by s: for the third chunk of repeat.bin, joined has grown to 3000,
        // so the piece starts at 2000.
        joined += files.at(entry.path).substr(joined.size(), chunk.s);
        EXPECT_EQ(chunk.h, records::HexDigest::of(
                               files.at(entry.path).substr(joined.size() - chunk.s, chunk.s)));
      }
      // The chunk lengths must add up to the whole file; for the empty file the loop does not run
      // and both sides are 0.
      EXPECT_EQ(joined.size(), entry.size);
    }
    EXPECT_EQ(packed->chunks, packed->chunks_written) << "a fresh root stores every chunk";
    const auto tree = files_under(root);
    for (const auto& [path, bytes] : tree)
      EXPECT_EQ(path.find(".tmp."), std::string::npos) << "no temporary file left: " << path;
    if (!first) {
      // This moves the result out of packed, so the comparisons below, which read packed, must be
      // skipped in this round.
      first = std::move(*packed);
      first_tree = tree;
      continue;
    }
    EXPECT_EQ(packed->manifest_text, first->manifest_text);
    EXPECT_EQ(packed->chunks, first->chunks);
    EXPECT_EQ(tree, first_tree) << "the same chunk files, byte for byte";
  }
  ASSERT_TRUE(first);
  // The distinct chunks: 38 and 24 of the two larger files, the block and the tail of the repeated
  // one (the fourth file is the block again), and one for each small file.
  EXPECT_EQ(first->chunks, 38u + 24u + 2u + 40u);
}

// Damages the middle one of three stored chunks in ways that change its length, and expects the
// next pack to restore that one alone.
TEST(PackTest, AChunkFileOfAnotherSizeIsWrittenAgain) {
  testing::TempFolder temp;
  testing::write_release(temp / "rel", {{"a.bin", testing::noise_bytes(3000, 4)}});
  auto one = testing::pack(temp / "rel", temp / "root", "1.0.0", 1000);
  ASSERT_EQ(one.result.manifest.files.at(0).chunks.size(), 3u);
  const auto& chunks = one.result.manifest.files[0].chunks;
  const auto torn = chunk_file(temp / "root", chunks[1].h);
  // The intact bytes are taken before the first damage, both to build the damaged forms and to
  // check the repair.
  const std::string whole = testing::read_text(torn);
  struct Case {
    const char* what;
    std::string left;  // the file's bytes before the second pack
  };
  // The cases share one root: each starts from a whole file because the pack of the case before
  // has restored it.
  for (const Case& c : {Case{"cut short", whole.substr(0, whole.size() / 2)}, Case{"empty", ""},
                        Case{"longer", whole + "x"}}) {
    SCOPED_TRACE(c.what);
    testing::write_text(torn, c.left);
    auto again = testing::pack(temp / "rel", temp / "root", "1.0.1", 1000);
    EXPECT_EQ(again.result.chunks_written, 1u) << "only the damaged chunk";
    EXPECT_EQ(testing::read_text(torn), whole);
  }
  auto kept = testing::pack(temp / "rel", temp / "root", "1.0.2", 1000);
  EXPECT_EQ(kept.result.chunks_written, 0u) << "sound chunks are kept";
}

TEST(PackTest, AFailureInThePoolIsReportedAndWritesNoManifest) {
  // A file of many chunks, whose whole-file hash the threads feed in turn, then small files.
  constexpr std::uint64_t kChunk = 64 * 1024;
  // 64 chunks of 64 KiB. The name sorts before b00 to b15, so the small files come after it in
  // path order.
  testing::ReleaseFiles files{{"a.bin", testing::noise_bytes(64 * kChunk, 5)}};
  for (std::uint32_t i = 0; i < 16; ++i)
    files[fmt::format("b{:02}", i)] = testing::noise_bytes(500, 200 + i);
  std::set<std::string> big_prefixes;
  // Collects the first two hex digits of each chunk's hash, which name the chunk's folder below
  // chunks.
  for (std::uint64_t at = 0; at < files["a.bin"].size(); at += kChunk)
    big_prefixes.insert(text::sha256_hex(files["a.bin"].substr(at, kChunk)).substr(0, 2));
  std::string late;  // the folder of a small file's chunk that no chunk of a.bin shares
  // A 500-byte file is one chunk, so the hash of the whole file is also its chunk's hash. The
  // search stops at the first prefix that a.bin does not use.
  for (std::uint32_t i = 0; i < 16 && late.empty(); ++i) {
    const std::string prefix = text::sha256_hex(files[fmt::format("b{:02}", i)]).substr(0, 2);
    if (!big_prefixes.contains(prefix))
      late = prefix;
  }
  // Without such a prefix the second case would also block a chunk of a.bin and no longer test a
  // late failure.
  ASSERT_FALSE(late.empty());
  struct Case {
    const char* what;
    std::string blocked;  // a file where this folder of the content root belongs
  };
  for (const Case& c : {Case{"every chunk write fails", "chunks"},
                        Case{"a late chunk fails while a.bin is hashed", "chunks/" + late}}) {
    // Threads waiting for their turn at a.bin's hash when the late chunk fails is likely, not
    // certain: the pool's run is made three times.
    for (const unsigned threads : {1u, 8u, 8u, 8u}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", c.what, threads));
      testing::TempFolder temp;
      testing::write_release(temp / "rel", files);
      // For "chunks" this creates the root alone; for a folder below it, root and chunks.
      std::filesystem::create_directories((temp / "root" / c.blocked).parent_path());
      testing::write_text(temp / "root" / c.blocked, "in the way");
      ASSERT_TRUE(std::filesystem::is_regular_file(temp / "root" / c.blocked));
      PackOptions options;
      options.input = temp / "rel";
      options.output = temp / "root";
      options.chunk_size = kChunk;
      options.threads = threads;
      auto packed = pack_release(options);
      ASSERT_FALSE(packed);
      // rfind from position 0 tests whether the message begins with this text.
      EXPECT_EQ(packed.error().message().rfind("create folder ", 0), 0u)
          << "the failure itself, not a stopped piece: " << packed.error().full_text();
      // Neither the manifest nor the channel index may appear, or a launcher could be pointed at a
      // build whose chunks are not all stored.
      EXPECT_FALSE(std::filesystem::exists(temp / "root/stable/linux-x86_64/current.json"));
      EXPECT_FALSE(std::filesystem::exists(temp / "root/channels.json"));
    }
  }
}

TEST(PackTest, RefusesLinksAndBadChunkSizes) {
  testing::TempFolder temp;
  testing::write_release(temp / "rel", {{"a.bin", "x"}});
  // The message checked below names the link by its path in the release, not by its target.
  std::filesystem::create_symlink("/etc/hostname", temp / "rel" / "link");
  PackOptions options;
  options.input = temp / "rel";
  options.output = temp / "root";
  auto linked = pack_release(options);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "not a regular file in the release: link");
  // With the link gone, the refusal that follows can come from the chunk size alone.
  std::filesystem::remove(temp / "rel" / "link");
  options.chunk_size = 0;
  EXPECT_FALSE(pack_release(options));
}

}  // namespace
}  // namespace quarvel::packer
