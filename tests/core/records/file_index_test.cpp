// The local file index: its two readers, the snapshot-plus-journal rule and the two writers.
#include "core/records/file_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/records/records_test_support.hpp"

namespace quarvel::records {
namespace {

using test::brief;
using test::outcome;

// Follows the local index from text to LocalIndex and back. A snapshot is one JSON object from
// path to entry, a journal has one JSON array of path and entry per line, and combine_local_index
// applies the second over the first. The rule tables fix what the two readers accept and the exact
// errors they give; the combine table fixes how much is lost when either text is damaged. The
// change tests put the same edits through a batch, single calls and SnapshotMerge and expect equal
// results. The writers are checked byte for byte and by reading their output back.
const std::string H1 = test::digest('1');
// A second digest, so that a replaced entry differs in its sha256 as well as in its numbers.
const std::string H2 = test::digest('2');

// Gives the fields in the writer's own order and without blanks, so the text serves both as input
// and as expected output. The sha goes in unescaped and must not hold quotes or backslashes.
std::string entry_text(std::uint64_t size, std::uint64_t mtime, const std::string& sha) {
  return R"({"size":)" + std::to_string(size) + R"(,"mtime":)" + std::to_string(mtime) +
         R"(,"sha256":")" + sha + R"("})";
}

// Builds a journal line without its line feed, which callers add where they want one: line("a", 1,
// 2) is ["a",{"size":1,"mtime":2,"sha256":"s"}]. The path is not escaped either.
std::string line(const std::string& path, std::uint64_t size, std::uint64_t mtime) {
  return R"([")" + path + R"(",)" + entry_text(size, mtime, "s") + "]";
}

TEST(ParseIndexJson, Rules) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: reads
  };
  // An entry may be an object or an array of size, mtime and sha256, but the top level must be an
  // object. The sha256 has to be a string, yet its content is not checked, so "x" reads. The cut
  // text stops inside a key, which is why its error speaks of a string.
  const std::vector<Case> cases = {
      {"empty object", "{}", ""},
      {"two entries",
       R"({"a":)" + entry_text(1, 100, H1) + R"(,"b/c":)" + entry_text(0, 0, H2) + "}", ""},
      {"extra key in an entry", R"({"a":{"size":1,"mtime":2,"sha256":"x","flag":true}})", ""},
      {"entry as an array", R"({"a":[1,2,"x"]})", ""},
      {"entry array of two", R"({"a":[1,2]})",
       "invalid length 2, expected struct IndexEntry with 3 elements"},
      {"entry array of four", R"({"a":[1,2,"x",4]})", "trailing characters"},
      {"sha256 null", R"({"a":{"size":1,"mtime":2,"sha256":null}})",
       "invalid type: null, expected a string"},
      {"mtime missing", R"({"a":{"size":1,"sha256":"x"}})", "missing field `mtime`"},
      {"size twice", R"({"a":{"size":1,"size":1,"mtime":2,"sha256":"x"}})",
       "duplicate field `size`"},
      {"mtime negative", R"({"a":{"size":1,"mtime":-100,"sha256":"x"}})",
       "invalid value: integer `-100`, expected u64"},
      {"top array", "[]", "invalid type: sequence, expected a map"},
      {"cut short", R"({"a":{"size":1,"mti)", "EOF while parsing a string"},
      {"trailing text", "{} x", "trailing characters"},
      {"empty input", "", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_index_json(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << "read: " << outcome(result);
    } else {
      ASSERT_FALSE(result.has_value()) << "refused";
      EXPECT_EQ(brief(result.error()), c.error) << "error text";
    }
  }

  // A repeated path is allowed, unlike a repeated field inside one entry: the second value
  // replaces the first as a whole.
  auto repeated = parse_index_json(R"({"a":[1,2,"x"],"a":[3,4,"y"]})");
  ASSERT_TRUE(repeated.has_value()) << outcome(repeated);
  EXPECT_EQ(*repeated, (LocalIndex{{"a", IndexEntry{3, 4, "y"}}})) << "later entry wins";
}

TEST(ParseIndexLogLine, Rules) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: reads
  };
  // A line must hold exactly one array of two elements, with nothing but white space around it.
  // Two records glued together are refused as a whole, so even the intact first one is not read.
  // The accepted "\r" at the end is what a line has when the journal uses CR LF.
  const std::vector<Case> cases = {
      {"written form", line("bin/game", 5, 1700000000000000000), ""},
      {"white space around", " \t" + line("a", 1, 2) + " \r", ""},
      {"entry as an array", R"(["a",[1,2,"x"]])", ""},
      {"third element", R"(["a",[1,2,"x"],3])", "trailing characters"},
      {"text after the bracket", line("a", 1, 2) + "]", "trailing characters"},
      {"second line glued on", line("a", 1, 2) + line("b", 1, 2), "trailing characters"},
      {"one element", R"(["a"])", "invalid length 1, expected a tuple of size 2"},
      {"no element", "[]", "invalid length 0, expected a tuple of size 2"},
      {"an object", R"({"a":[1,2,"x"]})", "invalid type: map, expected a tuple of size 2"},
      {"path not a text", R"([1,[1,2,"x"]])", "invalid type: integer `1`, expected a string"},
      {"entry missing sha256", R"(["a",{"size":1,"mtime":2}])", "missing field `sha256`"},
      {"empty line", "", "EOF while parsing a value"},
      {"torn line", R"(["bin/game",{"size":5,"mt)", "EOF while parsing a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_index_log_line(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << "read: " << outcome(result);
    } else {
      ASSERT_FALSE(result.has_value()) << "refused";
      EXPECT_EQ(brief(result.error()), c.error) << "error text";
    }
  }
}

TEST(CombineLocalIndex, SnapshotAndJournal) {
  // The two entries use the two accepted forms, an object for "a" and an array for "b".
  const std::string snapshot = R"({"a":{"size":1,"mtime":100,"sha256":"s"},"b":[2,200,"s"]})";
  struct Case {
    const char* name;
    std::string snapshot;
    std::string journal;
    LocalIndex expected;
  };
  // Damage costs a different amount in each place. A bad journal line loses only itself, but one
  // invalid UTF-8 sequence anywhere drops the whole journal, good lines before it included. A
  // snapshot that does not read counts as empty, and the journal still applies. In the torn line
  // case "a" moves to 5 and 500, while "b" keeps 2 and 200 from the snapshot. \xC3\x28 is invalid
  // because \x28 can't continue a sequence, and \xFF never occurs in UTF-8.
  const std::vector<Case> cases = {
      {"nothing", "", "", {}},
      {"snapshot alone", snapshot, "", {{"a", {1, 100, "s"}}, {"b", {2, 200, "s"}}}},
      {"two lines for one path, no snapshot",
       "",
       line("a", 1, 100) + "\n" + line("a", 7, 700) + "\n",
       {{"a", {7, 700, "s"}}}},
      {"journal wins over the snapshot",
       snapshot,
       line("b", 9, 900) + "\n",
       {{"a", {1, 100, "s"}}, {"b", {9, 900, "s"}}}},
      {"CR LF line ends",
       "",
       line("a", 1, 100) + "\r\n" + line("b", 2, 200) + "\r\n",
       {{"a", {1, 100, "s"}}, {"b", {2, 200, "s"}}}},
      {"bad lines skipped, the next still applies",
       "",
       line("a", 1, 100) + "\n" + R"(["x",[1,2,"s"],3])" + "\n" + line("b", 2, 200) + "]\n" + "\n" +
           "garbage\n" + line("c", 3, 300) + "\n",
       {{"a", {1, 100, "s"}}, {"c", {3, 300, "s"}}}},
      {"last line without a line feed applies",
       "",
       line("a", 1, 100) + "\n" + line("b", 2, 200),
       {{"a", {1, 100, "s"}}, {"b", {2, 200, "s"}}}},
      {"torn last line skipped",
       snapshot,
       line("a", 5, 500) + "\n" + R"(["b",{"size":9,"mt)",
       {{"a", {5, 500, "s"}}, {"b", {2, 200, "s"}}}},
      {"journal with one bad UTF-8 sequence ignored whole",
       snapshot,
       line("a", 5, 500) + "\n" + "\xC3\x28\n" + line("b", 9, 900) + "\n",
       {{"a", {1, 100, "s"}}, {"b", {2, 200, "s"}}}},
      {"bad UTF-8 inside a path string ignored whole",
       "",
       line("a", 5, 500) + "\n" + R"([")" + "\xFF" + R"(",[1,2,"s"]])" + "\n",
       {}},
      {"snapshot cut short counts as empty",
       snapshot.substr(0, snapshot.size() - 5),
       line("c", 3, 300) + "\n",
       {{"c", {3, 300, "s"}}}},
      {"snapshot entry without mtime counts as empty",
       R"({"a":{"size":1,"mtime":100,"sha256":"s"},"b":{"size":2,"sha256":"s"}})",
       line("c", 3, 300) + "\n",
       {{"c", {3, 300, "s"}}}},
      {"paths differing in case are two entries",
       "",
       line("A", 1, 100) + "\n" + line("a", 2, 200),
       {{"A", {1, 100, "s"}}, {"a", {2, 200, "s"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a plain index with no error to check, so damaged input shows only in what is
    // left.
    EXPECT_EQ(combine_local_index(c.snapshot, c.journal), c.expected);
  }
}

// The flat index's changes, many at once and one at a time: each way gives the same index,
// ascending by path, every entry found where it is; among changes to one path the last one given
// wins.
TEST(LocalIndexChanges, BatchAndSingleChanges) {
  struct Change {
    std::string path;
    std::optional<IndexEntry> entry;  // none: erase
  };
  // The gaps between b, d and f/g leave room for cases that insert before, between and after the
  // held paths.
  const LocalIndex start = {{"b", {2, 200, H1}}, {"d", {4, 400, H1}}, {"f/g", {6, 600, H1}}};
  struct Case {
    const char* name;
    LocalIndex before;
    std::vector<Change> changes;
    LocalIndex expected;
  };
  // Order is by bytes, with a shorter path before the longer ones it begins: "a", then "a.b"
  // (0x2e), "a/b" (0x2f), "ab" (0x62), and last the path starting with 0xc3. Among changes to one
  // path only the last counts, whether it is an entry or an erase, so "d" erased and then assigned
  // ends as 3, 3. Erasing a path that is not held does nothing.
  const std::vector<Case> cases = {
      {"insert into an empty index",
       {},
       {{"m", IndexEntry{1, 1, H2}}, {"a", IndexEntry{2, 2, H2}}},
       {{"a", {2, 2, H2}}, {"m", {1, 1, H2}}}},
      {"insert before, between and after",
       start,
       {{"z", IndexEntry{9, 9, H2}}, {"a", IndexEntry{1, 1, H2}}, {"c", IndexEntry{3, 3, H2}}},
       {{"a", {1, 1, H2}},
        {"b", {2, 200, H1}},
        {"c", {3, 3, H2}},
        {"d", {4, 400, H1}},
        {"f/g", {6, 600, H1}},
        {"z", {9, 9, H2}}}},
      {"replace, with a sha256 of another length",
       start,
       {{"d", IndexEntry{5, 500, H2}}, {"b", IndexEntry{7, 700, "short"}}},
       {{"b", {7, 700, "short"}}, {"d", {5, 500, H2}}, {"f/g", {6, 600, H1}}}},
      {"erase, and erase of a path it does not hold",
       start,
       {{"f/g", std::nullopt}, {"e", std::nullopt}, {"b", std::nullopt}},
       {{"d", {4, 400, H1}}}},
      {"same path twice: the later entry wins",
       start,
       {{"d", IndexEntry{1, 1, H2}}, {"c", IndexEntry{1, 1, H2}}, {"d", IndexEntry{8, 800, H2}}},
       {{"b", {2, 200, H1}}, {"c", {1, 1, H2}}, {"d", {8, 800, H2}}, {"f/g", {6, 600, H1}}}},
      {"same path twice in a row, the paths otherwise ascending",
       start,
       {{"a", IndexEntry{1, 1, H2}},
        {"b", IndexEntry{1, 1, H2}},
        {"b", IndexEntry{9, 9, H2}},
        {"c", IndexEntry{3, 3, H2}}},
       {{"a", {1, 1, H2}},
        {"b", {9, 9, H2}},
        {"c", {3, 3, H2}},
        {"d", {4, 400, H1}},
        {"f/g", {6, 600, H1}}}},
      {"entry then erase: erased",
       start,
       {{"c", IndexEntry{1, 1, H2}},
        {"b", IndexEntry{1, 1, H2}},
        {"c", std::nullopt},
        {"b", std::nullopt}},
       {{"d", {4, 400, H1}}, {"f/g", {6, 600, H1}}}},
      {"erase then entry: the entry",
       start,
       {{"d", std::nullopt},
        {"d", IndexEntry{3, 3, H2}},
        {"a", std::nullopt},
        {"a", IndexEntry{1, 1, H2}}},
       {{"a", {1, 1, H2}}, {"b", {2, 200, H1}}, {"d", {3, 3, H2}}, {"f/g", {6, 600, H1}}}},
      {"paths sharing a beginning, bytes above 0x7f after ASCII",
       {},
       {{"\xc3\xa9", IndexEntry{1, 1, H1}},
        {"a/b", IndexEntry{2, 2, H1}},
        {"a", IndexEntry{3, 3, H1}},
        {"a.b", IndexEntry{4, 4, H1}},
        {"ab", IndexEntry{5, 5, H1}}},
       {{"a", {3, 3, H1}},
        {"a.b", {4, 4, H1}},
        {"a/b", {2, 2, H1}},
        {"ab", {5, 5, H1}},
        {"\xc3\xa9", {1, 1, H1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalIndex batched = c.before;
    IndexChanges changes;
    LocalIndex single = c.before;
    // Both routes get the changes in the order given, since that order decides which change to a
    // path wins.
    for (const auto& change : c.changes) {
      if (change.entry) {
        changes.assign(change.path, *change.entry);
        single.insert_or_assign(change.path, *change.entry);
      } else {
        changes.erase(change.path);
        single.erase(change.path);
      }
    }
    batched.apply(std::move(changes));
    // Reading the object after the move is deliberate: apply() must leave it empty.
    EXPECT_TRUE(changes.empty()) << "the changes are used up";
    for (const auto* index : {&batched, &single}) {
      SCOPED_TRACE(index == &batched ? "in one batch" : "one at a time");
      EXPECT_EQ(*index, c.expected);
      std::vector<std::string> paths;
      for (const auto& [path, entry] : *index) {
        paths.emplace_back(path);
        ASSERT_TRUE(c.expected.contains(path)) << path;
        EXPECT_EQ(entry, c.expected.at(path)) << path;
        // Looks the path up as well as meeting it in the loop, so an entry stored where find()
        // does not reach it fails here.
        EXPECT_EQ(index->find(path)->first, path) << "found by its path";
      }
      // std::string compares its characters as unsigned bytes, so this agrees with the expected
      // order for paths above 0x7f too.
      EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << "ascending";
      // is_sorted accepts equal neighbours, so the count is what catches a path held twice.
      EXPECT_EQ(paths.size(), c.expected.size());
      // Also covers the erased paths, which the loop over the index can't show to be missing.
      for (const auto& change : c.changes)
        EXPECT_EQ(index->contains(change.path), c.expected.contains(change.path)) << change.path;
      EXPECT_EQ(write_index_json(*index), write_index_json(c.expected)) << "the same snapshot";
    }
  }
}

// Entries given out of order, and a path given twice, read as the sorted index, the later entry
// kept; its snapshot is the same text as the one of the index built in order.
TEST(ParseIndexJson, OutOfOrderPathsReadSorted) {
  // The paths come as c, a, c, b. The second "c" has size 4 and the other digest, so the entry
  // that was kept can be told from the one dropped.
  const std::string text = R"({"c":)" + entry_text(3, 300, H1) + R"(,"a":)" +
                           entry_text(1, 100, H1) + R"(,"c":)" + entry_text(4, 400, H2) +
                           R"(,"b":)" + entry_text(2, 200, H1) + "}";
  auto read = parse_index_json(text);
  ASSERT_TRUE(read.has_value()) << outcome(read);
  const LocalIndex expected = {{"a", {1, 100, H1}}, {"b", {2, 200, H1}}, {"c", {4, 400, H2}}};
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(write_index_json(*read), R"({"a":)" + entry_text(1, 100, H1) + R"(,"b":)" +
                                         entry_text(2, 200, H1) + R"(,"c":)" +
                                         entry_text(4, 400, H2) + "}");
}

TEST(WriteIndex, ByteExactForms) {
  // The paths are listed out of order, and the writer must still put the quoted one first. The
  // mtime ends in 100 because a double can't hold this number exactly, so a detour through
  // floating point would change the digits.
  const LocalIndex index = {{"bin/game", {5, 1700000000000000100, H1}}, {"a \"q\"", {0, 0, "x"}}};
  EXPECT_EQ(write_index_json(index),
            R"({"a \"q\"":{"size":0,"mtime":0,"sha256":"x"},"bin/game":{"size":5,)"
            R"("mtime":1700000000000000100,"sha256":")" +
                H1 + R"("}})")
      << "snapshot";
  // An empty index still writes a complete object, which the snapshot reader accepts as an index
  // without entries.
  EXPECT_EQ(write_index_json({}), "{}") << "empty index";
  // In memory the path has one backslash and one real tab; the JSON text must show each as a
  // two-character escape, while the slash stays as it is. The size is 2^64 - 1, the largest u64.
  // The line feed is part of what the writer returns.
  EXPECT_EQ(write_index_log_line("dir/f\\i\tle", {18446744073709551615ull, 100, "x"}),
            R"(["dir/f\\i\tle",{"size":18446744073709551615,"mtime":100,"sha256":"x"}])"
            "\n")
      << "journal line";
}

// The snapshot in pieces is the same text, over several pieces; a put that refuses ends it.
TEST(WriteIndex, PiecesMakeTheSameText) {
  LocalIndex index;
  for (int i = 0; i < 30000; ++i)
    index.insert_or_assign("data/d" + std::to_string(i % 300) + "/f" + std::to_string(i),
                           IndexEntry{5, 100, H1});
  const std::string whole = write_index_json(index);
  // Makes sure that the text passes 2 MiB (2u << 20 is 2097152 bytes), so that the check for more
  // than one piece below has enough text to cut.
  ASSERT_GT(whole.size(), 2u << 20);
  std::string joined;
  int pieces = 0;
  write_index_json(index, [&](std::string_view piece) {
    joined += piece;
    ++pieces;
    return true;
  });
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces, 1);
  int asked = 0;
  // The first call returns true because 1 < 2 and the second returns false. A third call would
  // raise the counter to 3.
  write_index_json(index, [&](std::string_view) { return ++asked < 2; });
  EXPECT_EQ(asked, 2) << "no piece after a refused one";
}

// Changes merged while they come give the text of the index they change, whatever the changes
// meet: paths before, between and after the index's, replaced and removed entries, paths the index
// does not hold; and the same pieces when the text is long.
TEST(SnapshotMerge, TheTextOfTheChangedIndex) {
  struct Change {
    std::string path;
    std::optional<IndexEntry> entry;  // none: removed
  };
  struct Case {
    std::string name;
    LocalIndex index;
    std::vector<Change> changes;  // in ascending path order
  };
  const LocalIndex some = {{"b", {2, 200, H1}}, {"d", {4, 400, H1}}, {"f", {6, 600, H1}}};
  // The cases carry no expected text; the loop below works it out by applying the same changes to
  // a copy of the index.
  std::vector<Case> cases = {
      {"no change", some, {}},
      {"into an empty index", {}, {{"a", IndexEntry{1, 100, H2}}, {"z", IndexEntry{2, 0, H2}}}},
      {"before, between and after",
       some,
       {{"a", IndexEntry{1, 1, H2}}, {"c", IndexEntry{3, 3, H2}}, {"g", IndexEntry{7, 7, H2}}}},
      {"replaced", some, {{"b", IndexEntry{9, 900, H2}}, {"f", IndexEntry{9, 900, "x"}}}},
      {"removed, and removed when absent", some, {{"a", {}}, {"d", {}}, {"e", {}}, {"f", {}}}},
      {"everything removed", some, {{"b", {}}, {"d", {}}, {"f", {}}}},
      {"escaped paths", {{"a \"q\"", {0, 0, "x"}}}, {{"a \"r\"", IndexEntry{1, 2, H1}}}},
  };
  // A long case in which every kind of change occurs many times: the index holds the multiples of
  // 3, and the changes touch the even numbers.
  Case many{"long text", {}, {}};
  for (int i = 0; i < 30000; ++i) {
    // The zero padding makes number order and path order the same: f00002 comes before f00010,
    // while f2 would come after f10. The changes must be in ascending order.
    const std::string path = fmt::format("data/f{:05}", i);
    if (i % 3 == 0)
      many.index.insert_or_assign(path, IndexEntry{5, 100, H1});
    // Multiples of 4 are assigned and the other even numbers erased. So 0 is replaced, 2 is erased
    // though absent, 3 stays untouched, 4 is inserted and 6 is removed.
    if (i % 2 == 0)
      many.changes.push_back(
          {path, i % 4 == 0 ? std::optional(IndexEntry{6, 200, H2}) : std::nullopt});
  }
  cases.push_back(std::move(many));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexChanges changes;
    for (const Change& change : c.changes) {
      if (change.entry)
        changes.assign(change.path, *change.entry);
      else
        changes.erase(change.path);
    }
    // The changes go into a copy, because the merge further down needs the index as it was before
    // them.
    LocalIndex changed = c.index;
    changed.apply(std::move(changes));
    std::vector<std::string> expected;
    write_index_json(changed, [&](std::string_view piece) {
      expected.emplace_back(piece);
      return true;
    });
    std::vector<std::string> pieces;
    // The merge gets the old index and a function that takes the pieces; the changes follow one by
    // one and are never applied to the index itself.
    SnapshotMerge merge(c.index, [&](std::string_view piece) {
      pieces.emplace_back(piece);
      return true;
    });
    for (const Change& change : c.changes) {
      if (change.entry)
        merge.assign(change.path,
                     IndexEntryRef{change.entry->size, change.entry->mtime, change.entry->sha256});
      else
        merge.erase(change.path);
    }
    // Must come after the last change: index entries beyond it and the closing brace are still
    // due. In the "no change" case no assign or erase comes before it at all.
    merge.finish();
    // Comparing the lists and not the joined text also checks that the cuts fall in the same
    // places.
    EXPECT_EQ(pieces, expected) << "the same text in the same pieces";
  }
}

TEST(WriteIndex, RoundTrips) {
  LocalIndex index;
  for (int i = 0; i < 50; ++i) {
    // The paths hold blanks and non-ASCII letters and arrive in number order, which is not path
    // order: "10" sorts before "2". The first entry has size and mtime 0.
    index.insert_or_assign(
        "data/ünï " + std::to_string(i),
        IndexEntry{static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i) * 100, H2});
  }
  auto back = parse_index_json(write_index_json(index));
  ASSERT_TRUE(back.has_value()) << outcome(back);
  EXPECT_EQ(*back, index) << "snapshot round trip";

  std::string journal;
  LocalIndex expected = index;
  for (int i = 0; i < 5; ++i) {
    const std::string path = "new/" + std::to_string(i);
    const IndexEntry entry{9, 900, H1};
    std::string text = write_index_log_line(path, entry);
    // The writer ends its line with a line feed, and the reader is given the line without it,
    // hence the one character less.
    auto record = parse_index_log_line(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_TRUE(record.has_value()) << outcome(record);
    EXPECT_EQ(*record, (IndexLogRecord{path, entry})) << "line round trip";
    // The text is added with its line feed, which is what separates the records when the journal
    // is read.
    journal += text;
    expected.insert_or_assign(path, entry);
  }
  // The snapshot is written from the index without the new paths, so the five "new/" entries can
  // only come from the journal; the result holds 50 + 5 = 55.
  EXPECT_EQ(combine_local_index(write_index_json(index), journal), expected)
      << "snapshot plus journal";
}

}  // namespace
}  // namespace quarvel::records
