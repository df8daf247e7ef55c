// Power cuts: a real install and a real update of a small release run in a child process on a file
// system of the test's own (power_cut_fs, under FUSE) that passes everything through to a folder
// and keeps the image a power cut would leave on the strict model: a file's bytes only as of its
// last flush, a folder's entries only as of its last flush, everything at a flush of the whole
// file system (carried there by syncfs_carrier.cpp). The run is cut right after a chosen event (a
// journal flush, a group's flush, a move into place, a folder flush, a removal, each step of the
// finish, or not at all: after the task has ended), the tree is replaced by the durable image, and
// then: every index record whose size and time match a file on disk has that file's content;
// installed.json names the target only when the whole target is in place and nothing else is; the
// next run ends byte-identical with no stray file of the old release and fetches no chunk that lay
// verified in the image; a no-op run after it fetches nothing and changes nothing.
//
// Needs FUSE (/dev/fuse and the right to mount): where it cannot be mounted, the test says so on
// standard error and skips.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/plan.hpp"
#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/child_runs.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace quarvel::install {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::ChildSettings;
using testing::Source;

constexpr std::uint64_t kChunk = 16 * 1024;
// Durable groups of a few files each, so a run makes several group flushes and journal flushes.
constexpr std::uint64_t kGroupBytes = 48 * 1024;
// Every wait of the test is bounded by this (it only ends a broken test, it times nothing).
constexpr auto kPatience = 120s;

// 24 files in three folders, two of several chunks; version 2 changes every third, drops every
// fifth (among them the only file of one folder) and adds two.
testing::ReleaseFiles release(int version) {
  testing::ReleaseFiles files;
  for (int i = 0; i < 24; ++i) {
    if (version == 2 && i % 5 == 1)
      continue;
    const std::uint32_t seed = (version == 2 && i % 3 == 0) ? 700 + i : 100 + i;
    const std::string folder = i == 21 ? "solo" : fmt::format("data{}", i % 3);
    files[fmt::format("{}/f{:02}.pck", folder, i)] =
        testing::noise_bytes(3000 + (i * 977) % 9000, seed);
  }
  files["quarvel.x86_64"] = testing::noise_bytes(5 * kChunk + 300, version == 2 ? 12 : 11);
  files["data0/big.pck"] = testing::noise_bytes(4 * kChunk, 13);
  if (version == 2) {
    files["levels/new.pck"] = testing::noise_bytes(7000, 14);
    files["levels/deep/new2.pck"] = testing::noise_bytes(2 * kChunk + 5, 15);
  }
  return files;
}

// Every file of a tree (".pmh" included, "staging" not) with its bytes and last-write time.
std::map<std::string, std::pair<std::string, std::uint64_t>> tree_state(
    const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (relative == ".pmh/staging") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      out[relative] = {testing::read_text(it->path()),
                       platform::last_write_time_ns(it->path()).value_or(0)};
    }
  }
  return out;
}

// The labels power_cut_fs gave the events of a run, counted.
std::map<std::string, int> count_events(const std::filesystem::path& events) {
  std::map<std::string, int> out;
  std::ifstream in(events);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos)
      ++out[line.substr(0, tab)];
  }
  return out;
}

// One mount of power_cut_fs over a backing folder; unmounted (and its server ended) when it goes.
class PowerCutMount {
 public:
  // None (with the reason) when the server could not mount.
  // The backing folder starts as a copy of start_from (empty without it), which counts as durable.
  static std::optional<PowerCutMount> start(const std::filesystem::path& work, int n,
                                            const std::optional<std::filesystem::path>& start_from,
                                            std::optional<std::pair<std::string, int>> cut,
                                            std::string& why) {
    PowerCutMount m;
    m.backing_ = work / fmt::format("backing{}", n);
    m.mount_ = work / fmt::format("mount{}", n);
    m.image_ = work / fmt::format("image{}", n);
    m.events_ = work / fmt::format("events{}.txt", n);
    m.marker_ = work / fmt::format("cut{}", n);
    const auto ready = work / fmt::format("ready{}", n);
    std::filesystem::create_directories(m.backing_);
    if (start_from)
      testing::copy_tree(*start_from, m.backing_);
    std::filesystem::create_directories(m.mount_);
    std::vector<std::string> argv{QUARVEL_POWER_CUT_FS, m.backing_.string(), m.mount_.string(),
                                  m.image_.string(),    m.events_.string(),  ready.string()};
    if (cut) {
      argv.insert(argv.end(), {cut->first, std::to_string(cut->second), m.marker_.string()});
    }
    m.server_log_ = work / "server.log";
    m.server_ = testing::Child::start(argv, {}, m.server_log_);
    if (!m.server_) {
      why = "power_cut_fs could not be started";
      return std::nullopt;
    }
    for (const auto end = Clock::now() + kPatience; !std::filesystem::exists(ready);) {
      if (auto status = m.server_->wait_for(10ms)) {
        why = fmt::format("power_cut_fs ended with {} before mounting: {}", *status,
                          testing::read_text(m.server_log_));
        m.server_.reset();
        return std::nullopt;
      }
      if (Clock::now() > end) {
        why = "power_cut_fs did not mount in time";
        return std::nullopt;
      }
    }
    m.mounted_ = true;
    return m;
  }

  PowerCutMount() = default;
  PowerCutMount(PowerCutMount&& o) noexcept
      : backing_(o.backing_),
        mount_(o.mount_),
        image_(o.image_),
        events_(o.events_),
        marker_(o.marker_),
        server_log_(o.server_log_),
        server_(std::move(o.server_)),
        why_(std::move(o.why_)),
        mounted_(std::exchange(o.mounted_, false)) {}
  ~PowerCutMount() { (void)finish(); }

  const std::filesystem::path& backing() const { return backing_; }
  const std::filesystem::path& folder() const { return mount_; }
  const std::filesystem::path& events() const { return events_; }
  bool cut() const { return std::filesystem::exists(marker_); }

  // Unmounts, waits for the server to write the durable image, and returns its folder; none, with
  // the reason in why(), when the server did not write it.
  std::optional<std::filesystem::path> finish() {
    if (!mounted_)
      return std::nullopt;
    mounted_ = false;
    // The child has ended, so nothing should hold the mount for long; one still busy at the end
    // is let go lazily, and the server ends once the last use is gone.
    bool unmounted = false;
    int busy = 0;
    for (const auto end = Clock::now() + 10s; !unmounted && Clock::now() < end;) {
      unmounted = ::umount2(mount_.c_str(), 0) == 0 || errno == EINVAL;
      if (!unmounted) {
        busy = errno;
        std::this_thread::sleep_for(20ms);
      }
    }
    if (!unmounted)
      ::umount2(mount_.c_str(), MNT_DETACH);
    if (!server_) {
      why_ = "no server";
      return std::nullopt;
    }
    const auto status = server_->wait_for(kPatience);
    server_.reset();
    if (!status || *status != 0) {
      why_ = fmt::format("power_cut_fs {}{}; its log:\n{}",
                         status ? fmt::format("ended with {}", *status) : "did not end in time",
                         unmounted ? "" : fmt::format(" (unmounted lazily, errno {})", busy),
                         testing::read_text(server_log_));
      return std::nullopt;
    }
    return image_;
  }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path backing_, mount_, image_, events_, marker_, server_log_;
  std::optional<testing::Child> server_;
  std::string why_;
  bool mounted_ = false;
};

// Where a run is cut: after the n-th event of a label (power_cut_fs's labels), n chosen from a
// run that was not cut: the first, the middle one, the last, or each one.
enum class Which { first, middle, last, each };
struct Point {
  const char* label;
  Which which;
};
const Point kPoints[] = {
    {"journal", Which::first},         {"journal", Which::last},   {"syncfs", Which::first},
    {"syncfs", Which::middle},         {"syncfs", Which::last},    {"move", Which::first},
    {"move", Which::middle},           {"move", Which::last},      {"folder", Which::first},
    {"folder", Which::middle},         {"folder", Which::last},    {"removal", Which::first},
    {"removal", Which::last},          {"meta-file", Which::each}, {"commit", Which::each},
    {"staging-removal", Which::first},
};

std::vector<std::pair<std::string, int>> cuts_from(const std::map<std::string, int>& counted) {
  std::set<std::pair<std::string, int>> out;
  for (const Point& p : kPoints) {
    const auto found = counted.find(p.label);
    const int n = found == counted.end() ? 0 : found->second;
    if (n == 0)
      continue;
    switch (p.which) {
      case Which::first:
        out.emplace(p.label, 1);
        break;
      case Which::middle:
        out.emplace(p.label, (n + 1) / 2);
        break;
      case Which::last:
        out.emplace(p.label, n);
        break;
      case Which::each:
        for (int k = 1; k <= n; ++k)
          out.emplace(p.label, k);
        break;
    }
  }
  return {out.begin(), out.end()};
}

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/dev/fuse")) {
      std::fprintf(stderr, "\n*** POWER-CUT TEST SKIPPED: no /dev/fuse on this machine ***\n\n");
      GTEST_SKIP() << "no /dev/fuse: the power-cut file system cannot be mounted";
    }
    // One mount first, to tell a machine that cannot mount from a broken test.
    std::string why;
    auto probe = PowerCutMount::start(temp_.path(), mounts_++, std::nullopt, std::nullopt, why);
    if (!probe) {
      std::fprintf(stderr, "\n*** POWER-CUT TEST SKIPPED: %s ***\n\n", why.c_str());
      GTEST_SKIP() << "FUSE cannot be mounted here: " << why;
    }
    ASSERT_TRUE(probe->finish()) << "the probe's image";
  }

  testing::TempFolder temp_;
  std::filesystem::path log_ = temp_ / "child.log";
  int mounts_ = 0;
};

// Every index record of an install folder whose size and last-write time match the file at its
// path: the file has the recorded content. Returns (records, vouched) or a failure.
::testing::AssertionResult records_hold(const std::filesystem::path& dir, std::size_t& records,
                                        std::size_t& vouched) {
  const LocalIndex index = load_index(dir);
  records = 0;
  vouched = 0;
  for (const auto& [path, entry] : index) {
    ++records;
    const auto file = dir / std::string(path);
    const auto times = platform::file_times(file);
    if (!times || !times->regular || times->size != entry.size || times->mtime_ns != entry.mtime)
      continue;
    ++vouched;
    if (text::sha256_hex(testing::read_text(file)) != entry.sha256) {
      return ::testing::AssertionFailure()
             << "the index vouches for " << std::string(path) << " with other content";
    }
  }
  return ::testing::AssertionSuccess();
}

// Every record of the journal names a file that is in place with the recorded size, time and
// content: a group's records are written only once its files and their moves are durable.
::testing::AssertionResult journal_in_place(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(index_journal_path(dir), ec))
    return ::testing::AssertionSuccess();
  const LocalIndex journal =
      records::combine_local_index("", testing::read_text(index_journal_path(dir)));
  for (const auto& [path, entry] : journal) {
    const auto file = dir / std::string(path);
    const auto times = platform::file_times(file);
    if (!times || !times->regular || times->size != entry.size || times->mtime_ns != entry.mtime ||
        text::sha256_hex(testing::read_text(file)) != entry.sha256) {
      return ::testing::AssertionFailure()
             << "the journal records " << std::string(path) << " before it is durably in place";
    }
  }
  return ::testing::AssertionSuccess();
}

// A folder with no temporary file of the engine left in it.
::testing::AssertionResult no_temporaries(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(std::string(part_suffix)) || name.ends_with(".tmp") ||
        name.find(".tmp.") != std::string::npos)
      return ::testing::AssertionFailure() << "temporary file left: " << e.path();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(PowerCutTest, ACutAtAnyPointLeavesNoRecordVouchingForAWrongFileAndTheNextRunCompletes) {
  const auto root = temp_ / "content";
  testing::write_release(temp_ / "v1", release(1));
  testing::write_release(temp_ / "v2", release(2));
  const auto v1 = testing::pack(temp_ / "v1", root, "1.0.0", kChunk);
  const auto v2 = testing::pack(temp_ / "v2", root, "2.0.0", kChunk);
  testing::write_text(temp_ / "v1.json", v1.result.manifest_text);
  testing::write_text(temp_ / "v2.json", v2.result.manifest_text);
  Source source(root);
  const std::vector<std::string> sources{source.base()};
  ChildSettings grouped;
  grouped.group_bytes = kGroupBytes;

  // The update starts from a whole installation of version 1, made without a cut.
  const auto installed_v1 = temp_ / "installed-v1";
  ASSERT_EQ(testing::run_child(installed_v1, temp_ / "v1.json", sources, grouped, log_), 0)
      << testing::read_text(log_);

  struct Kind {
    const char* name;
    const testing::Packed& target;
    std::filesystem::path release;
    std::filesystem::path manifest;
    std::optional<std::filesystem::path> start;
  };
  const Kind kinds[] = {
      {"install", v1, temp_ / "v1", temp_ / "v1.json", std::nullopt},
      {"update", v2, temp_ / "v2", temp_ / "v2.json", installed_v1},
  };
  int cuts = 0;
  int vouching_images = 0;
  for (const Kind& kind : kinds) {
    const records::Manifest& target = kind.target.result.manifest;
    // The target run on a mount, cut after the n-th event of the label (none: to its end); the
    // durable image it leaves.
    auto cut_run =
        [&](std::optional<std::pair<std::string, int>> cut,
            std::map<std::string, int>* counted) -> std::optional<std::filesystem::path> {
      std::string why;
      auto mount = PowerCutMount::start(temp_.path(), mounts_++, kind.start, cut, why);
      if (!mount) {
        ADD_FAILURE() << why;
        return std::nullopt;
      }
      const int ended = testing::run_child(mount->folder(), kind.manifest, sources, grouped, log_,
                                           kPatience, [&] { return mount->cut(); });
      if (!cut && ended != 0)
        ADD_FAILURE() << "the uncut run failed (" << ended << "): " << testing::read_text(log_);
      if (counted != nullptr)
        *counted = count_events(mount->events());
      auto image = mount->finish();
      if (!image)
        ADD_FAILURE() << "no durable image: " << mount->why();
      return image;
    };

    // The image after a cut, checked, then resumed to the target, then run once more.
    auto check = [&](const std::filesystem::path& image) {
      std::size_t records = 0;
      std::size_t vouched = 0;
      EXPECT_TRUE(records_hold(image, records, vouched));
      EXPECT_TRUE(journal_in_place(image));
      vouching_images += vouched > 0 ? 1 : 0;
      const auto installed = read_installed_manifest(image);
      if (installed && installed->version == target.version) {
        EXPECT_TRUE(testing::same_tree(kind.release, image))
            << "installed.json names " << target.version << " only once all of it is in place";
      }
      const std::set<std::string> on_disk = testing::verified_on_disk(image, target, kChunk);

      const std::size_t asked_before = source.chunk_requests().size();
      const std::size_t log_before = testing::read_text(log_).size();
      ASSERT_EQ(testing::run_child(image, kind.manifest, sources, grouped, log_), 0)
          << "the next run completes\n"
          << testing::read_text(log_);
      EXPECT_TRUE(testing::same_tree(kind.release, image)) << "byte-identical, no stray file";
      ASSERT_TRUE(read_installed_manifest(image));
      EXPECT_EQ(read_installed_manifest(image)->version, target.version);
      EXPECT_TRUE(no_temporaries(image));
      EXPECT_FALSE(std::filesystem::exists(staging_dir(image))) << "staging removed";
      EXPECT_TRUE(records_hold(image, records, vouched));
      EXPECT_EQ(vouched, target.files.size()) << "every file vouched for after the next run";
      const auto asked = source.chunk_requests();
      std::map<std::string, int> times;
      for (std::size_t i = asked_before; i < asked.size(); ++i) {
        EXPECT_FALSE(on_disk.contains(asked[i]))
            << "chunk " << asked[i] << " lay verified in the image and was fetched again";
        EXPECT_EQ(++times[asked[i]], 1)
            << "chunk " << asked[i] << " fetched twice; the run's log:\n"
            << testing::read_text(log_).substr(log_before);
      }

      // A no-op run: nothing fetched, no game file touched, the records' content unchanged.
      const auto before = tree_state(image);
      const std::size_t asked_noop = source.chunk_requests().size();
      ChildSettings noop = grouped;
      noop.stats_file = temp_ / "noop-stats.txt";
      ASSERT_EQ(testing::run_child(image, kind.manifest, sources, noop, log_), 0)
          << testing::read_text(log_);
      EXPECT_EQ(testing::read_text(*noop.stats_file), "0 0 0 0 0\n") << "a no-op run's stats";
      EXPECT_EQ(source.chunk_requests().size(), asked_noop) << "the no-op run fetched nothing";
      const auto after = tree_state(image);
      ASSERT_EQ(before.size(), after.size()) << "the no-op run made or removed no file";
      for (const auto& [path, state] : before) {
        const auto found = after.find(path);
        ASSERT_NE(found, after.end()) << path;
        EXPECT_EQ(found->second.first, state.first) << "content of " << path;
        if (!path.starts_with(".pmh/")) {
          EXPECT_EQ(found->second.second, state.second) << "last-write time of " << path;
        }
      }
    };

    std::map<std::string, int> counted;
    const auto uncut = cut_run(std::nullopt, &counted);
    ASSERT_TRUE(uncut) << "the uncut run's image";
    {
      SCOPED_TRACE(fmt::format("{}: after the task has ended", kind.name));
      check(*uncut);
      ++cuts;
    }
    const auto points = cuts_from(counted);
    EXPECT_TRUE(counted["journal"] > 0 && counted["syncfs"] > 1 && counted["move"] > 0 &&
                counted["commit"] == 2)
        << "the run made the flushes and moves the cuts are placed after: " << [&] {
             std::string text;
             for (const auto& [label, n] : counted)
               text += fmt::format("{} {}, ", label, n);
             return text;
           }();
    if (kind.start) {
      EXPECT_GT(counted["removal"], 0) << "the update removed the dropped files";
    }
    for (const auto& [label, n] : points) {
      SCOPED_TRACE(fmt::format("{}: cut after {} {} of {}", kind.name, label, n, counted[label]));
      const auto image = cut_run(std::pair{label, n}, nullptr);
      ASSERT_TRUE(image) << "the cut run's image";
      check(*image);
      ++cuts;
    }
  }
  std::printf("power cuts: %d images checked and resumed, %d with records vouching for files\n",
              cuts, vouching_images);
  EXPECT_GT(cuts, 20) << "cuts made";
  EXPECT_GT(vouching_images, 0) << "some cut left records that vouch for files";
}

}  // namespace
}  // namespace quarvel::install
