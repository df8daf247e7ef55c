// The repair scan on real install folders: what fails, what the index keeps, what the next plan
// writes, the counters, and cancel and pause.
#include "core/repair/repair_scan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/install/plan.hpp"
#include "tests/core/install/install_fixtures.hpp"

namespace quarvel::repair {
namespace {

using namespace std::chrono_literals;
using install::test::file_entry;
using install::test::game_file;

// Runs verify_installed_files on temporary install folders and checks the list it returns, the
// index it leaves behind and the way its counters move. A test builds a folder and a manifest,
// hands both to scan(), which stores the outcome in a Scan, and then looks at the index on disk or
// asks plan_install what the next run would write. The counters are atomic because some tests read
// them from a second thread during the scan; the result is read only after the scan has returned
// or its thread was joined. Cancel, pause and the parallel tests run one side on a thread of its
// own, which is joined before the result is judged.
struct Scan {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> files{0};
  Result<std::vector<std::string>> result = std::vector<std::string>();
};

// Fills `out` in place, since a struct with atomics cannot be copied. The other arguments are
// references too, so a test that runs this on a thread must keep them alive until the join.
void scan(Scan& out, const std::filesystem::path& dir, const install::TaskControl& control,
          const records::Manifest& m, const install::EngineLimits& limits = {}) {
  // The counters change while the call runs, but the result is assigned only when it returns.
  out.result = verify_installed_files(dir, control, m.files, out.bytes, out.files, limits);
}

// The new snapshot's temporary file never stays behind.
void expect_no_temporary_file(const std::filesystem::path& dir) {
  // The iterator throws if the meta folder does not exist, so call this only for a folder that
  // already has an index.
  for (const auto& entry : std::filesystem::directory_iterator(install::meta_dir(dir)))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".index.json.tmp")) << entry.path();
}

// Four files placed and indexed, then damaged in different ways.
struct Damaged {
  testing::TempFolder tmp;
  std::filesystem::path dir = tmp / "game";
  // In the manifest's order, as place_release gets both. The sizes are 10, 7, 11, 6 and 0 bytes.
  std::vector<std::string> contents{"sound file", "missing", "same length", "longer", ""};
  records::Manifest m = install::test::manifest(
      "1.0", {file_entry("a/sound", contents[0]), file_entry("gone", contents[1]),
              file_entry("b/flipped", contents[2]), file_entry("long", contents[3]),
              file_entry("empty", contents[4])});

  // Places and indexes the release first and damages it afterwards, so the index still describes
  // the undamaged files when a test starts.
  Damaged() {
    install::test::place_release(dir, m, contents);
    std::filesystem::remove(game_file(dir, "gone"));
    // Same length, same last-write time, other content: only a read finds it.
    const auto flipped = game_file(dir, "b/flipped");
    // Taken before the write, which sets a new time.
    const auto mtime = std::filesystem::last_write_time(flipped);
    testing::write_text(flipped, "SAME LENGTH");
    std::filesystem::last_write_time(flipped, mtime);
    // Seven bytes where the manifest lists six: here the size alone gives the damage away.
    testing::write_text(game_file(dir, "long"), "longer!");
  }
};

TEST(RepairScan, ReportsFailedFilesAndDropsTheirEntries) {
  Damaged d;
  const install::TaskControl control;
  // Without this check the test could pass although the scan never read a file: it shows that size
  // and time still match the entry of "b/flipped".
  ASSERT_TRUE(install::is_file_current(d.dir, d.m.files[2], install::load_index(d.dir)))
      << "the damage is invisible to a plan before the scan";
  Scan s;
  scan(s, d.dir, control, d.m);
  ASSERT_TRUE(s.result);
  // Sorting by path would put "b/flipped" before "gone"; the list follows the manifest instead.
  EXPECT_EQ(*s.result, (std::vector<std::string>{"gone", "b/flipped", "long"})) << "manifest order";
  const install::LocalIndex index = install::load_index(d.dir);
  EXPECT_EQ(index.size(), 2u) << "entries of the sound files only";
  EXPECT_TRUE(index.contains("a/sound"));
  EXPECT_TRUE(index.contains("empty"));
  EXPECT_FALSE(std::filesystem::exists(install::index_journal_path(d.dir))) << "compacted";
  // Failed files count with their listed size: 7 for the missing one and 6, not 7, for the one
  // that grew, 34 in all.
  EXPECT_EQ(s.bytes.load(), 10u + 7 + 11 + 6 + 0) << "the sum of all manifest sizes";
  EXPECT_EQ(s.files.load(), 5u);

  // The plan finds "b/flipped" now only because the scan dropped its entry; its size and time are
  // still the listed ones.
  const install::InstallPlan plan = install::plan_install(d.dir, d.m);
  EXPECT_EQ(plan.files_to_write, (std::vector<std::size_t>{1, 2, 3}))
      << "the next run writes exactly the failed files";
}

TEST(RepairScan, SoundFileWithoutEntryGetsOneAndIsCurrentAfterwards) {
  testing::TempFolder tmp;
  const auto dir = tmp.path();
  const auto m = install::test::manifest("1.0", {file_entry("x/y", "content")});
  // Writes the right content but no index entry, so a plan has nothing to compare the file with
  // and would write it again.
  install::test::write_game_file(dir, "x/y", "content");
  ASSERT_EQ(install::plan_install(dir, m).files, 1u) << "not current without an entry";
  Scan s;
  scan(s, dir, install::TaskControl{}, m);
  ASSERT_TRUE(s.result);
  EXPECT_TRUE(s.result->empty());
  const auto index = install::load_index(dir);
  ASSERT_TRUE(index.contains("x/y"));
  EXPECT_EQ(index.at("x/y"), install::test::current_entry(dir, m.files[0]))
      << "manifest size, the file's last-write time, the digest";
  EXPECT_EQ(install::plan_install(dir, m).files, 0u) << "current now, without a read";
}

TEST(RepairScan, CancelLeavesBothIndexFilesUntouched) {
  Damaged d;
  // Puts a record in the journal, so that a scan that folded the journal into the snapshot would
  // change both files.
  ASSERT_TRUE(install::append_index_record(d.dir, "journal", {1, 2, std::string(64, 'c')}));
  // The raw text is compared, not the loaded index, which could look the same after a rewrite.
  const std::string snapshot = testing::read_text(install::index_snapshot_path(d.dir));
  const std::string journal = testing::read_text(install::index_journal_path(d.dir));
  install::TaskControl control;
  // Set before the scan starts, so the outcome does not depend on timing.
  control.cancel();
  Scan s;
  scan(s, d.dir, control, d.m);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().full_text(), "cancelled");
  EXPECT_EQ(s.result.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(testing::read_text(install::index_snapshot_path(d.dir)), snapshot) << "snapshot";
  EXPECT_EQ(testing::read_text(install::index_journal_path(d.dir)), journal) << "journal";
  expect_no_temporary_file(d.dir);
}

TEST(RepairScan, CancelWhilePausedEndsTheScan) {
  // A cancel in the middle of a file is the file hashing's own test; here the scan as a whole.
  Damaged d;
  const std::string snapshot = testing::read_text(install::index_snapshot_path(d.dir));
  install::EngineLimits limits;
  install::TaskControl control;
  control.pause();
  Scan s;
  std::thread worker([&] { scan(s, d.dir, control, d.m, limits); });
  // Gives the worker time to reach the pause. If it is slower, the cancel comes first and the
  // checks below hold just the same.
  std::this_thread::sleep_for(20ms);
  // No resume follows: the cancel alone has to end the wait, or the join below would never return.
  control.cancel();
  worker.join();
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(s.files.load(), 0u) << "nothing examined";
  EXPECT_EQ(testing::read_text(install::index_snapshot_path(d.dir)), snapshot) << "index untouched";
}

TEST(RepairScan, PauseHoldsTheScan) {
  Damaged d;
  install::EngineLimits limits;
  install::TaskControl control;
  control.pause();
  Scan s;
  std::thread worker([&] { scan(s, d.dir, control, d.m, limits); });
  // A scan that ignored the pause would have counted files by now. A worker that starts late
  // cannot fail the check, since its count is 0 as well.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(s.files.load(), 0u) << "nothing examined while paused";
  // Must come before the join, which would otherwise wait for a paused scan.
  control.resume();
  worker.join();
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.files.load(), 5u);
}

// Many small files in several folders, scanned on several threads with a short window, a few of
// them damaged; a ticker thread reads the counters meanwhile. Listed in path order, as a packed
// release lists them (the new snapshot is written as the verdicts come), or in another order (it
// is written once they are in).
struct ManyFiles {
  testing::TempFolder tmp;
  std::filesystem::path dir = tmp / "game";
  records::Manifest m;
  std::vector<std::string> damaged;
  std::uint64_t total = 0;
  install::EngineLimits limits;

  // Places and indexes 400 files and then damages seven of them, so the index starts with entries
  // for the damaged files too.
  explicit ManyFiles(bool in_path_order) {
    std::vector<std::string> contents;
    std::vector<records::FileEntry> entries;
    for (std::size_t i = 0; i < 400; ++i) {
      // The length runs from 0 to below 5,000 and the number is added, so no file is empty and no
      // two are alike: file 0 is "0", file 100 has 300 letters and "100".
      contents.push_back(std::string((i * 53) % 5000, static_cast<char>('a' + i % 26)) +
                         std::to_string(i));
      // The zero padding keeps path order equal to list order. In the other form the folder
      // changes with each file and "d0/f8" follows "d7/f7".
      const std::string path =
          in_path_order ? fmt::format("d{}/f{:03}", i / 50, i) : fmt::format("d{}/f{}", i % 8, i);
      entries.push_back(file_entry(path, contents.back()));
      total += contents.back().size();
    }
    m = install::test::manifest("1.0", std::move(entries));
    install::test::place_release(dir, m, contents);
    // Hits 7, 68, 129, 190, 251, 312 and 373. Of these 129 and 312 divide by three and are
    // removed; the other five keep their length and lose their content.
    for (std::size_t i = 7; i < m.files.size(); i += 61) {
      const auto file = game_file(dir, m.files[i].path);
      if (i % 3 == 0)
        std::filesystem::remove(file);
      else
        testing::write_text(file, std::string(m.files[i].size, '#'));  // same length
      // Collected by rising position, so it compares directly with the scan's result.
      damaged.push_back(m.files[i].path);
    }
    // The window of 8 is short against 400 files, and some files are larger than the 4,096-byte
    // buffer: file 80 has 4,240 + 2 bytes.
    limits.scan_threads = 4;
    limits.scan_files_ahead = 8;
    limits.scan_read_buffer = 4096;
    limits.scan_read_ahead_slots = 4;
    limits.scan_snapshot_step = 3;
    limits.scan_snapshot_writeback = 4096;
  }
};

constexpr bool in_path_order = true;

// A function of its own, because a failed ASSERT returns only from the function it stands in: the
// second order still runs after the first has failed.
void many_small_files(bool order);

TEST(RepairScan, ManySmallFilesOnSeveralThreads) {
  for (const bool order : {in_path_order, !in_path_order}) {
    SCOPED_TRACE(order ? "in path order" : "in another order");
    many_small_files(order);
  }
}

void many_small_files(bool order) {
  ManyFiles f(order);
  Scan s;
  std::atomic<bool> done{false};
  std::atomic<bool> went_back{false};
  std::atomic<bool> passed_total{false};
  // Notes any step back or overshoot in flags that stay set. Only this thread writes them, so
  // reading and then storing loses nothing; the loop's bound ends it even if `done` never came.
  std::thread ticker([&] {
    std::uint64_t last = 0;
    for (int i = 0; i < 1'000'000 && !done.load(); ++i) {
      const std::uint64_t now = s.bytes.load();
      went_back = went_back || now < last;
      passed_total = passed_total || now > f.total;
      last = now;
      std::this_thread::yield();
    }
  });
  scan(s, f.dir, install::TaskControl{}, f.m, f.limits);
  done = true;
  // Joined before the first ASSERT: leaving the function with a running std::thread would end the
  // whole test program.
  ticker.join();
  ASSERT_TRUE(s.result);
  EXPECT_EQ(*s.result, f.damaged) << "the damaged files, in manifest order";
  EXPECT_EQ(s.bytes.load(), f.total) << "the sum of all manifest sizes";
  EXPECT_EQ(s.files.load(), f.m.files.size());
  EXPECT_FALSE(went_back.load()) << "the byte counter never goes back";
  EXPECT_FALSE(passed_total.load()) << "nor past the total";
  const install::LocalIndex index = install::load_index(f.dir);
  // 400 files less 7 damaged ones leaves 393 entries.
  EXPECT_EQ(index.size(), f.m.files.size() - f.damaged.size());
  for (const auto& path : f.damaged)
    EXPECT_FALSE(index.contains(path)) << path;
  const install::InstallPlan plan = install::plan_install(f.dir, f.m);
  EXPECT_EQ(plan.files_to_write.size(), f.damaged.size()) << "the next run writes those alone";
}

TEST(RepairScan, CancelDuringAParallelScanLeavesTheIndexUntouched) {
  ManyFiles f(in_path_order);
  const std::string snapshot = testing::read_text(install::index_snapshot_path(f.dir));
  install::TaskControl control;
  Scan s;
  // Cancels once 50 files are counted, so in the middle of the work, and stops waiting after
  // 100,000 sleeps at the latest.
  std::thread canceller([&] {
    for (int i = 0; i < 100'000 && s.files.load() < 50; ++i)
      std::this_thread::sleep_for(50us);
    control.cancel();
  });
  scan(s, f.dir, control, f.m, f.limits);
  canceller.join();
  // The scan may win the race against the cancel. That is a valid outcome with nothing to check
  // here, so it counts as skipped, not failed.
  if (s.result) {
    GTEST_SKIP() << "the scan ended before the cancel";
  }
  EXPECT_EQ(s.result.error().kind(), ErrorKind::cancelled);
  EXPECT_LT(s.files.load(), f.m.files.size());
  EXPECT_EQ(testing::read_text(install::index_snapshot_path(f.dir)), snapshot) << "index untouched";
  EXPECT_FALSE(std::filesystem::exists(install::index_journal_path(f.dir)));
  expect_no_temporary_file(f.dir);
}

TEST(RepairScan, EmptyFileListRewritesTheIndexUnchanged) {
  Damaged d;
  const auto before = install::load_index(d.dir);
  // Repeats an entry the index already has: a journal now exists to be compacted, yet the loaded
  // index stays equal to `before`.
  ASSERT_TRUE(install::append_index_record(d.dir, "a/sound", before.at("a/sound").entry()));
  Scan s;
  scan(s, d.dir, install::TaskControl{}, install::test::manifest("1.0", {}));
  ASSERT_TRUE(s.result);
  EXPECT_TRUE(s.result->empty());
  // Holds the entries of the damaged files as well, since a file that is not listed is not
  // checked.
  EXPECT_EQ(install::load_index(d.dir), before);
  EXPECT_FALSE(std::filesystem::exists(install::index_journal_path(d.dir))) << "compacted";
  EXPECT_EQ(s.bytes.load(), 0u);
}

// What the index holds after a scan, whatever order the files come in: entries of paths the list
// does not name stay as they were, and of a path named twice the later file's verdict stands.
TEST(RepairScan, TheIndexAfterwardsTable) {
  const std::string good = "good content";
  // As long as a SHA-256 in hex, but not the digest of `good`.
  const std::string stale(64, 'f');
  struct Case {
    std::string name;
    std::vector<std::string> listed;  // "!" before a path: the listed sha256 is not the file's
    std::vector<std::string> sound;   // the paths with an entry of the scan afterwards
    // A path named twice can be in both lists: for "!b", "f", "b" the first verdict reports b as
    // failed and the later one gives it an entry.
    std::vector<std::string> failed;
  };
  const std::vector<Case> cases = {
      {"in path order", {"b", "d/e", "f"}, {"b", "d/e", "f"}, {}},
      {"in another order", {"f", "b", "d/e"}, {"b", "d/e", "f"}, {}},
      {"one damaged", {"b", "!d/e", "f"}, {"b", "f"}, {"d/e"}},
      {"named twice, the later sound", {"!b", "f", "b"}, {"b", "f"}, {"b"}},
      {"named twice, the later damaged", {"b", "f", "!b"}, {"f"}, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder tmp;
    const auto dir = tmp / "game";
    std::vector<records::FileEntry> entries;
    for (const std::string& listed : c.listed) {
      const bool damaged = listed.starts_with('!');
      entries.push_back(file_entry(damaged ? listed.substr(1) : listed, good));
      // Only the listed digest is changed; the file gets the good content and the size agrees, so
      // hashing alone finds the mismatch.
      if (damaged)
        entries.back().sha256 = records::HexDigest::from_text(stale);
      install::test::write_game_file(dir, entries.back().path, good);
    }
    // Entries before, between and after the listed paths, and one of a path that may be listed.
    const install::IndexEntry other{7, 700, stale};
    // "a" sorts before the listed paths, "c" between them and "z/y" after them. "d/e" has an
    // outdated entry that a sound verdict must replace and a failed one must remove.
    install::LocalIndex expected{{"a", other}, {"c", other}, {"d/e", other}, {"z/y", other}};
    ASSERT_TRUE(install::compact_index(dir, expected));
    // Must run before `entries` is moved into the manifest below. With "d/e" damaged, a, c and z/y
    // remain here and the loop over the sound paths adds b and f.
    for (const auto& entry : entries)
      expected.erase(entry.path);
    Scan s;
    scan(s, dir, install::TaskControl{}, install::test::manifest("1.0", std::move(entries)));
    ASSERT_TRUE(s.result) << s.result.error().full_text();
    EXPECT_EQ(*s.result, c.failed) << "failed files in list order";
    const install::LocalIndex index = install::load_index(dir);
    for (const std::string& path : c.sound) {
      // Read from the disk, because the entry has to carry the file's own last-write time, not the
      // 700 of the old one.
      const auto mtime = platform::last_write_time_ns(game_file(dir, path));
      ASSERT_TRUE(mtime);
      expected.insert_or_assign(path, {good.size(), *mtime, text::sha256_hex(good)});
    }
    EXPECT_EQ(index, expected) << "the index afterwards";
    expect_no_temporary_file(dir);
  }
}

TEST(RepairScan, CompactionFailureFailsTheScan) {
  Damaged d;
  std::filesystem::remove(install::index_snapshot_path(d.dir));
  // A folder with something in it now stands where the snapshot belongs, so no file can take its
  // place. The error is returned instead of the list of failed files.
  std::filesystem::create_directories(install::index_snapshot_path(d.dir) / "x");
  Scan s;
  scan(s, d.dir, install::TaskControl{}, d.m);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().kind(), ErrorKind::io);
}

}  // namespace
}  // namespace quarvel::repair
