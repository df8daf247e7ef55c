// The install plan on real install folders: its kind, files and chunks, the chunk sources on disk,
// and the files to delete.
#include "core/install/plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "core/json/writer.hpp"
#include "core/platform/files.hpp"
#include "tests/core/install/install_fixtures.hpp"

namespace quarvel::install {
namespace {

using test::file_entry;
using test::manifest;
using test::place_release;

// Changes the entry of path as edit says: the index hands out views of its entries only.
void edit_entry(LocalIndex& index, std::string_view path,
                const std::function<void(IndexEntry&)>& edit) {
  // The edit works on a copy, which has to be stored again under the same path to take effect.
  IndexEntry entry = index.at(path).entry();
  edit(entry);
  index.insert_or_assign(path, entry);
}

// Keeps order and repeats, so a comparison with the result also catches a chunk listed twice or
// out of turn.
std::vector<records::HexDigest> hashes_of(const std::vector<records::Chunk>& chunks) {
  std::vector<records::HexDigest> out;
  for (const auto& c : chunks)
    out.push_back(c.h);
  return out;
}

// Changes the last-write time but neither size nor content. Whole seconds are used so that the
// step shows even where a file system keeps times coarsely.
void touch_later(const std::filesystem::path& file) {
  std::filesystem::last_write_time(
      file, std::filesystem::last_write_time(file) + std::chrono::seconds(3));
}

// Three files, four distinct chunks: "a" and "b" share their first chunk.
struct Release {
  // Must stay declared before m, whose initializer reads it. The lists in m give the leading chunk
  // lengths and the rest of a file forms its last chunk: "AAAAaaaa" becomes 4 + 4, "AAAAbbbbbb" 4
  // + 6, and "cc" a single chunk of 2.
  std::vector<std::string> contents{"AAAAaaaa", "AAAAbbbbbb", "cc"};
  records::Manifest m =
      manifest("1.0", {file_entry("bin/a", contents[0], {4}),
                       file_entry("data/b", contents[1], {4}), file_entry("c", contents[2])});
};

// One row of the kind table: a folder state and target made by prepare, and the plan expected for
// them.
struct KindCase {
  std::string name;
  // Brings the install folder into the case's state; returns the target manifest.
  std::function<records::Manifest(const std::filesystem::path&, const Release&)> prepare;
  std::string kind;
  // Positions in the target's file list, in ascending order: for the release above 0 is bin/a, 1
  // is data/b and 2 is c.
  std::vector<std::size_t> files_to_write;
};

// The cases separate three questions: whether anything is installed or current, whether a file
// must be written, and whether something else, such as another version or a leftover file, still
// calls for a run. An update may therefore have no files to write.
TEST(PlanInstall, KindTableOnRealFolders) {
  const std::vector<KindCase> cases = {
      {"fresh folder", [](auto&, const Release& r) { return r.m; }, "install", {0, 1, 2}},
      {"missing folder",
       [](auto& dir, const Release& r) {
         std::filesystem::remove_all(dir);
         return r.m;
       },
       "install",
       {0, 1, 2}},
      {"no files, nothing installed",
       [](auto&, const Release&) { return manifest("1.0", {}); },
       "install",
       {}},
      {"partly current by the index, nothing installed",
       [](auto& dir, const Release& r) {
         // The last argument leaves out the installed manifest, so the index is the only evidence.
         // The two files still current make this an update rather than an install.
         place_release(dir, r.m, r.contents, false);
         std::filesystem::remove(test::game_file(dir, "data/b"));
         return r.m;
       },
       "update",
       {1}},
      {"same version, all current",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         return r.m;
       },
       "none",
       {}},
      {"other version, all current",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         auto target = r.m;
         // The files all match, so the version alone has to turn "none" into "update".
         target.version = "1.1";
         return target;
       },
       "update",
       {}},
      {"a file dropped from the release",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         auto target = r.m;
         // Drops "c", which is still on disk and in the installed manifest. Nothing has to be
         // written, but there is a file to delete.
         target.files.pop_back();
         return target;
       },
       "update",
       {}},
      {"same version, all current, the index knows a file no manifest lists",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         std::filesystem::create_directories(test::game_file(dir, "old"));
         testing::write_text(test::game_file(dir, "old/extra"), "left by a stopped run");
         // Only the index mentions this file; neither the installed manifest nor the target does.
         // Size 21 is the length of the text written above.
         EXPECT_TRUE(append_index_record(dir, "old/extra", records::IndexEntry{.size = 21}));
         return r.m;
       },
       "update",
       {}},
      {"changed last-write time, same content",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         // The recorded time no longer matches, so "c", at position 2, is planned for writing
         // although its bytes are right.
         touch_later(test::game_file(dir, "c"));
         return r.m;
       },
       "update",
       {2}},
      {"changed content of the same length",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         const auto file = test::game_file(dir, "c");
         // Saved before the write, which sets a new time, and put back after it. "xx" is as long
         // as "cc", so neither fact kept in the index gives the change away.
         const auto mtime = std::filesystem::last_write_time(file);
         testing::write_text(file, "xx");
         std::filesystem::last_write_time(file, mtime);  // size and time as recorded
         return r.m;
       },
       "none",  // trusted by size and time alone: the repair scan is what reads contents
       {}},
      {"same version, all current, installed.json the same record in another form",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         // Indented text differs in bytes from the usual form but parses to the same record, so
         // the comparison must not stop at unequal text.
         testing::write_text(installed_manifest_path(dir),
                             json::write_pretty(records::manifest_to_json(r.m)));
         return r.m;
       },
       "none",
       {}},
      {"installed.json the target's own text, the target refused by the acceptance rules",
       [](auto& dir, const Release& r) {
         auto refused = r.m;
         // Set before the release is placed, so that installed.json and the target carry the same
         // refused schema. Equal text must not be enough to count as installed.
         refused.schema = 2;
         place_release(dir, refused, r.contents);
         return refused;
       },
       "update",  // nothing installed, every file current by the index
       {}},
      {"same version, a folder moved behind a link to it (followed as a path is)",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         // The link's target is relative and resolves beside the link, so data/b is still reached
         // by its old path.
         std::filesystem::rename(dir / "data", dir / "data.real");
         std::filesystem::create_directory_symlink("data.real", dir / "data");
         return r.m;
       },
       "none",
       {}},
      {"installed.json refused by the acceptance rules",
       [](auto& dir, const Release& r) {
         place_release(dir, r.m, r.contents);
         testing::write_text(installed_manifest_path(dir), R"({"schema":2})");
         // With the index gone as well, nothing vouches for the files on disk: all three are
         // written again although their contents are right.
         std::filesystem::remove(index_snapshot_path(dir));
         return r.m;
       },
       "install",
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder tmp;
    const auto dir = tmp / "game";
    std::filesystem::create_directories(dir);
    const Release release;
    // prepare must run before the plan, since it both changes the folder and builds the target.
    const records::Manifest target = c.prepare(dir, release);
    const InstallPlan plan = plan_install(dir, target);
    EXPECT_EQ(plan.kind, c.kind) << "kind";
    EXPECT_EQ(plan.files_to_write, c.files_to_write) << "files to write";
    // files counts what this run writes, while totalFiles counts what the release lists, current
    // files included.
    EXPECT_EQ(plan.files, c.files_to_write.size()) << "files";
    EXPECT_EQ(plan.total_files, target.files.size()) << "totalFiles";
  }
}

// Which files are current is the same whether the release lists its paths in order (the index is
// then walked beside it) or not (looked up per path), with index entries of other paths before,
// between and after the release's, and however the metadata pass is split over threads.
TEST(PlanInstall, CurrentFilesAreTheSameInAnyOrderOfTheReleaseAndAnySplit) {
  const std::vector<std::string> contents = {"one", "two", "three", "four", "five"};
  const auto sorted =
      manifest("1.0", {file_entry("a/1", contents[0]), file_entry("a/2", contents[1]),
                       file_entry("b/3", contents[2]), file_entry("b/4", contents[3]),
                       file_entry("c", contents[4])});
  testing::TempFolder tmp;
  const auto dir = tmp / "game";
  place_release(dir, sorted, contents);
  LocalIndex index = load_index(dir);
  // In byte order "0" comes before the release's paths, "a/10" falls between "a/1" and "a/2",
  // "b/30" between "b/3" and "b/4", and "d" and "z/z" come after "c". A walk beside the index has
  // to step over them at each of these places.
  for (const std::string path : {"0", "a/10", "a/3", "b/30", "b/5", "d", "z/z"})
    index.insert_or_assign(path, records::IndexEntry{3, 0, sorted.files[0].sha256.hex()});
  index.erase("b/4");                        // not current: unknown to the index
  touch_later(test::game_file(dir, "a/2"));  // not current: written since
  // Size and time still match, so only the hash tells that "c" is not the wanted content.
  edit_entry(index, "c",
             [&](IndexEntry& e) { e.sha256 = sorted.files[0].sha256.hex(); });  // another content
  // The plan is given the folder, not this index, so the edits have to be written to disk before
  // it runs.
  ASSERT_TRUE(compact_index(dir, index));

  auto reversed = sorted;
  // Position i becomes 4 - i. The files to write, 1, 3 and 4 in sorted order, turn into 3, 1 and
  // 0, which the plan lists ascending as 0, 1 and 3.
  std::reverse(reversed.files.begin(), reversed.files.end());
  const std::size_t last = sorted.files.size() - 1;
  struct Split {
    std::string name;
    std::size_t threads;
    std::size_t files_per_thread;
  };
  // Runs of one, two and all files; the number of threads is capped by the cores.
  for (const Split& split : std::vector<Split>{{"one thread", 1, 1},
                                               {"a thread per file", 8, 1},
                                               {"runs of two files", 2, 2},
                                               {"the product's split", 4, 16384}}) {
    SCOPED_TRACE(split.name);
    EngineLimits limits;
    limits.plan_stat_threads = split.threads;
    limits.plan_files_per_thread = split.files_per_thread;
    // Both plans fill this same object, so what the first one reported has to be checked before
    // the second one runs.
    PlanReading reading;
    const InstallPlan in_order = plan_install_reading(dir, sorted, reading, limits);
    EXPECT_EQ(in_order.files_to_write, (std::vector<std::size_t>{1, 3, 4})) << "paths in order";
    EXPECT_EQ(in_order.kind, "update");
    EXPECT_TRUE(reading.installed_is_target) << "installed.json read beside the pass";
    EXPECT_EQ(plan_install_reading(dir, reversed, reading, limits).files_to_write,
              (std::vector<std::size_t>{last - 4, last - 3, last - 1}))
        << "paths in reverse order";
    // The folder was placed from the sorted manifest, and the same files in another order do not
    // count as the same record.
    EXPECT_FALSE(reading.installed_is_target) << "installed.json lists the other order";
  }
}

TEST(PlanInstall, FreshFolderDownloadsEveryDistinctChunkOnceInFirstUseOrder) {
  testing::TempFolder tmp;
  const Release r;
  // The folder is never created, so a missing install folder must plan like an empty one.
  const InstallPlan plan = plan_install(tmp / "game", r.m);
  const auto& a = r.m.files[0].chunks;
  const auto& b = r.m.files[1].chunks;
  const auto& c = r.m.files[2].chunks;
  // The expected list below rests on this: "AAAA" opens both bin/a and data/b, and must be taken
  // once, where bin/a first uses it.
  ASSERT_EQ(a[0].h, b[0].h) << "the release shares a chunk";
  EXPECT_EQ(hashes_of(plan.chunks_to_download),
            (std::vector<records::HexDigest>{a[0].h, a[1].h, b[1].h, c[0].h}))
      << "each hash once, first use first";
  // The three files hold 8 + 10 + 2 = 20 bytes; without the second "AAAA" 16 remain.
  EXPECT_EQ(plan.raw_bytes, 4u + 4 + 6 + 2) << "rawBytes counts the shared chunk once";
  EXPECT_EQ(plan.bytes, a[0].z + a[1].z + b[1].z + c[0].z) << "bytes sums z";
  // The exact text is compared, so the order of the keys counts too. Doubled braces are fmt's way
  // to write a single one.
  EXPECT_EQ(json::write_compact(plan_json(plan)),
            fmt::format(R"({{"kind":"install","files":3,"totalFiles":3,"bytes":{},"rawBytes":16}})",
                        plan.bytes))
      << "the snapshot's form leaves the lists out";
}

TEST(PlanInstall, ChunkUsedTwiceInOneFileIsDownloadedOnce) {
  testing::TempFolder tmp;
  // The lengths 3 and 3 cut the text into "xyz", "xyz" and "Q", so the repeat lies within one file
  // rather than across two.
  const auto m = manifest("1.0", {file_entry("twice", "xyzxyzQ", {3, 3})});
  const InstallPlan plan = plan_install(tmp.path(), m);
  ASSERT_EQ(m.files[0].chunks[0].h, m.files[0].chunks[1].h);
  EXPECT_EQ(plan.chunks_to_download.size(), 2u) << "xyz once, Q once";
  // 3 bytes for "xyz" and 1 for "Q", against 7 in the file.
  EXPECT_EQ(plan.raw_bytes, 4u);
}

TEST(PlanInstall, ChunksOnDiskAreNotDownloaded) {
  testing::TempFolder tmp;
  const auto dir = tmp.path();
  const Release r;
  place_release(dir, r.m, r.contents);

  // A new build: "bin/a" changes its tail, "data/b" is unchanged, a new file reuses "c"'s bytes.
  auto target = r.m;
  target.version = "2.0";
  // The first chunk "AAAA" stays. The old bin/a is no longer current under the new target, so
  // data/b has to supply it.
  target.files[0] = file_entry("bin/a", "AAAAzzzz", {4});
  // Added at the end as position 3, with the same bytes, and so the same chunk hash, as "c".
  target.files.push_back(file_entry("new", "cc"));
  // The tail chunk of "bin/a" is staged from an earlier run (its content is not looked at).
  const auto staged = *chunk_stage_path(dir, target.files[0].chunks[1].h);
  std::filesystem::create_directories(staged.parent_path());
  // Four bytes, as long as the "zzzz" it stands in for.
  testing::write_text(staged, "junk");

  const InstallPlan plan = plan_install(dir, target);
  EXPECT_EQ(plan.kind, "update");
  // An empty download list does not mean nothing to do: both files still have to be assembled from
  // chunks already on disk.
  EXPECT_EQ(plan.files_to_write, (std::vector<std::size_t>{0, 3}));
  EXPECT_TRUE(plan.chunks_to_download.empty())
      << "AAAA lies in the current data/b, zzzz is staged, cc lies in the current c";

  const ChunkSources sources = prepare_staging(dir, target, load_index(dir));
  // A source is a file, an offset in it and a length; "cc" is the whole of file "c".
  EXPECT_EQ(sources.find(target.files[3].chunks[0].h),
            (ChunkSource{test::game_file(dir, "c"), 0, 2}))
      << "where cc lies";
  // data/b is "AAAA" followed by "bbbbbb", so its second chunk starts at 4 and is 6 long.
  EXPECT_EQ(sources.find(r.m.files[1].chunks[1].h),
            (ChunkSource{test::game_file(dir, "data/b"), 4, 6}))
      << "running offset of the second chunk";
  // Taking the plan's verdict, only the chunks of the files to write are wanted: each gets the
  // entry a fresh look gives it, and a chunk only other files hold gets none.
  const ChunkSources wanted = prepare_staging(dir, target, load_index(dir), plan.files_to_write);
  // Makes sure that for this chunk the comparison below is not met by two empty answers.
  ASSERT_TRUE(sources.find(target.files[0].chunks[0].h)) << "AAAA lies in data/b";
  for (const std::size_t i : plan.files_to_write) {
    for (const auto& chunk : target.files[i].chunks)
      EXPECT_EQ(wanted.find(chunk.h), sources.find(chunk.h)) << target.files[i].path;
  }
  // The full look above did find this chunk, but data/b is not among the files to write, so the
  // narrowed look leaves it out.
  EXPECT_EQ(wanted.find(r.m.files[1].chunks[1].h), std::nullopt) << "only data/b holds it";
}

TEST(PlanInstall, FileWithChangedTimeOffersNoChunks) {
  testing::TempFolder tmp;
  const auto dir = tmp.path();
  const auto m = manifest("1.0", {file_entry("only", "0123456789", {5})});
  place_release(dir, m, {"0123456789"});
  // The bytes are still right, but the time no longer matches the index, and unread bytes cannot
  // be offered under the manifest's hashes.
  touch_later(test::game_file(dir, "only"));
  const InstallPlan plan = plan_install(dir, m);
  EXPECT_EQ(plan.files_to_write, (std::vector<std::size_t>{0}));
  EXPECT_EQ(plan.chunks_to_download.size(), 2u) << "its own bytes are not trusted as a source";
  // The only file is not current and nothing is staged, so there is no source at all.
  EXPECT_TRUE(prepare_staging(dir, m, load_index(dir)).empty());
}

// The chunks end at 4, 8 and 10, and a chunk is offered once the part file reaches its end. At 6
// bytes only the first qualifies; at 12 all three do and the surplus is ignored.
TEST(PrepareStaging, PartFilesOfferOnlyWholeLeadingChunks) {
  struct Case {
    std::string name;
    std::size_t part_length;
    std::size_t chunks_offered;
  };
  // Chunks of 4, 4 and 2 bytes.
  const std::string content = "abcdefghij";
  const std::vector<Case> cases = {
      {"shorter than the first chunk", 3, 0},
      {"exactly the first chunk", 4, 1},
      {"one and a half chunks", 6, 1},
      {"two chunks", 8, 2},
      {"the whole file", 10, 3},
      {"longer than the file", 12, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder tmp;
    const auto dir = tmp.path();
    const auto m = manifest("1.0", {file_entry("f", content, {4, 4})});
    const auto part = *staged_file_path(dir, m.files[0]);
    std::filesystem::create_directories(part.parent_path());
    // The filler is not the file's content: what is offered here depends on the part file's
    // length, not on its bytes.
    testing::write_text(part, std::string(c.part_length, 'p'));

    // With an empty index no installed file can be a source, so whatever is found comes from the
    // part file.
    const ChunkSources sources = prepare_staging(dir, m, {});
    EXPECT_EQ(sources.size(), c.chunks_offered) << "chunks offered";
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.chunks_offered; ++i) {
      const auto& chunk = m.files[0].chunks[i];
      ASSERT_TRUE(sources.contains(chunk.h)) << "chunk " << i;
      // Unlike a source in the game folder, this one names staged_files as its root.
      EXPECT_EQ(sources.find(chunk.h),
                (ChunkSource{part, offset, chunk.s, SourceRoot::staged_files}))
          << "chunk " << i;
      offset += chunk.s;
    }
    const InstallPlan plan = plan_install(dir, m);
    // The plan sees the same part file, so each chunk it offers is one fewer of the three to
    // download.
    EXPECT_EQ(plan.chunks_to_download.size(), 3 - c.chunks_offered) << "the rest is downloaded";
  }
}

TEST(ListPartFiles, NamesEndingInPartWithTheirSizes) {
  testing::TempFolder tmp;
  const auto dir = tmp / "files";
  // Has the right ending but is not a file. It is still listed, so the result is about names, with
  // a size that counts for regular files.
  std::filesystem::create_directories(dir / "folder.part");
  testing::write_text(dir / "one.part", "12345");
  testing::write_text(dir / "two.tmp", "1");
  // The ending is matched case-sensitively, so this name must be absent from the result.
  testing::write_text(dir / "UPPER.PART", "1");
  // Nine bytes, so that a link followed to its target would show up as 9 instead of 0.
  testing::write_text(tmp / "elsewhere", "123456789");
  std::filesystem::create_symlink(tmp / "elsewhere", dir / "link.part");
  const auto listed = list_part_files(dir);
  ASSERT_TRUE(listed);
  // The keys are the names without ".part".
  EXPECT_EQ(*listed, (std::map<std::string, std::uint64_t>{{"one", 5}, {"folder", 0}, {"link", 0}}))
      << "a folder and a link count with size 0";
  // Reported as a failure rather than an empty map, so a caller can tell it from a folder without
  // part files.
  EXPECT_FALSE(list_part_files(tmp / "missing")) << "an unlistable folder";
}

TEST(IsFileCurrent, NeedsEveryFactToMatch) {
  testing::TempFolder tmp;
  const auto dir = tmp.path();
  const auto entry = file_entry("f", "hello");
  test::write_game_file(dir, "f", "hello");
  // Taken from the file just written, so that a case differs from a full match only by its own
  // change.
  const IndexEntry good = test::current_entry(dir, entry);

  struct Case {
    std::string name;
    // May alter the index, the manifest's entry or both.
    std::function<void(LocalIndex&, records::FileEntry&)> change;
    bool current;
  };
  const std::vector<Case> cases = {
      {"all facts match", [](auto&, auto&) {}, true},
      {"empty index", [](LocalIndex& i, auto&) { i.clear(); }, false},
      {"another sha256 in the index",
       [](LocalIndex& i, auto&) { edit_entry(i, "f", [](IndexEntry& e) { e.sha256[0] ^= 1; }); },
       false},
      {"another size in the index",
       [](LocalIndex& i, auto&) { edit_entry(i, "f", [](IndexEntry& e) { e.size = 4; }); }, false},
      {"another mtime in the index",
       [](LocalIndex& i, auto&) { edit_entry(i, "f", [](IndexEntry& e) { e.mtime += 100; }); },
       false},
      {"manifest size differs from the file",
       [](LocalIndex& i, records::FileEntry& e) {
         // Manifest and index agree on 4 bytes while the file has 5, so only a look at the file
         // itself can tell.
         e.size = 4;
         edit_entry(i, "f", [](IndexEntry& ie) { ie.size = 4; });
       },
       false},
      {"file missing", [](auto&, records::FileEntry& e) { e.path = "g"; }, false},
      {"unsafe path",
       [](LocalIndex& i, records::FileEntry& e) {
         // The index gets an entry for the same path, so a missing entry is not what makes the
         // result false.
         e.path = "../f";
         i.insert_or_assign("../f", i.at("f").entry());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, as is the entry below, so that one case's change does not reach the
    // next.
    LocalIndex index{{"f", good}};
    auto e = entry;
    c.change(index, e);
    EXPECT_EQ(is_file_current(dir, e, index), c.current);
  }
}

// The one metadata call follows a link, as reading the file would, and takes only a regular file:
// a folder with the recorded size and time is not a current file.
TEST(IsFileCurrent, FollowsLinksAndTakesOnlyRegularFiles) {
  testing::TempFolder tmp;
  const auto dir = tmp.path();
  test::write_game_file(dir, "real", "hello");
  // The target is relative and resolves beside the link.
  std::filesystem::create_symlink("real", dir / "link");
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    const char* path;
    bool current;
  };
  const Case cases[] = {{"real", true}, {"link", true}, {"folder", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = dir / c.path;
    // std::filesystem::file_size gives no portable answer for a folder, so its size is taken from
    // stat, on which the recorded facts can then agree.
    const auto size = std::filesystem::is_directory(file) ? [&] {
      struct stat st {};
      EXPECT_EQ(::stat(file.c_str(), &st), 0);
      return static_cast<std::uint64_t>(st.st_size);
    }()
                                                          : std::filesystem::file_size(file);
    records::FileEntry entry = file_entry(c.path, "hello");
    // Replaces the size of "hello" with the one on disk. For the folder, size, time and hash then
    // all agree, and its kind alone can make it not current.
    entry.size = size;
    const LocalIndex index{
        {c.path, {size, platform::last_write_time_ns(file).value_or(0), entry.sha256.hex()}}};
    EXPECT_EQ(is_file_current(dir, entry, index), c.current);
  }
}

TEST(IsFileCurrent, FileFromBefore1970IsRecordedWithMtimeZero) {
  testing::TempFolder tmp;
  const auto entry = file_entry("old", "x");
  test::write_game_file(tmp.path(), "old", "x");
  const auto file = test::game_file(tmp.path(), "old");
  // The time from the start of 1960 until now. Subtracting it from the file clock's own now avoids
  // a conversion between two clocks whose epochs may differ.
  const auto since_1960 =
      std::chrono::system_clock::now() - std::chrono::sys_days{std::chrono::year{1960} / 1 / 1};
  std::filesystem::last_write_time(
      file, std::chrono::file_clock::now() -
                std::chrono::duration_cast<std::chrono::file_clock::duration>(since_1960));
  EXPECT_EQ(test::current_entry(tmp.path(), entry).mtime, 0u) << "recorded as 0";
  // The check has to read the old time as 0 just as the recording does; otherwise the file would
  // never match its own entry and would be written again by each run.
  EXPECT_TRUE(is_file_current(tmp.path(), entry, {{"old", {1, 0, entry.sha256.hex()}}}));
}

TEST(FilesToDelete, InstalledPathsTheTargetNoLongerLists) {
  // "B" and "b" in the target are different paths, while "a" has new content under an old path,
  // which is a change and not a drop.
  const auto installed = manifest("1", {file_entry("a", "1"), file_entry("B", "2"),
                                        file_entry("c/d", "3"), file_entry("e", "4")});
  const auto target =
      manifest("2", {file_entry("e", "4"), file_entry("b", "2"), file_entry("a", "9")});
  EXPECT_EQ(files_to_delete(installed, target), (std::vector<std::string>{"B", "c/d"}))
      << "installed order, case-sensitive";
  EXPECT_TRUE(files_to_delete(installed, installed).empty());
  auto shorter = installed;
  shorter.files.pop_back();
  EXPECT_EQ(files_to_delete(installed, shorter), (std::vector<std::string>{"e"}))
      << "dropped after a run of equal paths";
  auto reordered = installed;
  // Swaps the first and last entries, so a walk that only compares neighbours in step would take
  // both for dropped.
  std::swap(reordered.files[0], reordered.files[3]);
  EXPECT_TRUE(files_to_delete(installed, reordered).empty()) << "moved, not dropped";
  // An empty target lists nothing, so all four installed paths go.
  EXPECT_EQ(files_to_delete(installed, manifest("3", {})).size(), 4u) << "all dropped";
}

// The result joins two sources without repeats: first what the installed manifest lists and the
// target does not, then what is left in the index alone.
TEST(StaleFiles, InstalledDropsThenWhatOnlyTheIndexKnows) {
  const auto installed = manifest("1", {file_entry("a", "1"), file_entry("B", "2")});
  const auto target = manifest("2", {file_entry("a", "1"), file_entry("n", "3")});
  LocalIndex index;
  // "B" is known to both sources and must appear once. "n" belongs to the target and so is not
  // stale, although the installed manifest does not list it. "z/old" goes in before "m", yet the
  // result has them ascending.
  for (const char* path : {"a", "B", "n", "z/old", "m"})
    index.insert_or_assign(path, records::IndexEntry{});
  struct Case {
    const char* name;
    std::optional<records::Manifest> installed;
    LocalIndex index;
    std::vector<std::string> stale;
  };
  // Without an installed manifest "B" is found through the index instead, and the list stays the
  // same because an uppercase letter sorts before "m" in byte order.
  const Case cases[] = {
      {"installed and index", installed, index, {"B", "m", "z/old"}},
      {"a fresh install stopped midway: no installed manifest",
       std::nullopt,
       index,
       {"B", "m", "z/old"}},
      {"empty index", installed, {}, {"B"}},
      {"nothing known", std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stale_files(c.installed, target, c.index), c.stale);
  }
}

// The index's paths a release does not list, whether the release lists its paths in order (one
// walk beside the index) or not (a table of them): names that share a beginning are told apart.
TEST(DropUnlistedEntries, KeepsExactlyTheListedPaths) {
  LocalIndex index;
  // In byte order '.' comes just before '/', and both before letters, so "a", "a.b", "a/b" and
  // "ab" are neighbours. The two-byte UTF-8 name sorts after the ASCII ones.
  for (const char* path : {"a", "a.b", "a/b", "ab", "b", "c/d/e", "\xc3\xa9"})
    index.insert_or_assign(path, records::IndexEntry{});
  // "zz" is listed but not in the index, so it must turn up neither among the stale paths nor
  // among the kept ones.
  const std::vector<std::string> listed_in_order = {"a/b", "ab", "c/d/e", "zz"};
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  // The same paths backwards, so both cases share their expected results.
  std::vector<std::string> reversed(listed_in_order.rbegin(), listed_in_order.rend());
  const Case cases[] = {{"listed in order", listed_in_order}, {"listed out of order", reversed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<records::FileEntry> files;
    for (const auto& path : c.paths)
      files.push_back(file_entry(path, "x"));
    const auto target = manifest("1", files);
    EXPECT_EQ(stale_files(std::nullopt, target, index),
              (std::vector<std::string>{"a", "a.b", "b", "\xc3\xa9"}))
        << "only the index's own, ascending";
    // Entries are dropped in place, so each case works on its own copy and leaves the shared index
    // whole.
    LocalIndex kept = index;
    drop_unlisted_entries(kept, target);
    // Compares whole indexes, so a listed entry lost, an unlisted one kept or "zz" added would
    // each fail.
    EXPECT_EQ(kept, (LocalIndex{{"a/b", {}}, {"ab", {}}, {"c/d/e", {}}}));
  }
}

}  // namespace
}  // namespace quarvel::install
