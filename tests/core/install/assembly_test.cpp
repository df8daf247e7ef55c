// Direct placement: chunks the board refuses go once to their place in the file being assembled,
// in any order; chunks used more than once still go through the board or the staging area; a
// full disk during placement loses no verified chunk; and the bytes written for a large file are
// about its size (counted by the kernel's per-process write accounting, or, where the file system's
// own blocks would drown the difference, by the chunks the run staged).
#include "core/install/assembly.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/install/apply_step.hpp"
#include "core/install/chunk_fetch.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/plan.hpp"
#include "core/platform/file.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace quarvel::install {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Source;

constexpr std::uint64_t kChunk = 16 * 1024;
// Every wait on the other side of a test is bounded by this (never a timed assertion).
constexpr auto kPatience = std::chrono::seconds(30);

// Bytes this process has caused to be written to storage so far (page-cache pages dirtied).
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:")
      return value;
  }
  return 0;
}

TEST(AssemblyTest, PlacesFillInAnyOrderAndEachIsWrittenByOneSideOnly) {
  testing::TempFolder temp;
  auto part = platform::File::open(temp / "a.part", {.access = platform::Access::read_write,
                                                     .create = platform::Create::if_missing});
  ASSERT_TRUE(part);
  Assembly assembly;
  const auto digit = [](char c) { return records::HexDigest::from_text(std::string(64, c)); };
  const records::HexDigest h0 = digit('0'), h1 = digit('1'), h2 = digit('2'), h3 = digit('3');
  assembly_open(
      assembly, *part,
      {{h0, 0, 0, 4, false}, {h1, 1, 4, 4, false}, {h2, 2, 8, 4, false}, {h3, 3, 12, 4, true}});

  auto place = [&](const records::HexDigest& hash, std::string_view bytes) {
    auto placed = assembly_place(assembly, hash, bytes);
    EXPECT_TRUE(placed) << placed.error().full_text();
    return placed && *placed;
  };
  // The last place first, then the first: arrival order does not matter.
  EXPECT_TRUE(place(h2, "cccc"));
  EXPECT_TRUE(place(h0, "aaaa"));
  EXPECT_TRUE(assembly_claim(assembly, 1));
  struct Case {
    const char* what;
    records::HexDigest hash;
    std::string bytes;
  };
  for (const Case& c :
       {Case{"placed already", h2, "xxxx"}, Case{"claimed by the apply step", h1, "bbbb"},
        Case{"intact in the file before", h3, "dddd"}, Case{"wrong length", h0, "aaaaa"},
        Case{"not of this file", digit('9'), "eeee"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(place(c.hash, c.bytes));
  }
  EXPECT_TRUE(assembly_is_placed(assembly, 0));
  EXPECT_FALSE(assembly_is_placed(assembly, 1));
  EXPECT_TRUE(assembly_is_placed(assembly, 3));
  EXPECT_FALSE(assembly_is_placed(assembly, 7)) << "no such place";
  EXPECT_FALSE(assembly_claim(assembly, 2)) << "a placed chunk is read, not written again";
  EXPECT_TRUE(assembly_claim(assembly, 7)) << "a chunk without a place is the apply step's";

  std::string bytes(12, '\0');
  ASSERT_TRUE(part->read_exact_at(0, bytes));
  EXPECT_EQ(bytes, std::string("aaaa") + std::string(4, '\0') + "cccc");
  assembly_close(assembly);
  EXPECT_FALSE(place(h1, "bbbb")) << "closed";
}

// A placement that the disk refuses is the download's error and leaves its place free, so the
// chunk is never taken as placed (the apply step would hash what the failed write left there).
TEST(AssemblyTest, AWriteTheDiskRefusesIsAnErrorAndFreesThePlace) {
  testing::SmallFileSystem disk(256 * 1024);
  if (!disk.available())
    GTEST_SKIP() << "no right to mount a small file system here";
  auto part = platform::File::open(
      disk.path() / "a.part",
      {.access = platform::Access::read_write, .create = platform::Create::if_missing});
  ASSERT_TRUE(part);
  Assembly assembly;
  const auto hash = records::HexDigest::from_text(std::string(64, 'a'));
  const std::string bytes(512 * 1024, 'x');  // more than the file system holds
  assembly_open(assembly, *part, {{hash, 0, 0, bytes.size(), false}});
  auto placed = assembly_place(assembly, hash, bytes);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind(), ErrorKind::disk_full) << placed.error().full_text();
  EXPECT_FALSE(assembly_is_placed(assembly, 0));
  EXPECT_TRUE(assembly_claim(assembly, 0)) << "the apply step gets the chunk itself";
  assembly_close(assembly);
}

// After a kill a ".part" holds placed chunks with holes between them: the plan counts every whole
// chunk within its length, and the recheck puts the ones that do not verify back on the list.
TEST(AssemblyTest, ThePlanFetchesAgainOnlyTheChunksOfAPartThatDoNotVerify) {
  testing::TempFolder temp;
  const std::string content = testing::noise_bytes(5 * kChunk, 40);
  testing::write_release(temp / "v1", {{"big.pck", content}});
  const auto v1 = testing::pack(temp / "v1", temp / "content", "1.0.0", kChunk);
  const auto& manifest = v1.result.manifest;
  const auto& chunks = manifest.files[0].chunks;
  const auto dir = temp / "install";
  const auto part = *staged_file_path(dir, manifest.files[0]);
  std::filesystem::create_directories(part.parent_path());
  // Chunks 0 and 3 placed; 1 a hole; 2 torn; 4 beyond the end.
  std::string bytes = content.substr(0, 4 * kChunk);
  std::fill_n(bytes.begin() + kChunk, kChunk, '\0');
  bytes[2 * kChunk + 7] = static_cast<char>(bytes[2 * kChunk + 7] ^ 1);
  testing::write_text(part, bytes);

  InstallPlan plan = plan_install(dir, manifest);
  recheck_part_chunks(dir, manifest, kChunk, plan);
  std::vector<records::HexDigest> listed;
  std::uint64_t stored = 0;
  for (const auto& chunk : plan.chunks_to_download) {
    listed.push_back(chunk.h);
    stored += chunk.z;
  }
  // In the order the file uses them: the holes where the file needs them, not after the rest.
  const std::vector<records::HexDigest> expected{chunks[1].h, chunks[2].h, chunks[4].h};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(plan.bytes, stored);
}

// The chunks staged in an install folder while this watches it, by name, each time one is staged:
// exact, where the bytes this process dirtied also count the file system's own blocks, which vary
// with what else runs on the disk (beside a loaded suite by more than a small file's size). The
// run removes the staging folder at its end, which ends the watch; a chunks folder made anew while
// it is watched would hide what was staged in it, and fails.
class StagingWatch {
 public:
  explicit StagingWatch(const std::filesystem::path& install_dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const bool made = static_cast<bool>(create_real_folders(install_dir, ".pmh/staging/chunks"));
    watching_ = made && fd_ >= 0 &&
                ::inotify_add_watch(fd_, staged_chunks_dir(install_dir).c_str(),
                                    IN_MOVED_TO | IN_CLOSE_WRITE) >= 0 &&
                ::inotify_add_watch(fd_, staging_dir(install_dir).c_str(), IN_CREATE) >= 0;
  }
  ~StagingWatch() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  StagingWatch(const StagingWatch&) = delete;
  StagingWatch& operator=(const StagingWatch&) = delete;

  // The raw bytes of the chunks of manifest staged so far.
  ::testing::AssertionResult staged_bytes(const records::Manifest& manifest, std::uint64_t& bytes) {
    if (!watching_)
      return ::testing::AssertionFailure() << "the staging folder could not be watched";
    std::map<std::string, std::uint64_t> size_of;
    for (const auto& file : manifest.files) {
      for (const auto& chunk : file.chunks)
        size_of.emplace(chunk.h.hex(), chunk.s);
    }
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        if ((event->mask & IN_Q_OVERFLOW) != 0 ||
            ((event->mask & IN_CREATE) != 0 && name == staged_chunks_folder_name))
          lost_ = true;
        if (const auto found = size_of.find(name);
            (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0 && found != size_of.end())
          staged_ += found->second;
      }
    }
    if (lost_)
      return ::testing::AssertionFailure() << "stagings were missed: the chunks folder was made "
                                              "anew or the watch overflowed";
    bytes = staged_;
    return ::testing::AssertionSuccess();
  }

 private:
  int fd_ = -1;
  bool watching_ = false;
  bool lost_ = false;
  std::uint64_t staged_ = 0;
};

class PlacementTest : public ::testing::Test {
 protected:
  testing::TempFolder temp_;
  std::filesystem::path root_ = temp_ / "content";
  std::filesystem::path dir_ = temp_ / "install";
  testing::EngineRuntime runtime_;
  net::HttpClient client_ = testing::test_client();

  // The apply step's inputs for file 0 of manifest alone, installing into dir: every chunk on the
  // download list and no source that answers, so the test hands every chunk over itself.
  InstallRun apply_alone(const records::Manifest& manifest, const std::filesystem::path& dir,
                         const EngineLimits& limits) {
    InstallRun in;
    in.context = testing::make_context(dir, {Source::refusing_base()}, client_);
    in.manifest = records::share_manifest(manifest);
    in.plan.files_to_write = {0};
    in.board = std::make_shared<ChunkBoard>(limits, ChunkSet(in.manifest->files[0].chunks));
    in.executor = runtime_.executor();
    in.env = runtime_.env(limits);
    return in;
  }
};

// The apply step alone, with this test as the downloads: every chunk of the file is handed over
// from the last to the first, all but one placed (that one staged, as a refused download with no
// place would), and nothing can be downloaded (the only source refuses).
TEST_F(PlacementTest, ChunksArrivingLastFirstArePlacedOnceAndTheFileVerifies) {
  const std::string content = testing::noise_bytes(40 * kChunk + 100, 11);
  testing::write_release(temp_ / "v1", {{"big.pck", content}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto& file = v1.result.manifest.files[0];
  ASSERT_EQ(file.chunks.size(), 41u);

  auto limits = testing::test_limits();
  limits.board_memory_cap = 0;
  const InstallRun in = apply_alone(v1.result.manifest, dir_, limits);
  const ChunkBoardPtr& board = in.board;
  ASSERT_TRUE(create_real_folders(dir_, ".pmh/staging/chunks"));

  const std::uint64_t before = written_bytes();
  Result<ApplyResult> result = fail(ErrorKind::io, "not run");
  std::thread apply([&] { result = apply_staged(in); });
  const std::size_t staged_one = 20;
  bool all_handed = true;
  std::uint64_t offset = content.size();
  for (std::size_t k = file.chunks.size(); k-- > 0;) {
    const auto& chunk = file.chunks[k];
    offset -= chunk.s;
    const std::string bytes = content.substr(offset, chunk.s);
    bool placed = false;
    // The file opens once the step has started; until then there is no place. Once a chunk
    // found none, the rest are staged without waiting.
    for (const auto end = Clock::now() + kPatience;
         k != staged_one && all_handed && !placed && Clock::now() < end;) {
      auto handed = assembly_place(board->assembly(), chunk.h, bytes);
      placed = handed && *handed;
      if (!placed)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    all_handed = all_handed && (placed || k == staged_one);
    if (!placed)
      testing::write_text(*chunk_stage_path(dir_, chunk.h), bytes);
    board_mark_ready(*board, chunk.h);
  }
  board_finish(*board, false);
  apply.join();
  const std::uint64_t written = written_bytes() - before;

  ASSERT_TRUE(all_handed) << "every chunk but the staged one found its place";
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(testing::read_text(dir_ / "big.pck"), content);
  EXPECT_EQ(in.counters.apply_bytes->load(), content.size());
  EXPECT_EQ(board->held_bytes(), 0u);
  // The file once, the one staged chunk once more, and the file system's own blocks (folders,
  // inodes, the records) that the run dirties too. Each flush cleans those and the steps after it
  // dirty them again, and other processes' flushes clean them as well: 60-130 KiB beside eight
  // loaded copies of this test, far below half the file. Staged and read back, or written again
  // where a download placed it, every chunk would count twice.
  EXPECT_LE(written, content.size() + kChunk + content.size() / 2) << "written " << written;
}

// The apply step alone again, the test as the downloads, in a table of arrival orders: the file
// is byte-exact whatever the order, and a placed chunk is read back from the file only when the
// file's digest was not at it yet when it was placed (each byte is hashed once, in order: the
// file's hash check would fail otherwise). Each order is forced: the test hands a chunk over only
// after the apply step has passed the chunks a step names.
TEST_F(PlacementTest, OnlyChunksPlacedOutOfOrderAreReadBack) {
  constexpr std::size_t kChunks = 8;
  const std::string content = testing::noise_bytes(kChunks * kChunk, 12);
  testing::write_release(temp_ / "v1", {{"big.pck", content}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto& file = v1.result.manifest.files[0];
  ASSERT_EQ(file.chunks.size(), kChunks);

  enum class Hand { place, stage };
  struct Step {
    std::size_t chunk;
    Hand hand = Hand::place;
    std::size_t after = 0;  // handed over once the apply step has passed this many chunks
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::uint64_t read_back;
  };
  const Case cases[] = {
      {"in order", {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}, 0},
      {"last first", {{7}, {6}, {5}, {4}, {3}, {2}, {1}, {0}}, 7},
      {"each pair swapped, a pair once the one before is passed",
       {{1},
        {0},
        {3, Hand::place, 2},
        {2, Hand::place, 2},
        {5, Hand::place, 4},
        {4, Hand::place, 4},
        {7, Hand::place, 6},
        {6, Hand::place, 6}},
       4},
      {"the first half written by the apply step itself, then the rest in order",
       {{0, Hand::stage},
        {1, Hand::stage},
        {2, Hand::stage},
        {3, Hand::stage},
        {4, Hand::place, 4},
        {5},
        {6},
        {7}},
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = temp_ / fmt::format("install{}", n++);
    auto limits = testing::test_limits();
    limits.board_memory_cap = 0;
    const InstallRun in = apply_alone(v1.result.manifest, dir, limits);
    const ChunkBoardPtr& board = in.board;
    ASSERT_TRUE(create_real_folders(dir, ".pmh/staging/chunks"));

    Result<ApplyResult> result = fail(ErrorKind::io, "not run");
    std::thread apply([&] { result = apply_staged(in); });
    bool all_handed = true;
    for (const Step& step : c.steps) {
      const auto& chunk = file.chunks[step.chunk];
      const std::string bytes = content.substr(step.chunk * kChunk, chunk.s);
      for (const auto end = Clock::now() + kPatience;
           in.counters.apply_bytes->load() < step.after * kChunk && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      bool handed = in.counters.apply_bytes->load() >= step.after * kChunk;
      if (step.hand == Hand::stage) {
        testing::write_text(*chunk_stage_path(dir, chunk.h), bytes);
      } else {
        // The file opens once the step has started; until then there is no place.
        handed = false;
        for (const auto end = Clock::now() + kPatience; !handed && Clock::now() < end;) {
          auto placed = assembly_place(board->assembly(), chunk.h, bytes);
          handed = placed && *placed;
          if (!handed)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      all_handed = all_handed && handed;
      board_mark_ready(*board, chunk.h);
    }
    board_finish(*board, false);
    apply.join();

    ASSERT_TRUE(all_handed) << "every chunk handed over in its turn";
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(testing::read_text(dir / "big.pck"), content);
    EXPECT_EQ(result->chunks_read_back, c.read_back);
  }
}

// A fresh install through the real downloads with a board that holds one chunk: a table of
// releases, each installed byte for byte, and the bytes written (the files once, the staged chunks
// once more) stay near the release's size where its chunks are used once (written twice they
// would be about double). No chunk is answered
// before the apply step has opened the first file that uses it (its ".part" is there), and each
// source keeps one request open: a chunk that arrives before its file is open is rightly staged,
// and on a loaded machine the downloads could otherwise all come first.
TEST_F(PlacementTest, AReleaseWithRefusedChunksIsWrittenAboutOnce) {
  const std::string x = testing::noise_bytes(kChunk, 20);
  auto distinct = [](std::size_t chunks, std::uint32_t seed) {
    return testing::noise_bytes(chunks * kChunk, seed);
  };
  struct Case {
    const char* what;
    testing::ReleaseFiles files;
    double most;  // written bytes over the release's bytes, at most
  };
  const Case cases[] = {
      {"one file of distinct chunks", {{"big.pck", distinct(24, 1) + "tail"}}, 1.25},
      {"a chunk twice in one file",
       {{"big.pck", distinct(10, 2) + x + distinct(10, 3) + x + distinct(2, 4)}},
       1.4},
      {"a chunk in two files",
       {{"a.pck", distinct(10, 5) + x + distinct(2, 6)}, {"b.pck", x + distinct(10, 7)}},
       1.4},
  };
  auto timings = testing::test_timings(60000);
  timings.answer_deadline = std::chrono::seconds(40);
  const net::HttpClient patient = testing::test_client(timings);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto release = temp_ / fmt::format("release{}", n);
    const auto dir = temp_ / fmt::format("install{}", n);
    ++n;
    testing::write_release(release, c.files);
    const auto packed = testing::pack(release, root_, fmt::format("1.0.{}", n), kChunk);
    std::uint64_t size = 0;
    for (const auto& [path, bytes] : c.files)
      size += bytes.size();
    std::map<std::string, std::string> part_of;  // chunk hash: the first file using it, open
    for (const auto& file : packed.result.manifest.files) {
      for (const auto& chunk : file.chunks)
        part_of.emplace(chunk.h.hex(), staged_file_path(dir, file)->string());
    }
    auto script = testing::content_script(root_, testing::Fault::none);
    for (auto& [path, route] : script["routes"].items()) {
      if (const auto found = part_of.find(testing::chunk_hash_of(path)); found != part_of.end()) {
        route["hold_until_path"] = found->second;
        route["hold_ms"] = 20000;  // under the answer deadline below
      }
    }
    Source a(root_), b(root_);
    a.service().set_script(script);
    b.service().set_script(script);
    auto limits = testing::test_limits();
    limits.board_memory_cap = kChunk;
    limits.source_initial_limit = 1;
    limits.monitor_interval = std::chrono::hours(1);  // the limits stay at their start

    StagingWatch staging(dir);
    auto stats = testing::run_install_now(runtime_,
                                          testing::make_context(dir, {a.base(), b.base()}, patient),
                                          packed.result.manifest, {}, limits);
    ASSERT_TRUE(stats) << stats.error().full_text();
    EXPECT_TRUE(testing::same_tree(release, dir));
    // Every file is written once; a staged chunk is written once more.
    std::uint64_t staged = 0;
    ASSERT_TRUE(staging.staged_bytes(packed.result.manifest, staged));
    EXPECT_LE(static_cast<double>(size + staged), c.most * static_cast<double>(size))
        << "staged " << staged << " for " << size << " bytes of files";
  }
}

// The disk fills while the file's chunks are placed: the run fails with "disk-full", and once
// there is room again the next run keeps every chunk that lies verified in the ".part" and
// fetches only the others.
TEST_F(PlacementTest, AFullDiskDuringPlacementLosesNoVerifiedChunk) {
  testing::SmallFileSystem disk(3 * 1024 * 1024);
  if (!disk.available())
    GTEST_SKIP() << "no right to mount a small file system here";
  const std::string content = testing::noise_bytes(48 * kChunk, 30);
  testing::write_release(temp_ / "v1", {{"big.pck", content}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto& file = v1.result.manifest.files[0];
  const auto dir = disk.path() / "stable";
  const auto part = *staged_file_path(dir, file);
  Source a(root_), b(root_);
  auto limits = testing::test_limits();
  limits.board_memory_cap = kChunk;
  limits.free_space_margin = 0;

  // Slowed so the disk can be filled while the file is far from done.
  auto control = std::make_shared<TaskControl>(256 * 1024);
  Result<TaskStats> first = fail(ErrorKind::io, "not run");
  std::thread run([&] {
    first = testing::run_install_now(
        runtime_, testing::make_context(dir, {a.base(), b.base()}, client_, control),
        v1.result.manifest, {}, limits);
  });
  // The chunks lying verified in the ".part" (none while it does not exist).
  auto verified_in_part = [&] {
    std::set<records::HexDigest> out;
    std::error_code exists;
    if (!std::filesystem::exists(part, exists))
      return out;
    const std::string bytes = testing::read_text(part);
    std::uint64_t offset = 0;
    for (const auto& chunk : file.chunks) {
      if (offset + chunk.s <= bytes.size() &&
          records::HexDigest::of(std::string_view(bytes).substr(offset, chunk.s)) == chunk.h)
        out.insert(chunk.h);
      offset += chunk.s;
    }
    return out;
  };
  // The disk fills once a few chunks are in the file (they stay verified there).
  for (const auto end = Clock::now() + kPatience;
       Clock::now() < end && verified_in_part().size() < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    // Every free byte taken (bounded: the file system is 3 MiB).
    std::ofstream filler(disk.path() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i)
      filler.flush();
  }
  run.join();
  ASSERT_FALSE(first) << "the disk filled before the file was done";
  EXPECT_EQ(first.error().kind(), ErrorKind::disk_full) << first.error().full_text();
  std::filesystem::remove(disk.path() / "filler");

  // What lies verified in the ".part" now, and the staged chunks.
  std::set<std::string> kept;
  for (const auto& hash : verified_in_part())
    kept.insert(hash.hex());
  EXPECT_FALSE(kept.empty()) << "chunks lay verified in the part";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(staged_chunks_dir(dir), ec)) {
    const std::string name = e.path().filename().string();
    if (is_hash_file_name(name) && text::sha256_hex(testing::read_text(e.path())) == name)
      kept.insert(name);
  }
  const std::size_t before_a = a.chunk_requests().size();
  const std::size_t before_b = b.chunk_requests().size();
  auto second =
      testing::run_install_now(runtime_, testing::make_context(dir, {a.base(), b.base()}, client_),
                               v1.result.manifest, {}, limits);
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(testing::read_text(dir / "big.pck"), content);
  std::set<std::string> fetched;
  for (auto [source, before] : {std::pair{&a, before_a}, std::pair{&b, before_b}}) {
    const auto requested = source->chunk_requests();
    fetched.insert(requested.begin() + static_cast<std::ptrdiff_t>(before), requested.end());
  }
  for (const auto& hash : kept)
    EXPECT_FALSE(fetched.contains(hash)) << "verified chunk " << hash << " fetched again";
  EXPECT_EQ(fetched.size() + kept.size(), file.chunks.size()) << "every other chunk fetched";
}

// One file of many chunks, with a board and a budget scaled like the product's for one large
// file (the board holds four chunks; the budget is that plus two downloads' room): the first
// chunk is held by the service, so the apply step waits on it and takes nothing from the board,
// the next four come at once, and every later one is held too. Chunks of the file being assembled
// go to their place, not onto the board, so their room comes back and two later downloads hold
// room and requests beside the first (three at once); offered to the board first, the four would
// fill it and leave room for one. Then everything is let go: the file is installed, each chunk
// asked for once, written about once.
TEST_F(PlacementTest, ChunksOfTheFileBeingAssembledLeaveTheBudgetToMoreDownloads) {
  constexpr std::size_t kChunks = 14;
  constexpr std::size_t kAtOnce = 4;  // the first chunk is held; these four come at once
  const std::string content = testing::noise_bytes(kChunks * kChunk, 31);
  testing::write_release(temp_ / "v1", {{"big.pck", content}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const auto& chunks = v1.result.manifest.files.at(0).chunks;
  ASSERT_EQ(chunks.size(), kChunks);
  auto limits = testing::test_limits();
  limits.monitor_interval = std::chrono::hours(1);  // the source's limit stays at its start, 6
  limits.inline_decode_bytes = 1024;  // these chunks are large ones here, decoded on the pool
  std::uint64_t room = 0;             // the most one download reserves
  for (const auto& c : chunks)
    room = std::max(room, chunk_room(c, limits).bytes);

  const auto first_go = temp_ / "first.go";
  const auto rest_go = temp_ / "rest.go";
  auto script = testing::content_script(root_, testing::Fault::none);
  for (std::size_t k = 0; k < kChunks; ++k) {
    const std::string h = chunks[k].h.hex();
    const std::string path =
        fmt::format("{}/chunks/{}/{}.zst", testing::content_prefix, h.substr(0, 2), h);
    ASSERT_TRUE(script["routes"].contains(path)) << path;
    if (k == 0 || k > kAtOnce)
      script["routes"][path]["hold_until_path"] = (k == 0 ? first_go : rest_go).string();
  }
  Source source(root_);
  source.service().set_script(script);

  limits.board_memory_cap = 4 * kChunk;
  limits.memory_budget = limits.board_memory_cap + 2 * room + limits.apply_write_buffer;
  // Held answers wait for the test, not for a deadline.
  auto timings = testing::test_timings(10 * 60 * 1000);
  timings.answer_deadline = 4 * kPatience;
  const net::HttpClient client = testing::test_client(timings);
  auto context = testing::make_context(dir_, {source.base()}, client);

  StagingWatch staging(dir_);
  Result<TaskStats> stats = fail(ErrorKind::io, "not run");
  std::thread run(
      [&] { stats = testing::run_install_now(runtime_, context, v1.result.manifest, {}, limits); });
  // The later chunks whose requests the service holds open (logged on arrival).
  auto held_later = [&] {
    std::set<std::string> later;
    for (const auto& r : source.service().requests()) {
      const std::string hash = testing::chunk_hash_of(r.path);
      for (std::size_t k = kAtOnce + 1; k < kChunks; ++k) {
        if (!hash.empty() && chunks[k].h.is_text(hash))
          later.insert(hash);
      }
    }
    return later.size();
  };
  for (const auto end = Clock::now() + kPatience; held_later() < 2 && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t seen = held_later();
  testing::write_text(first_go, "go");
  testing::write_text(rest_go, "go");
  run.join();

  EXPECT_GE(seen, 2u) << "later chunks held open at once beside the first";
  ASSERT_TRUE(stats) << stats.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp_ / "v1", dir_));
  std::map<std::string, int> asked;
  for (const auto& r : source.service().requests()) {
    if (const std::string hash = testing::chunk_hash_of(r.path); !hash.empty())
      ++asked[hash];
  }
  EXPECT_EQ(asked.size(), kChunks);
  for (const auto& [hash, times] : asked)
    EXPECT_EQ(times, 1) << hash;
  // The file once, plus the few chunks whose place the apply step claimed while they were
  // decoded: those are staged by design, and how many depends on the machine's pace (all staged,
  // the file would be written twice).
  std::uint64_t staged = 0;
  ASSERT_TRUE(staging.staged_bytes(v1.result.manifest, staged));
  EXPECT_LE(staged, 3 * kChunk) << "staged " << staged;
}

// A resumed run asks the content source once for each chunk it lacks, wherever the plan found it
// lacking (a hole in a ".part" left by a kill, a torn chunk there, a chunk of a file in place
// without its record that fails its hash, a chunk nothing holds), and never for a chunk that lies
// verified on disk: the downloads fetch them all, and the apply step waits for them instead of
// fetching any itself.
TEST_F(PlacementTest, EveryMissingChunkIsAskedForOnceWhereverThePlanFoundItMissing) {
  constexpr std::size_t kChunks = 4;
  const std::string a = testing::noise_bytes(kChunks * kChunk, 61);
  const std::string b = testing::noise_bytes(kChunks * kChunk, 62);
  testing::write_release(temp_ / "v1", {{"a.pck", a}, {"b.pck", b}});
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", kChunk);
  const records::Manifest& manifest = v1.result.manifest;
  const records::FileEntry& file_a = manifest.files.at(0);
  const records::FileEntry& file_b = manifest.files.at(1);
  ASSERT_EQ(file_a.path, "a.pck");
  ASSERT_EQ(file_a.chunks.size(), kChunks);

  // What lies on disk before the run: the kept chunks of a.pck's ".part" (the rest zeroed, torn
  // or cut off), and b.pck in place with its final size and no record, some chunks damaged.
  struct Case {
    const char* name;
    std::vector<char> part_kept;    // per chunk of a.pck: 1 kept, 0 zeroed; the ".part" ends there
    bool part_torn_first;           // the first kept chunk has one byte changed
    std::vector<char> placed_kept;  // per chunk of b.pck in place: 1 intact, 0 damaged; empty: none
  };
  const std::vector<Case> cases = {
      {"a part holding only its last chunk", {0, 0, 0, 1}, false, {}},
      {"a part with a hole between kept chunks", {1, 0, 1, 1}, false, {}},
      {"a part cut after two chunks, the first torn", {1, 1}, true, {}},
      {"a file in place failing two chunks, no part", {}, false, {1, 0, 1, 0}},
      {"both at once", {0, 1, 0, 1}, false, {0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::set<std::string> kept;
    if (!c.part_kept.empty()) {
      std::string bytes = a.substr(0, c.part_kept.size() * kChunk);
      for (std::size_t k = 0; k < c.part_kept.size(); ++k) {
        if (c.part_kept[k] == 0)
          std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(k * kChunk), kChunk, '\0');
      }
      bool torn = c.part_torn_first;
      for (std::size_t k = 0; k < c.part_kept.size(); ++k) {
        if (c.part_kept[k] == 0)
          continue;
        if (torn) {
          bytes[k * kChunk + 5] = static_cast<char>(bytes[k * kChunk + 5] ^ 1);
          torn = false;
          continue;
        }
        kept.insert(file_a.chunks[k].h.hex());
      }
      const auto part = *staged_file_path(dir_, file_a);
      std::filesystem::create_directories(part.parent_path());
      testing::write_text(part, bytes);
    }
    if (!c.placed_kept.empty()) {
      std::string bytes = b;
      for (std::size_t k = 0; k < c.placed_kept.size(); ++k) {
        if (c.placed_kept[k] == 0)
          bytes[k * kChunk + 9] = static_cast<char>(bytes[k * kChunk + 9] ^ 1);
        else
          kept.insert(file_b.chunks[k].h.hex());
      }
      std::filesystem::create_directories(dir_);
      testing::write_text(dir_ / file_b.path, bytes);
    }

    Source source(root_);
    auto context = testing::make_context(dir_, {source.base()}, client_);
    auto stats = testing::run_install_now(runtime_, context, manifest);
    ASSERT_TRUE(stats) << stats.error().full_text();
    EXPECT_TRUE(testing::same_tree(temp_ / "v1", dir_));

    std::map<std::string, int> asked;
    for (const auto& hash : source.chunk_requests())
      ++asked[hash];
    for (const auto* file : {&file_a, &file_b}) {
      for (std::size_t k = 0; k < file->chunks.size(); ++k) {
        const std::string hash = file->chunks[k].h.hex();
        const int expected = kept.contains(hash) ? 0 : 1;
        EXPECT_EQ(asked[hash], expected) << file->path << " chunk " << k;
      }
    }
    std::uint64_t missing = 0;
    for (const auto* file : {&file_a, &file_b}) {
      for (const auto& chunk : file->chunks)
        missing += kept.contains(chunk.h.hex()) ? 0 : 1;
    }
    EXPECT_EQ(stats->chunks_downloaded, missing) << "the plan's list holds every missing chunk";
  }
}

}  // namespace
}  // namespace quarvel::install
