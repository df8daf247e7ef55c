// The local index on disk: loading snapshot plus journal, the one-write journal append, and
// compaction.
#include "core/install/local_index.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/install/layout.hpp"
#include "tests/core/install/install_fixtures.hpp"

namespace quarvel::install {
namespace {

// Two different digests let a test see which of two records for the same path survived.
const std::string kHash(64, 'a');
const std::string kOther(64, 'b');

// Builds one journal record without a line end, so each case can add LF, CRLF or nothing. The path
// goes in as it is, and a caller must pass it already JSON-escaped. For example, line("a", 1, 100)
// gives ["a",{"size":1,"mtime":100,"sha256":"aaa..."}], the doubled braces in the format standing
// for single ones.
std::string line(std::string_view path, std::uint64_t size, std::uint64_t mtime,
                 std::string_view sha = kHash) {
  return fmt::format(R"(["{}",{{"size":{},"mtime":{},"sha256":"{}"}}])", path, size, mtime, sha);
}

struct LoadCase {
  std::string name;
  // An empty optional means that the file isn't created at all, which differs from a file with no
  // text in it.
  std::optional<std::string> snapshot;
  std::optional<std::string> journal;
  LocalIndex expected;
};

TEST(LoadIndex, ReplayTable) {
  const std::string snap = fmt::format(R"({{"s":{{"size":1,"mtime":2,"sha256":"{}"}}}})", kHash);
  // Damage costs different amounts in the two files. A malformed journal line loses only itself,
  // while an invalid UTF-8 byte loses the whole journal, even the good lines before it. The
  // snapshot stands or falls as one: entry t without its mtime and sha256 also takes the valid s
  // with it. Later records replace earlier ones, and the journal is laid over the snapshot.
  // Digests such as "y" load as they are, so the loader doesn't insist on 64 hex digits.
  const std::vector<LoadCase> cases = {
      {"nothing on disk", std::nullopt, std::nullopt, {}},
      {"snapshot only", snap, std::nullopt, {{"s", {1, 2, kHash}}}},
      {"journal only, LF",
       std::nullopt,
       line("a", 1, 100) + "\n" + line("b", 2, 200) + "\n",
       {{"a", {1, 100, kHash}}, {"b", {2, 200, kHash}}}},
      {"CRLF line ends",
       std::nullopt,
       line("a", 1, 100) + "\r\n" + line("b", 2, 200) + "\r\n",
       {{"a", {1, 100, kHash}}, {"b", {2, 200, kHash}}}},
      {"no final LF",
       std::nullopt,
       line("a", 1, 100) + "\n" + line("b", 2, 200),
       {{"a", {1, 100, kHash}}, {"b", {2, 200, kHash}}}},
      {"blank lines skipped",
       std::nullopt,
       "\n\n" + line("a", 1, 100) + "\n\r\n\n",
       {{"a", {1, 100, kHash}}}},
      {"wrong arity and a missing member skipped, neighbours kept",
       std::nullopt,
       line("a", 1, 100) + "\n" +
           R"(["x",{"size":1,"mtime":2,"sha256":"h"},3])"
           "\n" +
           R"(["y",{"size":1,"sha256":"h"}])"
           "\n" +
           R"(["z"])"
           "\n" +
           line("b", 2, 200) + "\n",
       {{"a", {1, 100, kHash}}, {"b", {2, 200, kHash}}}},
      {"text after the closing bracket skipped",
       std::nullopt,
       line("a", 1, 100) + "x\n" + line("b", 2, 200) + "\n",
       {{"b", {2, 200, kHash}}}},
      {"torn last line skipped",
       std::nullopt,
       line("a", 1, 100) + "\n" + R"(["b",{"size":2,"mt)",
       {{"a", {1, 100, kHash}}}},
      {"duplicate path: the later line wins",
       std::nullopt,
       line("a", 1, 100) + "\n" + line("a", 3, 300, kOther) + "\n",
       {{"a", {3, 300, kOther}}}},
      {"journal over snapshot",
       snap,
       line("s", 9, 900, kOther) + "\n" + line("t", 1, 1) + "\n",
       {{"s", {9, 900, kOther}}, {"t", {1, 1, kHash}}}},
      {"one invalid UTF-8 byte ignores the whole journal",
       snap,
       line("a", 1, 100) + "\n" + line("b", 2, 200) + "\n\xff\n",
       {{"s", {1, 2, kHash}}}},
      {"broken snapshot ignored whole, journal still replayed",
       fmt::format(R"({{"s":{{"size":1,"mtime":2,"sha256":"{}"}},"t":{{"size":1}}}})", kHash),
       line("a", 1, 100) + "\n",
       {{"a", {1, 100, kHash}}}},
      {"snapshot cut short", snap.substr(0, snap.size() - 1), std::nullopt, {}},
      {"snapshot repeats a path: the later entry",
       R"({"s":{"size":1,"mtime":2,"sha256":"x"},)"
       R"("s":{"size":3,"mtime":4,"sha256":"y"}})",
       std::nullopt,
       {{"s", {3, 4, "y"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder tmp;
    const auto dir = tmp.path();
    // Even the case with nothing on disk has a .pmh folder here; the install folder that doesn't
    // exist has its own test below.
    std::filesystem::create_directories(meta_dir(dir));
    if (c.snapshot)
      testing::write_text(index_snapshot_path(dir), *c.snapshot);
    if (c.journal)
      testing::write_text(index_journal_path(dir), *c.journal);
    // Comparing the whole index also catches a record that should have been skipped but was
    // loaded.
    EXPECT_EQ(load_index(dir), c.expected);
  }
}

TEST(LoadIndex, MissingInstallFolderIsEmpty) {
  testing::TempFolder tmp;
  EXPECT_TRUE(load_index(tmp / "nowhere").empty());
}

TEST(LoadIndex, IndexFilesAreNotReadThroughLinks) {
  testing::TempFolder tmp;
  const auto dir = tmp / "game";
  std::filesystem::create_directories(meta_dir(dir));
  // The link's target holds a valid record, so following the link would show up as an entry for a.
  testing::write_text(tmp / "foreign.log", line("a", 1, 100) + "\n");
  std::filesystem::create_symlink(tmp / "foreign.log", index_journal_path(dir));
  EXPECT_TRUE(load_index(dir).empty());
}

TEST(AppendIndexRecord, OneLinePerRecordCreatingTheJournal) {
  testing::TempFolder tmp;
  const auto dir = tmp / "game";
  // The game folder doesn't exist yet either, so the first append has to make the whole chain down
  // to the journal.
  ASSERT_TRUE(append_index_record(dir, "a", {1, 100, kHash})) << "creates .pmh and the journal";
  ASSERT_TRUE(append_index_record(dir, "dir/\"q\"", {2, 200, kOther}));
  // Since line() doesn't escape, the expected text spells out the backslashes: the file holds
  // dir/\"q\" and loading gives back dir/"q".
  EXPECT_EQ(testing::read_text(index_journal_path(dir)),
            line("a", 1, 100) + "\n" + line("dir/\\\"q\\\"", 2, 200, kOther) + "\n")
      << "the journal form, JSON-escaped";
  EXPECT_EQ(load_index(dir), (LocalIndex{{"a", {1, 100, kHash}}, {"dir/\"q\"", {2, 200, kOther}}}));
}

TEST(AppendIndexRecord, TornLastLineNeverSwallowsTheNextRecord) {
  testing::TempFolder tmp;
  const auto dir = tmp.path();
  ASSERT_TRUE(append_index_record(dir, "a", {1, 100, kHash}));
  // A crash in the middle of a record.
  const std::string torn = R"(["b",{"size":2,"mti)";
  testing::write_text(index_journal_path(dir), testing::read_text(index_journal_path(dir)) + torn);
  ASSERT_TRUE(append_index_record(dir, "c", {3, 300, kHash}));
  EXPECT_EQ(testing::read_text(index_journal_path(dir)),
            line("a", 1, 100) + "\n" + torn + "\n" + line("c", 3, 300) + "\n")
      << "a line feed first";
  // Only b is gone, the record whose write was cut off; the records before and after it both load.
  EXPECT_EQ(load_index(dir), (LocalIndex{{"a", {1, 100, kHash}}, {"c", {3, 300, kHash}}}));
}

TEST(AppendIndexRecord, RefusesAJournalLink) {
  testing::TempFolder tmp;
  const auto dir = tmp / "game";
  std::filesystem::create_directories(meta_dir(dir));
  testing::write_text(tmp / "victim", "keep");
  std::filesystem::create_symlink(tmp / "victim", index_journal_path(dir));
  const auto appended = append_index_record(dir, "a", {1, 100, kHash});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind(), ErrorKind::io);
  EXPECT_EQ(testing::read_text(tmp / "victim"), "keep") << "nothing written through the link";
}

TEST(CompactIndex, RoundTripRemovesTheJournal) {
  testing::TempFolder tmp;
  const auto dir = tmp / "game";
  // This record is on disk but not in the index given below. If the journal outlived the
  // compaction, replaying it would bring old back.
  ASSERT_TRUE(append_index_record(dir, "old", {1, 100, kHash}));
  // The size is the largest 64-bit unsigned value and the mtime is 15 below it. Both lie far above
  // 2^53, so a round trip through a double would change them. The third entry tries zeros and a
  // path with a non-ASCII letter and quotes.
  const LocalIndex index{{"a", {1, 100, kHash}},
                         {"b/c", {18446744073709551615u, 18446744073709551600u, kOther}},
                         {"ü\"q\"", {0, 0, ""}}};
  ASSERT_TRUE(compact_index(dir, index));
  EXPECT_FALSE(std::filesystem::exists(index_journal_path(dir))) << "journal removed";
  EXPECT_EQ(load_index(dir), index) << "reads back exactly";
  const std::string snapshot = testing::read_text(index_snapshot_path(dir));
  // None of the paths above contains a space or a line feed, so finding one would mean the JSON
  // was written with formatting.
  EXPECT_EQ(snapshot.find_first_of(" \n"), std::string::npos) << "compact";
  for (const auto& entry : std::filesystem::directory_iterator(meta_dir(dir)))
    EXPECT_EQ(entry.path().filename(), "index.json") << "no temporary file left";
}

TEST(CompactIndex, EmptyIndexInAFolderWithoutMetadata) {
  testing::TempFolder tmp;
  const auto dir = tmp / "new" / "game";
  ASSERT_TRUE(compact_index(dir, {})) << "creates the folders";
  EXPECT_EQ(testing::read_text(index_snapshot_path(dir)), "{}");
  EXPECT_TRUE(load_index(dir).empty());
}

TEST(CompactIndex, FailureLeavesTheJournal) {
  testing::TempFolder tmp;
  const auto dir = tmp.path();
  ASSERT_TRUE(append_index_record(dir, "b", {2, 200, kHash}));
  // Something that a rename cannot replace stands where the snapshot goes.
  std::filesystem::create_directories(index_snapshot_path(dir) / "x");
  // The index passed in holds a while the journal holds b, so the load below tells which of them
  // survived. It finds b, which means that the journal may be removed only after the new snapshot
  // is in place.
  const auto compacted = compact_index(dir, {{"a", {1, 100, kHash}}});
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error().kind(), ErrorKind::io);
  EXPECT_EQ(load_index(dir), (LocalIndex{{"b", {2, 200, kHash}}})) << "the journal stays";
  for (const auto& entry : std::filesystem::directory_iterator(meta_dir(dir)))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".index.json.tmp"))
        << "temporary file removed";
}

// The snapshot written while its changes come: nothing changes on disk before the commit, and a
// writer dropped before it leaves both index files as they were; the commit gives the changed
// index and removes the journal, like a compaction.
TEST(SnapshotWriter, StandsOnlyOnceCommitted) {
  testing::TempFolder tmp;
  const auto dir = tmp / "game";
  const LocalIndex before{{"a", {1, 100, kHash}}, {"c", {3, 300, kHash}}};
  ASSERT_TRUE(compact_index(dir, before));
  // The newer mtime of c, 333 instead of 300, exists only in the journal. The committed snapshot
  // must therefore take it from the loaded index, not from the old snapshot file.
  ASSERT_TRUE(append_index_record(dir, "c", {3, 333, kHash}));
  const std::string snapshot = testing::read_text(index_snapshot_path(dir));
  const std::string journal = testing::read_text(index_journal_path(dir));
  // The dropped round comes first and must leave the disk as it was, so the committed round starts
  // from the same two files.
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "dropped");
    const LocalIndex loaded = load_index(dir);
    {
      // The writer lives in its own block, so in the dropped round it is destroyed uncommitted
      // before the files are checked again.
      auto writer = SnapshotWriter::open(dir, loaded, 4096);
      ASSERT_TRUE(writer) << writer.error().full_text();
      ASSERT_TRUE(writer->erase("a"));
      ASSERT_TRUE(writer->assign("b", {2, 200, kOther}));
      // Finishing is not committing: the two checks that follow still find the old snapshot and
      // journal.
      ASSERT_TRUE(writer->finish());
      EXPECT_EQ(testing::read_text(index_snapshot_path(dir)), snapshot) << "snapshot until then";
      EXPECT_EQ(testing::read_text(index_journal_path(dir)), journal) << "journal until then";
      if (committed) {
        // Committing is called on an rvalue, so the writer is given up here and not used
        // afterwards.
        ASSERT_TRUE(std::move(*writer).commit());
      }
    }
    if (!committed) {
      EXPECT_EQ(testing::read_text(index_snapshot_path(dir)), snapshot) << "snapshot kept";
      EXPECT_EQ(testing::read_text(index_journal_path(dir)), journal) << "journal kept";
    } else {
      // Starting from a and c, erasing a and assigning b leaves b and c. The writer was told
      // nothing about c, which is carried over with its mtime of 333.
      EXPECT_EQ(load_index(dir), (LocalIndex{{"b", {2, 200, kOther}}, {"c", {3, 333, kHash}}}));
      EXPECT_FALSE(std::filesystem::exists(index_journal_path(dir))) << "journal removed";
    }
    for (const auto& entry : std::filesystem::directory_iterator(meta_dir(dir)))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".index.json.tmp"))
          << "no temporary file left";
  }
}

}  // namespace
}  // namespace quarvel::install
