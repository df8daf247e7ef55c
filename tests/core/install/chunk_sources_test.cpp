// The chunk places of an install folder: which names may hold them, the first place kept, a
// replaced one, and the paths built below the two roots.
#include "core/install/chunk_sources.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/install/layout.hpp"

namespace quarvel::install {
namespace {

// Repeats c to 64 characters, the length of a SHA-256 in hex, so c has to be a hex digit and two
// different digits name two different chunks.
records::HexDigest hash(char c) {
  return records::HexDigest::from_text(std::string(64, c));
}

TEST(ChunkSources, OnlyNamesInsideTheirRootHoldPlaces) {
  struct Case {
    const char* name;
    SourceRoot root;
    std::string file;
    bool named;
  };
  const Case cases[] = {
      {"a manifest path", SourceRoot::install, "data/a.pak", true},
      {"a path that leaves the folder", SourceRoot::install, "../a.pak", false},
      {"the metadata folder", SourceRoot::install, ".pmh/installed.json", false},
      {"an absolute path", SourceRoot::install, "/etc/passwd", false},
      {"a staged name", SourceRoot::staged_files, std::string(64, 'a') + ".part", true},
      {"a staged name with a folder", SourceRoot::staged_files, "x/y.part", false},
      {"the staging folder's parent", SourceRoot::staged_files, "..", false},
      {"an empty name", SourceRoot::staged_files, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so a name accepted earlier cannot affect the next answer.
    ChunkSources sources("/games");
    EXPECT_EQ(sources.add_file(c.root, c.file).has_value(), c.named);
  }
}

TEST(ChunkSources, TheFirstPlaceStaysUnlessReplacedAndPathsFollowTheirRoot) {
  ChunkSources sources("/games");
  const auto game = *sources.add_file(SourceRoot::install, "bin/game");
  const auto part = *sources.add_file(SourceRoot::staged_files, "0.tmp");
  sources.add(hash('1'), game, 0, 4);
  // Same hash, other file and offset: add must leave the place in bin/game as it was, while
  // replace below overwrites it.
  sources.add(hash('1'), part, 8, 4);
  EXPECT_EQ(sources.find(hash('1')), (ChunkSource{"/games/bin/game", 0, 4})) << "first stays";
  sources.replace(hash('1'), part, 8, 4);
  EXPECT_EQ(sources.find(hash('1')),
            (ChunkSource{staged_files_dir("/games") / "0.tmp", 8, 4, SourceRoot::staged_files}))
      << "replaced";
  // The place matches only when hash, root, name and offset all agree. The three checks after this
  // one each change a single part: offset 0 for 8, the install root for the staged one, then a
  // hash that was never added.
  EXPECT_TRUE(sources.is_at(hash('1'), SourceRoot::staged_files, "0.tmp", 8));
  EXPECT_FALSE(sources.is_at(hash('1'), SourceRoot::staged_files, "0.tmp", 0)) << "offset";
  EXPECT_FALSE(sources.is_at(hash('1'), SourceRoot::install, "0.tmp", 8)) << "root";
  EXPECT_FALSE(sources.is_at(hash('2'), SourceRoot::staged_files, "0.tmp", 8)) << "no place";
  // This was the only hash with a place, so empty() turns true although both files are still
  // registered: it counts places, not names given to add_file.
  sources.erase(hash('1'));
  EXPECT_FALSE(sources.find(hash('1'))) << "erased";
  EXPECT_TRUE(sources.empty());
}

}  // namespace
}  // namespace quarvel::install
