// The install run end to end against real TLS sources: fresh install, update, no-op, healing,
// faults per source, all sources bad, pause, rate limit and cancel.
#include "core/install/install_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/plan.hpp"
#include "core/net/source_health.hpp"
#include "core/records/manifest_check.hpp"
#include "tests/core/install/install_fixtures.hpp"
#include "tests/core/install/release_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace quarvel::install {
namespace {

using testing::EngineRuntime;
using testing::Fault;
using testing::ReleaseFiles;
using testing::Source;

constexpr std::uint64_t kChunk = 64 * 1024;

ReleaseFiles version_one() {
  return {
      {"quarvel.x86_64", testing::release_bytes(300 * 1024, 1)},
      {"data/pack0.pck", testing::release_bytes(200 * 1024, 2)},
      {"data/pack1.pck", testing::release_bytes(130 * 1024, 3)},
      {"data/old.cfg", "old settings\n"},
      {"readme.txt", "version one\n"},
      {"empty.dat", ""},
  };
}

// Changed (one chunk of pack0 and the readme), moved (pack1 to a new folder), deleted (old.cfg),
// added (new.txt).
ReleaseFiles version_two() {
  ReleaseFiles files = version_one();
  std::string& pack0 = files["data/pack0.pck"];
  pack0.replace(70 * 1024, 10, "CHANGED!!!");
  files["readme.txt"] = "version two\n";
  files["levels/pack1.pck"] = files["data/pack1.pck"];
  files.erase("data/pack1.pck");
  files.erase("data/old.cfg");
  files["new.txt"] = "added in two\n";
  return files;
}

std::set<std::string> chunk_set(const records::Manifest& m) {
  std::set<std::string> out;
  for (const auto& f : m.files)
    for (const auto& c : f.chunks)
      out.insert(c.h.hex());
  return out;
}

std::vector<std::string> all_chunk_requests(const std::vector<Source*>& sources) {
  std::vector<std::string> out;
  for (Source* s : sources) {
    auto r = s->chunk_requests();
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

class InstallRunTest : public ::testing::Test {
 protected:
  testing::TempFolder temp_;
  std::filesystem::path root_ = temp_ / "content";
  std::filesystem::path install_ = temp_ / "install" / "stable";
  EngineRuntime runtime_;
  net::HttpClient client_ = testing::test_client();
};

TEST_F(InstallRunTest, FreshInstallUpdateAndNoOpMatchThePackedFolders) {
  testing::LogCapture log;
  testing::write_release(temp_ / "v1", version_one());
  testing::write_release(temp_ / "v2", version_two());
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source a(root_), b(root_);
  std::vector<Source*> sources{&a, &b};

  // Fresh install.
  testing::ProgressLog progress;
  auto first = testing::run_install_now(
      runtime_, testing::make_context(install_, {a.base(), b.base()}, client_), v1.result.manifest,
      progress.sink());
  ASSERT_TRUE(first) << "fresh install: " << first.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp_ / "v1", install_)) << "fresh install";
  EXPECT_EQ(first->files_written, v1.result.manifest.files.size()) << "fresh install writes all";
  EXPECT_EQ(first->chunks_downloaded, v1.result.chunks) << "fresh install: every distinct chunk";
  const auto fresh_requests = all_chunk_requests(sources);
  EXPECT_EQ(std::set<std::string>(fresh_requests.begin(), fresh_requests.end()),
            chunk_set(v1.result.manifest))
      << "fresh install: every chunk requested";
  if (!log.contains("launcher: chunk ")) {  // a slow machine may retry a try; then more requests
    EXPECT_EQ(fresh_requests.size(), v1.result.chunks) << "fresh install: each chunk once";
  }
  EXPECT_TRUE(progress.saw("prepare") && progress.saw("download") && progress.saw("apply"))
      << "fresh install: the three phases reported";
  for (const std::string_view kind : {phase_download, phase_apply}) {
    std::optional<TaskProgress> last;
    for (const auto& r : progress.records())
      if (r.kind == kind)
        last = r;
    ASSERT_TRUE(last) << kind;
    EXPECT_EQ(last->done_bytes, last->total_bytes) << kind << ": its last record at its totals";
    EXPECT_EQ(last->files, last->total_files) << kind << ": its last record at its totals";
  }
  EXPECT_FALSE(std::filesystem::exists(staging_dir(install_))) << "staging removed";
  ASSERT_TRUE(read_installed_manifest(install_)) << "installed.json written";
  EXPECT_EQ(read_installed_manifest(install_)->version, "1.0.0");
  EXPECT_FALSE(a.chunk_requests().empty() || b.chunk_requests().empty())
      << a.chunk_requests().size() << " and " << b.chunk_requests().size()
      << "fresh install: both sources used";

  // Update: only the chunks that v1 does not have are downloaded.
  const auto v2 = testing::pack(temp_ / "v2", root_, "2.0.0", kChunk);
  a.set(root_, Fault::none);
  b.set(root_, Fault::none);
  std::set<std::string> fresh;
  const auto old_chunks = chunk_set(v1.result.manifest);
  for (const auto& h : chunk_set(v2.result.manifest))
    if (!old_chunks.contains(h))
      fresh.insert(h);
  ASSERT_FALSE(fresh.empty());
  const std::size_t before_a = a.chunk_requests().size();
  const std::size_t before_b = b.chunk_requests().size();
  auto second = testing::run_install_now(
      runtime_, testing::make_context(install_, {a.base(), b.base()}, client_), v2.result.manifest);
  ASSERT_TRUE(second) << "update: " << second.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp_ / "v2", install_)) << "update";
  std::set<std::string> update_requests;
  for (auto [source, before] : {std::pair{&a, before_a}, std::pair{&b, before_b}}) {
    const auto requested = source->chunk_requests();
    update_requests.insert(requested.begin() + static_cast<std::ptrdiff_t>(before),
                           requested.end());
  }
  EXPECT_EQ(update_requests, fresh) << "update: only the changed chunks downloaded";
  EXPECT_EQ(second->chunks_downloaded, fresh.size());
  EXPECT_EQ(second->files_deleted, 2u) << "update: old.cfg and the moved pack1 removed";
  EXPECT_GT(second->chunks_reused, 0u) << "update: moved file's chunks copied from disk";
  const LocalIndex index = load_index(install_);
  EXPECT_EQ(index.size(), v2.result.manifest.files.size()) << "update: index holds the release";
  EXPECT_FALSE(index.contains("data/old.cfg")) << "update: deleted file out of the index";

  // No-op: nothing planned, nothing downloaded, installed.json and index rewritten.
  const std::size_t before_noop = all_chunk_requests(sources).size();
  auto third = testing::run_install_now(
      runtime_, testing::make_context(install_, {a.base(), b.base()}, client_), v2.result.manifest);
  ASSERT_TRUE(third) << "no-op: " << third.error().full_text();
  EXPECT_EQ(*third, TaskStats{}) << "no-op: all counts 0";
  EXPECT_EQ(all_chunk_requests(sources).size(), before_noop) << "no-op: no request";
  EXPECT_TRUE(testing::same_tree(temp_ / "v2", install_)) << "no-op";

  // A file changed behind the launcher's back is written again from the sources.
  testing::write_text(install_ / "data" / "pack0.pck", "damaged");
  auto healed = testing::run_install_now(
      runtime_, testing::make_context(install_, {a.base(), b.base()}, client_), v2.result.manifest);
  ASSERT_TRUE(healed) << "heal: " << healed.error().full_text();
  EXPECT_EQ(healed->files_written, 1u) << "heal: only the damaged file";
  EXPECT_TRUE(testing::same_tree(temp_ / "v2", install_)) << "heal";
}

// A run with nothing to place still ends as every run does, from what its plan read: the stale
// file only the index knows deleted, the index compacted without it (journal folded in and
// removed), and installed.json written again as a new file. No source is asked.
TEST_F(InstallRunTest, ANoOpRunFinishesFromWhatItsPlanRead) {
  const std::vector<std::string> contents = {"program", "pack data", "readme"};
  const auto release = test::manifest(
      "1.0", {test::file_entry("bin/game", contents[0]), test::file_entry("data/pack", contents[1]),
              test::file_entry("readme.txt", contents[2])});
  test::place_release(install_, release, contents);
  test::write_game_file(install_, "old/extra", "left by a stopped run");
  ASSERT_TRUE(append_index_record(
      install_, "old/extra",
      test::current_entry(install_, test::file_entry("old/extra", "left by a stopped run"))));
  const auto installed = installed_manifest_path(install_);
  struct stat old_file {};
  ASSERT_EQ(::stat(installed.c_str(), &old_file), 0);

  auto stats = testing::run_install_now(
      runtime_, testing::make_context(install_, {Source::refusing_base()}, client_), release);
  ASSERT_TRUE(stats) << stats.error().full_text();
  EXPECT_EQ(stats->files_deleted, 1u);
  EXPECT_EQ(stats->files_written, 0u);
  EXPECT_FALSE(std::filesystem::exists(install_ / "old" / "extra")) << "stale file deleted";
  EXPECT_FALSE(std::filesystem::exists(index_journal_path(install_))) << "journal folded in";
  const LocalIndex index = load_index(install_);
  EXPECT_EQ(index.size(), release.files.size());
  EXPECT_FALSE(index.contains("old/extra")) << "stale entry dropped";
  for (const auto& file : release.files)
    EXPECT_TRUE(is_file_current(install_, file, index)) << file.path;
  struct stat new_file {};
  ASSERT_EQ(::stat(installed.c_str(), &new_file), 0);
  EXPECT_NE(new_file.st_ino, old_file.st_ino) << "installed.json written again";
  EXPECT_EQ(testing::read_text(installed), records::write_manifest_text(release));
  EXPECT_FALSE(std::filesystem::exists(meta_dir(install_) / "staging")) << "staging removed";
}

// The last step flushes the compacted index and installed.json side by side but puts the index in
// place first: when that fails, the run fails with it and installed.json still names the build
// that was there, with no temporary file of either left behind.
TEST_F(InstallRunTest, AFailedCompactionLeavesTheInstalledBuildAsItWas) {
  const std::vector<std::string> v1 = {"program one", "data one"};
  const auto one = test::manifest(
      "1.0", {test::file_entry("bin/game", v1[0]), test::file_entry("data/pack", v1[1])});
  test::place_release(install_, one, v1);
  const auto two = test::manifest(
      "2.0", {test::file_entry("bin/game", v1[0]), test::file_entry("data/pack", v1[1])});
  // A folder where the snapshot goes: the new one cannot be renamed over it.
  std::filesystem::remove(index_snapshot_path(install_));
  std::filesystem::create_directories(index_snapshot_path(install_) / "in the way");

  auto stats = testing::run_install_now(
      runtime_, testing::make_context(install_, {Source::refusing_base()}, client_), two);
  ASSERT_FALSE(stats) << "the compaction failed";
  EXPECT_EQ(stats.error().message(), "write " + index_snapshot_path(install_).string())
      << stats.error().full_text();
  ASSERT_TRUE(read_installed_manifest(install_));
  EXPECT_EQ(read_installed_manifest(install_)->version, "1.0") << "installed.json as it was";
  for (const auto& e : std::filesystem::directory_iterator(meta_dir(install_))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
  }
}

// A first install that stopped before its end has no installed.json, only the index of what it
// placed. Resumed after the release changed, the run deletes the files the index knows and the
// new release does not list, and leaves the player's own files alone.
TEST_F(InstallRunTest, AStoppedFreshInstallResumedWithAnotherReleaseHoldsExactlyTheNewFiles) {
  testing::write_release(temp_ / "v1", version_one());
  testing::write_release(temp_ / "v2", version_two());
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto v2 = testing::pack(temp_ / "v2", root_, "2.0.0", kChunk);
  Source source(root_);
  auto first = testing::run_install_now(
      runtime_, testing::make_context(install_, {source.base()}, client_), v1.result.manifest);
  ASSERT_TRUE(first) << first.error().full_text();
  // Stopped after the last file was placed and before the build was recorded.
  std::filesystem::remove(installed_manifest_path(install_));
  ASSERT_TRUE(load_index(install_).contains("data/old.cfg")) << "the index knows release one";
  testing::write_text(install_ / "data" / "player.cfg", "mine");

  EXPECT_EQ(plan_install(install_, v2.result.manifest).kind, "update");
  auto resumed = testing::run_install_now(
      runtime_, testing::make_context(install_, {source.base()}, client_), v2.result.manifest);
  ASSERT_TRUE(resumed) << resumed.error().full_text();
  EXPECT_EQ(resumed->files_deleted, 2u) << "old.cfg and the moved pack1";
  EXPECT_EQ(testing::read_text(install_ / "data" / "player.cfg"), "mine")
      << "a file the index never knew stays";
  std::filesystem::remove(install_ / "data" / "player.cfg");
  EXPECT_TRUE(testing::same_tree(temp_ / "v2", install_)) << "exactly release two's files";
  EXPECT_EQ(load_index(install_).size(), v2.result.manifest.files.size());
}

TEST_F(InstallRunTest, FaultySourcesAreSkippedAndCooledWhileTheGoodOneDelivers) {
  testing::LogCapture log;
  testing::write_release(temp_ / "v1", version_one());
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source corrupt(root_, Fault::corrupt), stall(root_, Fault::stall), good(root_);
  const std::string refusing = Source::refusing_base();
  const std::vector<std::string> bases{corrupt.base(), stall.base(), refusing, good.base()};

  auto stats = testing::run_install_now(runtime_, testing::make_context(install_, bases, client_),
                                        v1.result.manifest);
  ASSERT_TRUE(stats) << "faults: " << stats.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp_ / "v1", install_)) << "faults: installed from the good one";
  EXPECT_TRUE(net::source_cooling(stall.base())) << "stalling source cools down";
  EXPECT_TRUE(net::source_cooling(refusing)) << "refusing source cools down";
  EXPECT_FALSE(net::source_cooling(good.base())) << "good source healthy";
  EXPECT_TRUE(log.contains("from " + corrupt.base())) << "corrupt source's failures logged";
  EXPECT_TRUE(log.contains("hash-mismatch") || log.contains("Data corruption") ||
              log.contains("zstd"))
      << "corrupt source: a content failure";
}

TEST_F(InstallRunTest, AllSourcesBadFailsWithTheirCodeAndKeepsThePreviousInstall) {
  testing::write_release(temp_ / "v1", version_one());
  testing::write_release(temp_ / "v2", version_two());
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto v2 = testing::pack(temp_ / "v2", root_, "2.0.0", kChunk);
  Source good(root_);
  ASSERT_TRUE(testing::run_install_now(
      runtime_, testing::make_context(install_, {good.base()}, client_), v1.result.manifest));

  struct Case {
    const char* name;
    Fault fault;
    ErrorKind kind;
  };
  for (const Case c : {Case{"corrupt", Fault::corrupt, ErrorKind::hash_mismatch},
                       Case{"unavailable", Fault::status, ErrorKind::http_status}}) {
    SCOPED_TRACE(c.name);
    Source bad_a(root_, c.fault), bad_b(root_, c.fault);
    auto result = testing::run_install_now(
        runtime_, testing::make_context(install_, {bad_a.base(), bad_b.base()}, client_),
        v2.result.manifest);
    ASSERT_FALSE(result) << "all sources bad must fail";
    if (c.fault == Fault::corrupt) {
      EXPECT_TRUE(result.error().kind() == ErrorKind::hash_mismatch ||
                  result.error().kind() == ErrorKind::invalid)
          << result.error().full_text();
    } else {
      EXPECT_EQ(result.error().kind(), c.kind) << result.error().full_text();
    }
    EXPECT_EQ(read_installed_manifest(install_)->version, "1.0.0") << "old installed.json kept";
    // The files that v2 did not get to replace are still v1's; v1's own files are never lost.
    for (const auto& f : {"quarvel.x86_64", "data/pack1.pck", "data/old.cfg"}) {
      EXPECT_EQ(testing::read_text(install_ / f), version_one()[f]) << "v1 file intact: " << f;
    }
  }

  // Every source refusing: a connection failure, the previous install still whole.
  auto refused = testing::run_install_now(
      runtime_,
      testing::make_context(install_, {Source::refusing_base(), Source::refusing_base()}, client_),
      v2.result.manifest);
  ASSERT_FALSE(refused) << "refusing sources must fail";
  EXPECT_EQ(refused.error().kind(), ErrorKind::connect) << refused.error().full_text();
  EXPECT_EQ(read_installed_manifest(install_)->version, "1.0.0");

  // The next good run completes from what the failed ones left.
  auto done = testing::run_install_now(
      runtime_, testing::make_context(install_, {good.base()}, client_), v2.result.manifest);
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp_ / "v2", install_));
}

TEST_F(InstallRunTest, AFailedInstallNamesItsFileChunkSourceAndRound) {
  testing::LogCapture log;  // addresses stay readable where the log's redaction applies
  testing::write_release(temp_ / "one", {{"data/only.pck", testing::release_bytes(20 * 1024, 7)}});
  const auto packed = testing::pack(temp_ / "one", root_, "1.0.0", kChunk);
  const records::Manifest& manifest = packed.result.manifest;
  ASSERT_EQ(manifest.files.size(), 1u);
  ASSERT_EQ(manifest.files[0].chunks.size(), 1u);
  Source bad_a(root_, Fault::status), bad_b(root_, Fault::status);
  const EngineLimits limits = testing::test_limits();
  auto result = testing::run_install_now(
      runtime_, testing::make_context(install_, {bad_a.base(), bad_b.base()}, client_), manifest,
      {}, limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::http_status) << "the kind stays the source's";
  const std::string text = result.error().full_text();
  EXPECT_TRUE(text.starts_with(fmt::format("download data/only.pck: chunk {} from ",
                                           records::short_hash(manifest.files[0].chunks[0].h))))
      << text;
  const std::string round = fmt::format(" (round {}): ", limits.fetch_rounds);
  EXPECT_TRUE(text.find(bad_a.base() + round) != std::string::npos ||
              text.find(bad_b.base() + round) != std::string::npos)
      << text;
}

TEST_F(InstallRunTest, TheFirstDownloadErrorStopsDispatching) {
  testing::write_release(temp_ / "v1", version_one());
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  ASSERT_GT(v1.result.chunks, 6u);
  Source bad(root_, Fault::status);
  auto result = testing::run_install_now(
      runtime_, testing::make_context(install_, {bad.base()}, client_), v1.result.manifest);
  ASSERT_FALSE(result);
  const auto requested = bad.chunk_requests();
  const std::set<std::string> distinct(requested.begin(), requested.end());
  EXPECT_EQ(distinct.size(), 6u) << "the source's first six chunks only; the queued ones never";
  EXPECT_EQ(requested.size(), 18u) << "three rounds each";
}

TEST_F(InstallRunTest, APauseLongerThanEveryDeadlineAndALowRateLimitNeverFailATry) {
  // One chunk larger than the client's receive buffer, so the transfer really runs for long.
  testing::write_release(temp_ / "v1", {{"big.pck", testing::noise_bytes(6 * 1024 * 1024, 7)},
                                        {"small.txt", "small\n"}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", 4 * 1024 * 1024);
  // Total time-out 3 s (1 s failed a request under AddressSanitizer on a loaded machine); at
  // 1 MiB/s the first chunk alone needs 4 s.
  const auto client = testing::test_client(testing::test_timings(3000));
  struct Case {
    const char* name;
    bool pause;
  };
  for (const Case c : {Case{"rate limit alone", false}, Case{"pause of 4 s", true}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    std::filesystem::remove_all(install_);
    Source source(root_);
    auto control = std::make_shared<TaskControl>(1024 * 1024);
    auto context = testing::make_context(install_, {source.base()}, client, control);
    std::thread pauser([&] {
      if (!c.pause)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      control->pause();
      std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // past every deadline
      control->resume();
    });
    testing::ProgressLog progress;
    auto stats = testing::run_install_now(runtime_, context, v1.result.manifest, progress.sink());
    pauser.join();
    ASSERT_TRUE(stats) << stats.error().full_text();
    EXPECT_TRUE(testing::same_tree(temp_ / "v1", install_));
    // The limiter lets half a second's worth through at the start and after the pause: the
    // downloads' speed still never reads above the limit.
    for (const auto& r : progress.records()) {
      if (r.kind == phase_download) {
        EXPECT_LE(r.speed_bps, control->limit.load()) << r.done_bytes << " bytes done";
      }
    }
    EXPECT_FALSE(log.contains("launcher: chunk ")) << "no try failed:\n" << log.text();
    EXPECT_FALSE(net::source_cooling(source.base())) << "the source never cooled down";
    bool ranged = false;
    for (const auto& r : source.service().requests())
      ranged = ranged || r.range.has_value();
    EXPECT_TRUE(ranged) << "the body went on with a range request";
  }
}

// The content script with every chunk file sent in small pieces with a pause between them: a
// source that is slow by itself, though never so slow that a stall deadline ends a try.
nlohmann::json trickle_script(const std::filesystem::path& root, int piece_size, int delay_ms) {
  nlohmann::json script = testing::content_script(root, Fault::none);
  for (auto& [path, route] : script["routes"].items()) {
    if (!testing::chunk_hash_of(path).empty()) {
      route["piece_size"] = piece_size;
      route["piece_delay_ms"] = delay_ms;
    }
  }
  return script;
}

// Cancels the task when the run has not ended by the deadline, so a run that a slow source would
// hold for ever ends the test with a failure instead of hanging it.
class Watchdog {
 public:
  Watchdog(TaskControlPtr control, std::chrono::seconds deadline)
      : thread_([this, control = std::move(control), deadline] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, deadline, [this] { return done_; })) {
            fired_ = true;
            control->cancel();
          }
        }) {}
  ~Watchdog() { stop(); }
  // Whether the deadline passed before the run ended.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    if (thread_.joinable())
      thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

TEST_F(InstallRunTest, ASourceSlowByItselfFailsItsTryAndTheChunkMovesOn) {
  testing::write_release(temp_ / "v1",
                         {{"a.bin", testing::noise_bytes(12 * 1024, 5)}, {"b.txt", "small\n"}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", 4 * 1024);
  // Each request is cut and continued after 750 ms; the try's time on its source is 2.5 s. A
  // chunk file at 64 bytes every 50 ms takes over 3 s, and no piece is later than the read
  // deadline (1.5 s).
  const auto client = testing::test_client(testing::test_timings(1000));
  auto limits = testing::test_limits();
  limits.source_try_limit = std::chrono::milliseconds(2500);
  struct Case {
    const char* name;
    bool good_source;
  };
  for (const Case c : {Case{"a trickling source beside a good one", true},
                       Case{"only a trickling source", false}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    std::filesystem::remove_all(install_);
    Source slow(root_);
    slow.service().set_script(trickle_script(root_, 64, 50));
    std::optional<Source> good;
    std::vector<std::string> bases{slow.base()};
    if (c.good_source) {
      good.emplace(root_);
      bases.push_back(good->base());
    }
    auto control = std::make_shared<TaskControl>();
    Watchdog watchdog(control, std::chrono::seconds(90));
    auto stats =
        testing::run_install_now(runtime_, testing::make_context(install_, bases, client, control),
                                 v1.result.manifest, {}, limits);
    ASSERT_FALSE(watchdog.stop()) << "the run ended by itself";
    EXPECT_FALSE(slow.chunk_requests().empty()) << "the trickling source was asked";
    EXPECT_TRUE(log.contains("slow source: ")) << log.text();
    if (c.good_source) {
      ASSERT_TRUE(stats) << stats.error().full_text();
      EXPECT_TRUE(testing::same_tree(temp_ / "v1", install_));
    } else {
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().kind(), ErrorKind::timeout) << stats.error().full_text();
      EXPECT_NE(stats.error().full_text().find("slow source: "), std::string::npos)
          << stats.error().full_text();
      EXPECT_FALSE(read_installed_manifest(install_)) << "nothing recorded as installed";
      bool ranged = false;
      for (const auto& r : slow.service().requests())
        ranged = ranged || r.range.has_value();
      EXPECT_TRUE(ranged) << "cut and continued, and still not sheltered";
    }
  }
}

TEST_F(InstallRunTest, APauseDuringASlowTryDoesNotCountAgainstItsSource) {
  testing::write_release(temp_ / "v1", {{"a.bin", testing::noise_bytes(1024, 9)}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", 4 * 1024);
  // The one chunk takes about 0.8 s of the source's time (64 bytes every 50 ms), well within the
  // try's 4 s; the pause alone is longer than those 4 s.
  auto limits = testing::test_limits();
  limits.source_try_limit = std::chrono::milliseconds(4000);
  testing::LogCapture log;
  Source slow(root_);
  slow.service().set_script(trickle_script(root_, 64, 50));
  auto control = std::make_shared<TaskControl>();
  std::thread pauser([&] {
    EXPECT_TRUE(slow.service().wait_for_requests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    control->pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    control->resume();
  });
  auto stats = testing::run_install_now(
      runtime_, testing::make_context(install_, {slow.base()}, client_, control),
      v1.result.manifest, {}, limits);
  pauser.join();
  ASSERT_TRUE(stats) << stats.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp_ / "v1", install_));
  EXPECT_FALSE(log.contains("launcher: chunk ")) << "no try failed:\n" << log.text();
  EXPECT_FALSE(net::source_cooling(slow.base())) << "the source never cooled down";
}

TEST_F(InstallRunTest, CancelEndsTheRunAtItsWaitsAndKeepsWhatWasDone) {
  // Every transfer hangs half-way for ten minutes, and the client's deadlines are two: only the
  // cancel reaching the transfers can end the run before them, so no stall may be logged and no
  // source cooled (a cancel that waited for the transfer would end the run with a stall).
  testing::LogCapture log;
  testing::write_release(temp_ / "v1", version_one());
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  Source source(root_);
  source.service().set_script(testing::content_script(root_, Fault::stall, 600000));
  auto timings = testing::test_timings(240000);
  timings.answer_deadline = std::chrono::seconds(120);
  timings.read_deadline = std::chrono::seconds(120);
  const net::HttpClient patient = testing::test_client(timings);
  auto control = std::make_shared<TaskControl>();
  auto context = testing::make_context(install_, {source.base()}, patient, control);
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    EXPECT_TRUE(source.service().wait_for_requests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = std::chrono::steady_clock::now();
    control->cancel();
  });
  auto stats = testing::run_install_now(runtime_, context, v1.result.manifest);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), ErrorKind::cancelled) << stats.error().full_text();
  // The order of two events, not a speed: the run ended long before a transfer's read deadline
  // could have ended it (a cancel that only waited for the transfer would end the run at that
  // deadline, which began at the last piece, well under a second before the cancel).
  EXPECT_LT(ended - cancelled_at, timings.read_deadline / 2) << "the cancel reached the transfers";
  EXPECT_FALSE(log.contains("stall")) << "the cancel came before every deadline:\n" << log.text();
  EXPECT_FALSE(net::source_cooling(source.base())) << "a cancel never cools a source";
  EXPECT_FALSE(read_installed_manifest(install_)) << "nothing recorded as installed";
}

TEST_F(InstallRunTest, AFullDiskFailsWithDiskFullAndLosesNothingInstalled) {
  testing::SmallFileSystem disk(1536 * 1024);
  if (!disk.available())
    GTEST_SKIP() << "no right to mount a small file system here";
  const auto dir = disk.path() / "stable";
  // Version one fits; version two copies its files many times over (nothing to download, so the
  // free-space check passes) and runs out of space while writing.
  ReleaseFiles one{{"a.pck", testing::noise_bytes(300 * 1024, 1)},
                   {"b.pck", testing::noise_bytes(200 * 1024, 2)}};
  ReleaseFiles two = one;
  for (int i = 0; i < 8; ++i)
    two["copies/a" + std::to_string(i) + ".pck"] = one["a.pck"];
  testing::write_release(temp_ / "v1", one);
  testing::write_release(temp_ / "v2", two);
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto v2 = testing::pack(temp_ / "v2", root_, "2.0.0", kChunk);
  Source source(root_);
  auto limits = testing::test_limits();
  limits.free_space_margin = 0;
  ASSERT_TRUE(testing::run_install_now(runtime_,
                                       testing::make_context(dir, {source.base()}, client_),
                                       v1.result.manifest, {}, limits));

  auto full =
      testing::run_install_now(runtime_, testing::make_context(dir, {source.base()}, client_),
                               v2.result.manifest, {}, limits);
  ASSERT_FALSE(full) << "version two cannot fit";
  EXPECT_EQ(full.error().kind(), ErrorKind::disk_full) << full.error().full_text();
  ASSERT_TRUE(read_installed_manifest(dir));
  EXPECT_EQ(read_installed_manifest(dir)->version, "1.0.0") << "version one still recorded";
  for (const auto& [path, bytes] : one)
    EXPECT_EQ(testing::read_text(dir / path), bytes) << "installed file intact: " << path;
}

TEST_F(InstallRunTest, RunChecksComeBeforeAnyWork) {
  testing::write_release(temp_ / "v1", version_one());
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  records::Manifest foreign = records::clone_manifest(v1.result.manifest);
  foreign.game = "Quarvel";
  auto wrong = testing::run_install_now(
      runtime_, testing::make_context(install_, {"https://127.0.0.1:1"}, client_), foreign);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "this build is not QUARVEL");
  EXPECT_EQ(wrong.error().kind(), ErrorKind::wrong_product);
  EXPECT_FALSE(std::filesystem::exists(install_)) << "nothing on disk touched";

  auto no_host = testing::run_install_now(runtime_, testing::make_context(install_, {}, client_),
                                          v1.result.manifest);
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message(), "no build host");

  auto limits = testing::test_limits();
  limits.free_space_margin = std::numeric_limits<std::uint64_t>::max() / 2;
  auto full = testing::run_install_now(
      runtime_, testing::make_context(install_, {"https://127.0.0.1:1"}, client_),
      v1.result.manifest, {}, limits);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "disk-full");
  EXPECT_EQ(full.error().kind(), ErrorKind::disk_full);
  EXPECT_NE(full.error().full_text().find(install_.string()), std::string::npos)
      << "the cause names the folder: " << full.error().full_text();
}

}  // namespace
}  // namespace quarvel::install
