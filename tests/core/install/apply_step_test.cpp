// The apply step: resume of a half-written file, a damaged staged chunk, the journal records in
// the order of placing, the stale staging entries, files found in place without a record, the
// group placed before an error ends the step, a chunk copied from an earlier file of the run, a
// failing move inside a group, and the locked-file context.
#include "core/install/apply_step.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/async/async.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/release_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace quarvel::install {
namespace {

using testing::Source;

constexpr std::uint64_t kChunk = 16 * 1024;

class ApplyStepTest : public ::testing::Test {
 protected:
  testing::TempFolder temp_;
  std::filesystem::path root_ = temp_ / "content";
  std::filesystem::path dir_ = temp_ / "install";
  testing::EngineRuntime runtime_;
  net::HttpClient client_ = testing::test_client();

  // The apply step's inputs for these files of manifest, with a finished, empty board: every
  // chunk comes from a file on disk or a download of its own.
  InstallRun inputs(const records::Manifest& manifest, std::vector<std::size_t> files,
                    const Source& source) {
    auto board = std::make_shared<ChunkBoard>(testing::test_limits());
    board_finish(*board, false);
    InstallRun in;
    in.context = testing::make_context(dir_, {source.base()}, client_);
    in.manifest = records::share_manifest(manifest);
    in.plan.files_to_write = std::move(files);
    in.board = board;
    in.executor = runtime_.executor();
    in.env = runtime_.env();
    return in;
  }
};

TEST_F(ApplyStepTest, AHalfWrittenFileResumesAfterItsIntactChunks) {
  testing::LogCapture log;
  const std::string content = testing::noise_bytes(4 * kChunk, 3);
  testing::write_release(temp_ / "v1", {{"big.pck", content}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source source(root_);
  const auto& file = v1.result.manifest.files[0];
  ASSERT_EQ(file.chunks.size(), 4u);
  const auto part = staged_file_path(dir_, file);
  ASSERT_TRUE(part);
  std::filesystem::create_directories(part->parent_path());
  testing::write_text(*part, content.substr(0, 2 * kChunk + kChunk / 2));

  auto stats = testing::run_install_now(
      runtime_, testing::make_context(dir_, {source.base()}, client_), v1.result.manifest);
  ASSERT_TRUE(stats) << stats.error().full_text();
  EXPECT_EQ(testing::read_text(dir_ / "big.pck"), content);
  EXPECT_TRUE(log.contains(
      fmt::format("launcher: resume big.pck at {} of {} bytes", 2 * kChunk, 4 * kChunk)))
      << log.text();
  const auto requested = source.chunk_requests();
  EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()),
            (std::set<std::string>{file.chunks[2].h.hex(), file.chunks[3].h.hex()}))
      << "only the rest was fetched";
}

TEST_F(ApplyStepTest, ADamagedChunkOfAPartIsWrittenAgainItsIntactChunksStayAndStaleStagingGoes) {
  const std::string content = testing::noise_bytes(3 * kChunk, 4);
  testing::write_release(temp_ / "v1", {{"a.pck", content}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source source(root_);
  const auto part = *staged_file_path(dir_, v1.result.manifest.files[0]);
  std::filesystem::create_directories(part.parent_path());
  std::string damaged = content.substr(0, 2 * kChunk);
  damaged[10] = static_cast<char>(damaged[10] ^ 1);
  testing::write_text(part, damaged);
  testing::write_text(part.parent_path() / "0.tmp", "left over");
  testing::write_text(part.parent_path() / (std::string(64, 'e') + ".part"), "old file");

  // The apply step alone, every chunk by its own download (nothing on the board).
  auto board = std::make_shared<ChunkBoard>(testing::test_limits());
  board_finish(*board, false);
  InstallRun in;
  in.context = testing::make_context(dir_, {source.base()}, client_);
  in.manifest = records::share_manifest(v1.result.manifest);
  in.plan.files_to_write = {0};
  in.board = board;
  in.executor = runtime_.executor();
  in.env = runtime_.env();
  auto result = apply_staged(in);
  ASSERT_TRUE(result) << result.error().full_text();
  // The intact second chunk, kept in the ".part" past the damaged first, is read back to hash the
  // file in order.
  EXPECT_EQ(*result, (ApplyResult{1, 0, 1}));
  EXPECT_EQ(testing::read_text(dir_ / "a.pck"), content);
  // Its damaged first chunk and its missing third are fetched; the intact second one stays.
  const auto requested = source.chunk_requests();
  EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()),
            (std::set<std::string>{v1.result.manifest.files[0].chunks[0].h.hex(),
                                   v1.result.manifest.files[0].chunks[2].h.hex()}));
  EXPECT_FALSE(std::filesystem::exists(part.parent_path() / "0.tmp"));
  EXPECT_FALSE(std::filesystem::exists(part.parent_path() / (std::string(64, 'e') + ".part")));
  EXPECT_EQ(in.counters.apply_bytes->load(), content.size());
  EXPECT_EQ(in.counters.apply_files->load(), 1u);
}

TEST_F(ApplyStepTest, JournalRecordsFollowThePlacingOrderAndADamagedStagedChunkIsIgnored) {
  testing::write_release(temp_ / "v1", {{"b.txt", testing::noise_bytes(kChunk, 5)},
                                        {"a.txt", testing::noise_bytes(kChunk / 2, 6)},
                                        {"c/d.txt", testing::noise_bytes(kChunk, 7)}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source source(root_);
  // A staged chunk with the wrong bytes: planned as staged, then refused and fetched directly.
  const auto& first = v1.result.manifest.files[0].chunks[0];
  ASSERT_TRUE(create_real_folders(dir_, ".pmh/staging/chunks"));
  testing::write_text(*chunk_stage_path(dir_, first.h), "damaged");

  auto board = std::make_shared<ChunkBoard>(testing::test_limits());
  board_finish(*board, false);
  InstallRun in;
  in.context = testing::make_context(dir_, {source.base()}, client_);
  in.manifest = records::share_manifest(v1.result.manifest);
  in.plan.files_to_write = {0, 1, 2};
  in.board = board;
  in.executor = runtime_.executor();
  in.env = runtime_.env();
  auto result = apply_staged(in);
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp_ / "v1", dir_));
  const std::string journal = testing::read_text(index_journal_path(dir_));
  std::vector<std::string> order;
  for (std::size_t at = 0; (at = journal.find("[\"", at)) != std::string::npos; ++at)
    order.push_back(journal.substr(at + 2, journal.find('"', at + 2) - at - 2));
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "b.txt", "c/d.txt"}))
      << "one record per file, in placing order:\n"
      << journal;
  EXPECT_FALSE(std::filesystem::exists(*chunk_stage_path(dir_, first.h)))
      << "the staged chunk goes after its last use";
}

TEST_F(ApplyStepTest, APauseHoldsTheStepBeforeItsNextChunkAndResumeOrCancelEndsIt) {
  testing::write_release(temp_ / "v1", {{"a.pck", testing::noise_bytes(3 * kChunk, 8)}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source source(root_);
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case c : {Case{"resume", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    auto control = std::make_shared<TaskControl>();
    control->pause();
    auto board = std::make_shared<ChunkBoard>(testing::test_limits());
    board_finish(*board, false);
    InstallRun in;
    in.context = testing::make_context(dir_, {source.base()}, client_, control);
    in.manifest = records::share_manifest(v1.result.manifest);
    in.plan.files_to_write = {0};
    in.board = board;
    in.executor = runtime_.executor();
    in.env = runtime_.env();
    const std::size_t requested_before = source.chunk_requests().size();
    auto started =
        async::ThreadTask<ApplyResult>::try_start([&in] { return apply_staged(in); }, "apply");
    ASSERT_TRUE(started) << started.error().full_text();
    auto& step = *started;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(step.finished()) << "held by the pause";
    EXPECT_EQ(in.counters.apply_bytes->load(), 0u) << "no chunk written while paused";
    EXPECT_EQ(source.chunk_requests().size(), requested_before) << "nothing fetched while paused";
    if (c.cancel)
      control->cancel();
    else
      control->resume();
    auto result = async::run_to_end<ApplyResult>(
        runtime_.executor(),
        [](async::ThreadTask<ApplyResult>& t) -> asio::awaitable<Result<ApplyResult>> {
          co_return co_await t.join();
        }(step),
        "join");
    if (c.cancel) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::cancelled);
      EXPECT_FALSE(std::filesystem::exists(dir_ / "a.pck"));
    } else {
      ASSERT_TRUE(result) << result.error().full_text();
      EXPECT_TRUE(testing::same_tree(temp_ / "v1", dir_));
    }
  }
}

// A file found in place with its final size but no record vouching for it (a kill between its move
// and its record, or before its group's records) is hashed before anything is fetched for it.
TEST_F(ApplyStepTest, AFileInPlaceWithoutItsRecordIsHashedAndOnlyItsFailingChunksAreFetched) {
  const std::string big = testing::noise_bytes(4 * kChunk, 11);
  const std::string small = testing::noise_bytes(kChunk / 3, 12);
  testing::write_release(temp_ / "v1", {{"big.pck", big}, {"d/small.txt", small}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto& manifest = v1.result.manifest;
  const records::FileEntry& big_entry =
      manifest.files[0].path == "big.pck" ? manifest.files[0] : manifest.files[1];
  ASSERT_EQ(big_entry.chunks.size(), 4u);
  std::set<std::string> all_big;
  for (const auto& c : big_entry.chunks)
    all_big.insert(c.h.hex());

  auto drop_index = [](const std::filesystem::path& dir) {
    std::filesystem::remove(index_snapshot_path(dir));
    std::filesystem::remove(index_journal_path(dir));
    std::filesystem::remove(installed_manifest_path(dir));
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::set<std::string> fetched;
  };
  const std::vector<Case> cases{
      {"no record at all", drop_index, {}},
      {"one chunk changed, same size",
       [&](const std::filesystem::path& dir) {
         drop_index(dir);
         std::string changed = big;
         changed[2 * kChunk + 5] ^= 0x5a;
         testing::write_text(dir / "big.pck", changed);
       },
       {big_entry.chunks[2].h.hex()}},
      {"records of another last-write time (an update cut after the moves)",
       [](const std::filesystem::path& dir) {
         LocalIndex index = load_index(dir);
         records::IndexChanges later;
         for (const auto& [path, entry] : index)
           later.assign(path, entry.size, entry.mtime + 100, entry.sha256);
         index.apply(std::move(later));
         ASSERT_TRUE(compact_index(dir, index));
       },
       {}},
      {"a shorter file is not trusted",
       [&](const std::filesystem::path& dir) {
         drop_index(dir);
         std::filesystem::resize_file(dir / "big.pck", big.size() - 1);
       },
       all_big},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = temp_ / fmt::format("game{}", round++);
    Source source(root_);
    auto first = testing::run_install_now(
        runtime_, testing::make_context(dir, {source.base()}, client_), manifest);
    ASSERT_TRUE(first) << first.error().full_text();
    c.damage(dir);
    const std::size_t before = source.chunk_requests().size();

    auto again = testing::run_install_now(
        runtime_, testing::make_context(dir, {source.base()}, client_), manifest);
    ASSERT_TRUE(again) << again.error().full_text();
    const auto requested = source.chunk_requests();
    EXPECT_EQ(std::set<std::string>(requested.begin() + static_cast<std::ptrdiff_t>(before),
                                    requested.end()),
              c.fetched);
    EXPECT_TRUE(testing::same_tree(temp_ / "v1", dir));
    const LocalIndex index = load_index(dir);
    EXPECT_EQ(index.size(), 2u) << "both files recorded again";
    for (const auto& file : manifest.files) {
      ASSERT_TRUE(index.contains(file.path)) << file.path;
      EXPECT_EQ(index.at(file.path).mtime, platform::last_write_time_ns(dir / file.path));
    }
  }
}

// The group of finished files is placed and recorded before an error of a later file ends the
// step; the failing file leaves nothing behind.
TEST_F(ApplyStepTest, FinishedFilesArePlacedAndRecordedWhenALaterFileFails) {
  testing::write_release(temp_ / "v1", {{"a.txt", testing::noise_bytes(kChunk, 21)},
                                        {"b/b.txt", testing::noise_bytes(kChunk / 2, 22)},
                                        {"c.txt", testing::noise_bytes(kChunk, 23)}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source source(root_);
  records::Manifest manifest = v1.result.manifest;
  ASSERT_EQ(manifest.files[2].path, "c.txt");
  manifest.files[2].sha256 = records::HexDigest::of("not the content");

  auto board = std::make_shared<ChunkBoard>(testing::test_limits());
  board_finish(*board, false);
  InstallRun in;
  in.context = testing::make_context(dir_, {source.base()}, client_);
  in.manifest = records::share_manifest(manifest);
  in.plan.files_to_write = {0, 1, 2};
  in.board = board;
  in.executor = runtime_.executor();
  in.env = runtime_.env();
  auto result = apply_staged(in);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::hash_mismatch) << result.error().full_text();
  EXPECT_EQ(result.error().full_text(), "verify c.txt: hash-mismatch") << "names its file";

  EXPECT_EQ(testing::read_text(dir_ / "a.txt"), testing::read_text(temp_ / "v1" / "a.txt"));
  EXPECT_EQ(testing::read_text(dir_ / "b/b.txt"), testing::read_text(temp_ / "v1" / "b/b.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "c.txt"));
  EXPECT_FALSE(std::filesystem::exists(*staged_file_path(dir_, manifest.files[2])));
  const LocalIndex index = load_index(dir_);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.contains("a.txt"));
  EXPECT_TRUE(index.contains("b/b.txt"));
  EXPECT_EQ(in.counters.apply_files->load(), 2u);
}

// A chunk that only an earlier file of the same run holds (not on the download list, not on the
// board) is copied from that file instead of being fetched again: while the file waits in its
// group (the product's bounds), or while its group's flush may be moving it (every file its own
// group: the place is looked up again at its target).
TEST_F(ApplyStepTest, AChunkOfAnEarlierFileOfTheRunIsCopiedFromItWhereverItIs) {
  const std::string shared = testing::noise_bytes(kChunk, 31);
  testing::write_release(temp_ / "v1",
                         {{"a.txt", shared}, {"b.txt", shared + testing::noise_bytes(kChunk, 32)}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto& files = v1.result.manifest.files;
  ASSERT_EQ(files[0].path, "a.txt");
  ASSERT_EQ(files[1].chunks.size(), 2u);
  ASSERT_EQ(files[1].chunks[0].h, files[0].chunks[0].h);

  for (const std::uint64_t group_bytes : {EngineLimits{}.sync_group_bytes, std::uint64_t{1}}) {
    SCOPED_TRACE(group_bytes);
    std::filesystem::remove_all(dir_);
    Source source(root_);
    InstallRun in = inputs(v1.result.manifest, {0, 1}, source);
    in.env.limits.sync_group_bytes = group_bytes;
    auto result = apply_staged(in);
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(*result, (ApplyResult{2, 1})) << "the shared chunk was reused once";
    EXPECT_TRUE(testing::same_tree(temp_ / "v1", dir_));
    const auto requested = source.chunk_requests();
    EXPECT_EQ(std::multiset<std::string>(requested.begin(), requested.end()),
              (std::multiset<std::string>{files[0].chunks[0].h.hex(), files[1].chunks[1].h.hex()}))
        << "each chunk fetched once";
  }
}

// An update of a large file whose chunks mostly stay: the kept chunks come from the old file, read
// ahead of the writer, and each is checked before it is used. One whose old bytes changed (its
// file's record still says otherwise) is fetched like the changed one.
TEST_F(ApplyStepTest, AnUpdateReadsTheKeptChunksFromTheOldFileEachCheckedBeforeUse) {
  const std::string old_content = testing::noise_bytes(8 * kChunk, 41);
  std::string new_content = old_content;
  new_content.replace(3 * kChunk, kChunk, testing::noise_bytes(kChunk, 42));
  testing::write_release(temp_ / "v1", {{"big.pck", old_content}});
  testing::write_release(temp_ / "v2", {{"big.pck", new_content}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto v2 = testing::pack(temp_ / "v2", root_, "2.0.0", kChunk);
  Source source(root_);
  auto installed = testing::run_install_now(
      runtime_, testing::make_context(dir_, {source.base()}, client_), v1.result.manifest);
  ASSERT_TRUE(installed) << installed.error().full_text();

  // Chunk 5 of the installed file changes behind the launcher's back, its time kept.
  const auto big = dir_ / "big.pck";
  const auto written_at = std::filesystem::last_write_time(big);
  std::string damaged = old_content;
  damaged[5 * kChunk + 7] = static_cast<char>(damaged[5 * kChunk + 7] ^ 1);
  testing::write_text(big, damaged);
  std::filesystem::last_write_time(big, written_at);

  const std::size_t before = source.chunk_requests().size();
  auto updated = testing::run_install_now(
      runtime_, testing::make_context(dir_, {source.base()}, client_), v2.result.manifest);
  ASSERT_TRUE(updated) << updated.error().full_text();
  EXPECT_EQ(testing::read_text(big), new_content);
  const auto all = source.chunk_requests();
  const std::vector<std::string> requested(all.begin() + static_cast<std::ptrdiff_t>(before),
                                           all.end());
  const auto& chunks = v2.result.manifest.files[0].chunks;
  EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()),
            (std::set<std::string>{chunks[3].h.hex(), chunks[5].h.hex()}))
      << "the changed chunk and the one whose old bytes no longer hash to it";
  EXPECT_EQ(updated->chunks_reused, 6u) << "every other chunk from the old file";
}

// A move that fails inside a group (a folder stands where a file goes): the files moved before it
// are recorded, it and the files after it are not, and the step fails with "file-locked: {}".
TEST_F(ApplyStepTest, AFailingMoveInsideAGroupLeavesTheFilesBeforeItRecordedAndNoneAfter) {
  testing::write_release(temp_ / "v1", {{"a.txt", testing::noise_bytes(kChunk, 41)},
                                        {"b.txt", testing::noise_bytes(kChunk, 42)},
                                        {"c.txt", testing::noise_bytes(kChunk, 43)}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source source(root_);
  ASSERT_EQ(v1.result.manifest.files[1].path, "b.txt");
  std::filesystem::create_directories(dir_ / "b.txt" / "in-the-way");

  InstallRun in = inputs(v1.result.manifest, {0, 1, 2}, source);
  auto result = apply_staged(in);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::file_locked) << result.error().full_text();
  EXPECT_EQ(result.error().message(), fmt::format("file-locked: {}", (dir_ / "b.txt").string()));
  EXPECT_EQ(testing::read_text(dir_ / "a.txt"), testing::read_text(temp_ / "v1" / "a.txt"));
  const LocalIndex index = load_index(dir_);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.contains("a.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "c.txt")) << "nothing moved after the failure";
  EXPECT_EQ(in.counters.apply_files->load(), 1u);
}

TEST(FileLockedContextTest, ARemovalFailureNamesTheTarget) {
  EXPECT_TRUE(with_file_locked_context({}, "/games/x"));
  auto locked = with_file_locked_context(fail(os_error("remove", "/games/x", EBUSY)), "/games/x");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "file-locked: /games/x");
  EXPECT_EQ(locked.error().kind(), ErrorKind::file_locked);
  EXPECT_EQ(locked.error().causes().front(), "remove /games/x");
}

}  // namespace
}  // namespace quarvel::install
