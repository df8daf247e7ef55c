// Kill and resume: a child process running an install or an update, or installing one large file
// whose chunks are placed in it as they arrive, is killed with SIGKILL at points spread over its
// run (downloads, assembly, placement, inside a durable group of finished files or between its
// moves and its records, the end steps); a new run then completes, the folder equals
// the release byte for byte with no temporary file left, and no chunk whose bytes were already
// verified on disk (files in place without their record included) is downloaded again. Two
// releases: files of several chunks beside one large file, and many small files of one chunk
// each, whose groups hold dozens of files (one group being flushed while the next fills).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/placed_check.hpp"
#include "core/install/plan.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/child_runs.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace quarvel::install {
namespace {

using Clock = std::chrono::steady_clock;
using testing::run_child;
using testing::Source;
using testing::verified_on_disk;

constexpr std::uint64_t kChunk = 32 * 1024;

testing::ReleaseFiles mixed_release(int version) {
  testing::ReleaseFiles files;
  for (int i = 0; i < 40; ++i) {
    // Version 2 changes every fifth file and drops every seventh.
    if (version == 2 && i % 7 == 3)
      continue;
    const std::uint32_t seed = (version == 2 && i % 5 == 0) ? 1000 + i : i;
    files["data/file" + std::to_string(i) + ".pck"] =
        testing::noise_bytes(24 * 1024 + i * 1500, seed);
  }
  files["quarvel.x86_64"] = testing::noise_bytes(700 * 1024, version == 2 ? 77 : 7);
  if (version == 2)
    files["levels/new.pck"] = testing::noise_bytes(90 * 1024, 99);
  return files;
}

// One large file of many chunks beside a small one; its chunks are decoded on the pool (large
// ones for this run), so those of the file being assembled are placed in its ".part" as they
// arrive, in any order, and the board (two chunks) holds the small file's.
testing::ReleaseFiles large_release() {
  return {{"data/large.pck", testing::noise_bytes(48 * kChunk + 123, 500)},
          {"quarvel.x86_64", testing::noise_bytes(3 * kChunk, 501)}};
}
constexpr std::uint64_t kLargeBoard = 2 * kChunk;

// 160 files of 1 to 4 KiB in 8 folders, one chunk each.
testing::ReleaseFiles small_files_release(int version) {
  testing::ReleaseFiles files;
  for (int i = 0; i < 160; ++i) {
    if (version == 2 && i % 7 == 3)
      continue;
    const std::uint32_t seed = (version == 2 && i % 5 == 0) ? 5000 + i : 2000 + i;
    files[fmt::format("many/d{:02}/f{:03}.dat", i % 8, i)] =
        testing::noise_bytes(1024 + (i * 331) % 3072, seed);
  }
  if (version == 2)
    files["many/new.dat"] = testing::noise_bytes(3000, 4999);
  return files;
}

struct Shape {
  const char* name;
  testing::ReleaseFiles (*release)(int version);
  // The killed runs are slowed to this many bytes per second, so their phases last long enough
  // to be hit; the resuming runs are not limited.
  std::uint64_t slow_limit;
  // Durable groups of the killed runs at the "small" points (the others use the product's bound,
  // the whole release in one group or one per second).
  std::uint64_t small_group;
  // Whether the one large file placed chunk by chunk is killed too.
  bool with_large_file;
};

class InstallKillTest : public ::testing::TestWithParam<Shape> {};

TEST_P(InstallKillTest, KilledRunsResumeWithoutDownloadingVerifiedBytesAgain) {
  const Shape shape = GetParam();
  const std::uint64_t kSlowLimit = shape.slow_limit;
  const std::uint64_t kSmallGroup = shape.small_group;
  testing::TempFolder temp;
  const auto root = temp / "content";
  testing::write_release(temp / "v1", shape.release(1));
  testing::write_release(temp / "v2", shape.release(2));
  testing::write_release(temp / "large", large_release());
  const auto v1 = testing::pack(temp / "v1", root, "1.0.0", kChunk);
  const auto v2 = testing::pack(temp / "v2", root, "2.0.0", kChunk);
  const auto one_large = testing::pack(temp / "large", root, "3.0.0", kChunk);
  testing::write_text(temp / "v1.json", v1.result.manifest_text);
  testing::write_text(temp / "v2.json", v2.result.manifest_text);
  testing::write_text(temp / "large.json", one_large.result.manifest_text);
  Source a(root), b(root);
  const std::vector<std::string> sources{a.base(), b.base()};
  const auto log = temp / "child.log";

  enum class Kind { install, update, large };
  struct Run {
    Kind kind;
    const char* name;
    const testing::Packed& target;
    std::filesystem::path release;
    std::filesystem::path manifest;
    std::optional<std::uint64_t> board;
  };
  const Run runs[] = {
      {Kind::install, "install", v1, temp / "v1", temp / "v1.json", std::nullopt},
      {Kind::update, "update", v2, temp / "v2", temp / "v2.json", std::nullopt},
      {Kind::large, "large file", one_large, temp / "large", temp / "large.json", kLargeBoard},
  };

  // The killed runs: slowed, with the point's durable groups and the run's board.
  const auto slowed = [&](std::optional<std::uint64_t> group, std::optional<std::uint64_t> board) {
    testing::ChildSettings settings;
    settings.rate_limit = kSlowLimit;
    settings.group_bytes = group;
    settings.board_bytes = board;
    return settings;
  };
  // How long a slowed run of each kind lasts, to spread the kills over it.
  auto measure = [&](const Run& run) {
    const auto dir = temp / "measure";
    std::filesystem::remove_all(dir);
    if (run.kind == Kind::update) {
      EXPECT_EQ(run_child(dir, temp / "v1.json", sources, {}, log), 0);
    }
    const auto start = Clock::now();
    EXPECT_EQ(run_child(dir, run.manifest, sources, slowed(kSmallGroup, run.board), log), 0)
        << testing::read_text(log);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };

  int iteration = 0;
  for (const Run& run : runs) {
    if (run.kind == Kind::large && !shape.with_large_file)
      continue;
    int saved = 0;  // kills that cut the run short with verified bytes on disk
    const auto duration = measure(run);
    // A percent of 0 kills the run as soon as a verified byte lies on disk: the one kill that
    // cuts a run short with bytes to keep however much faster or slower than the measured run it
    // goes on a loaded machine.
    struct Point {
      int percent;
      std::optional<std::uint64_t> group;
    };
    const std::vector<Point> points =
        run.kind == Kind::large
            ? std::vector<Point>{{0, kSmallGroup},  {10, kSmallGroup}, {30, {}},
                                 {50, kSmallGroup}, {70, {}},          {90, kSmallGroup}}
            : std::vector<Point>{{0, kSmallGroup},  {5, kSmallGroup},  {15, {}},
                                 {25, kSmallGroup}, {35, {}},          {45, kSmallGroup},
                                 {55, kSmallGroup}, {65, {}},          {75, kSmallGroup},
                                 {85, {}},          {92, kSmallGroup}, {97, {}}};
    for (const Point point : points) {
      SCOPED_TRACE(fmt::format("{} killed at {}% ({} group)", run.name, point.percent,
                               point.group ? "small" : "product"));
      const auto dir = temp / fmt::format("run{}", iteration++);
      if (run.kind == Kind::update) {
        ASSERT_EQ(run_child(dir, temp / "v1.json", sources, {}, log), 0);
      }
      if (point.percent == 0) {
        const auto bytes_on_disk = [&] {
          return !verified_on_disk(dir, run.target.result.manifest, kChunk).empty();
        };
        run_child(dir, run.manifest, sources, slowed(point.group, run.board), log,
                  4 * duration + std::chrono::seconds(60), bytes_on_disk);
      } else {
        run_child(dir, run.manifest, sources, slowed(point.group, run.board), log,
                  duration * point.percent / 100);
      }

      const std::set<std::string> on_disk =
          verified_on_disk(dir, run.target.result.manifest, kChunk);
      const auto installed = read_installed_manifest(dir);
      const bool cut_short = !installed || installed->version != run.target.result.manifest.version;
      if (cut_short && !on_disk.empty())
        ++saved;
      const std::size_t before_a = a.chunk_requests().size();
      const std::size_t before_b = b.chunk_requests().size();
      testing::ChildSettings resuming;
      resuming.board_bytes = run.board;
      ASSERT_EQ(run_child(dir, run.manifest, sources, resuming, log), 0)
          << "the resuming run completes\n"
          << testing::read_text(log);
      EXPECT_TRUE(testing::same_tree(run.release, dir)) << "folder equals";
      ASSERT_TRUE(read_installed_manifest(dir));
      EXPECT_EQ(read_installed_manifest(dir)->version, run.target.result.manifest.version);
      EXPECT_FALSE(std::filesystem::exists(staging_dir(dir))) << "staging removed";
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.ends_with(std::string(part_suffix)) || name.ends_with(".tmp"))
            << "temporary file left: " << e.path();
      }
      for (auto [source, before] : {std::pair{&a, before_a}, std::pair{&b, before_b}}) {
        const auto requested = source->chunk_requests();
        for (std::size_t i = before; i < requested.size(); ++i) {
          EXPECT_FALSE(on_disk.contains(requested[i]))
              << "chunk " << requested[i] << " was verified on disk and downloaded again";
        }
      }
      std::filesystem::remove_all(dir);
    }
    // The kill points are shares of a measured run; on a loaded machine a later run may be faster
    // or slower, so only ask that some kill cut a run short with verified bytes on disk.
    EXPECT_GE(saved, 1) << "the kills landed inside the run (" << duration.count() << " ms)";
  }
}

// Many short lives in a row, for a fresh install and for an update: each life is killed after a
// few hundred milliseconds of a slowed run, and the next one goes on from what it left. Every
// life asks for each chunk at most once and never for a chunk that lay verified on disk when it
// started, loses nothing verified, and what it asked for and did not leave on disk (what was in
// flight at its kill) stays within the run's byte budget; the chunks fetched over all lives stay
// within what the release needed plus that in-flight part, and the folder ends byte-identical.
TEST(InstallKillLivesTest, ManyShortLivesInARowKeepWhatEachFetched) {
  // Lives of these lengths in turn, at most kMaxLives of them or kLivesTime in all (on a loaded
  // machine a life may keep nothing: the bounds, not the pace, end the loop).
  const std::chrono::milliseconds kLives[] = {std::chrono::milliseconds(300),
                                              std::chrono::milliseconds(500),
                                              std::chrono::milliseconds(800)};
  constexpr int kMaxLives = 40;
  constexpr auto kLivesTime = std::chrono::seconds(150);
  constexpr std::uint64_t kRate = 256 * 1024;
  // The budget's room for downloads beside the apply step's small write buffer.
  constexpr std::uint64_t kWriteBuffer = 64 * 1024;
  constexpr std::uint64_t kInFlight = 8 * 2 * kChunk;

  testing::TempFolder temp;
  const auto root = temp / "content";
  testing::write_release(temp / "v1", mixed_release(1));
  testing::write_release(temp / "v2", mixed_release(2));
  const auto v1 = testing::pack(temp / "v1", root, "1.0.0", kChunk);
  const auto v2 = testing::pack(temp / "v2", root, "2.0.0", kChunk);
  testing::write_text(temp / "v1.json", v1.result.manifest_text);
  testing::write_text(temp / "v2.json", v2.result.manifest_text);
  Source a(root), b(root);
  const std::vector<std::string> sources{a.base(), b.base()};
  const auto log = temp / "child.log";
  testing::ChildSettings life;
  life.rate_limit = kRate;
  life.group_bytes = 3 * kChunk;
  life.budget_bytes = kWriteBuffer + kInFlight;
  life.write_buffer_bytes = kWriteBuffer;

  struct Kind {
    const char* name;
    const testing::Packed& target;
    std::filesystem::path release;
    std::filesystem::path manifest;
    bool update;
  };
  for (const Kind& kind : {Kind{"install", v1, temp / "v1", temp / "v1.json", false},
                           Kind{"update", v2, temp / "v2", temp / "v2.json", true}}) {
    SCOPED_TRACE(kind.name);
    const records::Manifest& target = kind.target.result.manifest;
    std::map<std::string, std::uint64_t> stored;  // the target's chunks: hash to stored size
    for (const auto& file : target.files) {
      for (const auto& chunk : file.chunks)
        stored.emplace(chunk.h.hex(), chunk.z);
    }
    auto ours = [&](std::set<std::string> hashes) {
      std::erase_if(hashes, [&](const std::string& h) { return !stored.contains(h); });
      return hashes;
    };
    const auto dir = temp / fmt::format("lives-{}", kind.name);
    if (kind.update) {
      ASSERT_EQ(run_child(dir, temp / "v1.json", sources, {}, log), 0) << testing::read_text(log);
    }
    const std::uint64_t needed = plan_install(dir, target).bytes;
    // The chunks asked for since the last take, each life's own.
    testing::RequestsSince asked_since({&a, &b});

    std::uint64_t fetched = 0;
    std::uint64_t in_flight = 0;
    int lives = 0;
    int added = 0;
    bool done = false;
    const auto end = Clock::now() + kLivesTime;
    // Each life, then one left to its end.
    for (; !done; ++lives) {
      const bool last = lives >= kMaxLives || Clock::now() > end;
      SCOPED_TRACE(fmt::format("life {}{}", lives, last ? " (to its end)" : ""));
      const std::set<std::string> before = ours(verified_on_disk(dir, target, kChunk));
      const int status =
          last ? run_child(dir, kind.manifest, sources, {}, log)
               : run_child(dir, kind.manifest, sources, life, log,
                           kLives[static_cast<std::size_t>(lives) % std::size(kLives)]);
      done = status == 0;
      if (last) {
        ASSERT_TRUE(done) << "the last life completes\n" << testing::read_text(log);
      }
      const std::set<std::string> after = ours(verified_on_disk(dir, target, kChunk));
      std::set<std::string> asked;
      std::uint64_t lost = 0;
      for (const auto& hash : asked_since.take()) {
        EXPECT_TRUE(asked.insert(hash).second) << "chunk " << hash << " asked for twice in a life";
        EXPECT_FALSE(before.contains(hash))
            << "chunk " << hash << " lay verified on disk and was asked for again";
        fetched += stored.contains(hash) ? stored.at(hash) : 0;
        if (!done && !after.contains(hash))
          lost += stored.contains(hash) ? stored.at(hash) : 0;
      }
      EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
          << "a life lost verified chunks";
      EXPECT_LE(lost, kInFlight) << "what a kill lost is what was in flight";
      in_flight += lost;
      added += after.size() > before.size() ? 1 : 0;
    }
    EXPECT_TRUE(testing::same_tree(kind.release, dir)) << "folder equals";
    EXPECT_LE(fetched, needed + in_flight) << "fetched " << fetched << " for " << needed
                                           << " needed, " << in_flight << " in flight at the kills";
    EXPECT_GE(added, 1) << "lives that kept work";
    std::printf(
        "%s: %d lives, %d kept work; fetched %llu for %llu needed (%.2fx), %llu in flight "
        "at the kills\n",
        kind.name, lives, added, static_cast<unsigned long long>(fetched),
        static_cast<unsigned long long>(needed),
        needed ? static_cast<double>(fetched) / static_cast<double>(needed) : 0.0,
        static_cast<unsigned long long>(in_flight));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, InstallKillTest,
    ::testing::Values(Shape{"Mixed", &mixed_release, 2 * 1024 * 1024, 3 * kChunk, true},
                      // About 400 KiB at 200 KiB/s: groups of about 25 files.
                      Shape{"SmallFiles", &small_files_release, 200 * 1024, 64 * 1024, false}),
    [](const auto& shape_info) { return std::string(shape_info.param.name); });

}  // namespace
}  // namespace quarvel::install
