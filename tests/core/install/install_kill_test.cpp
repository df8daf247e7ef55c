// Kill and resume: a child process running an install or an update is killed with SIGKILL at
// points spread over its run (downloads, assembly, inside a durable group of finished files or
// between its moves and its records, the end steps); a new run then completes, the folder equals
// the release byte for byte with no temporary file left, and no chunk whose bytes were already
// verified on disk (files in place without their record included) is downloaded again. Two
// releases: files of several chunks beside one large file, and many small files of one chunk
// each, whose groups hold dozens of files (one group being flushed while the next fills).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/placed_check.hpp"
#include "core/install/plan.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/release_fixture.hpp"

extern char** environ;

namespace quarvel::install {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Source;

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
};

// Runs the child; killed after `kill_after` when given. Returns the exit status (or the signal).
int run_child(const std::filesystem::path& dir, const std::filesystem::path& manifest,
              std::uint64_t limit, const std::vector<std::string>& sources,
              std::optional<std::chrono::milliseconds> kill_after, const std::filesystem::path& log,
              std::optional<std::uint64_t> group = {}) {
  std::vector<std::string> args{QUARVEL_INSTALL_CHILD, dir.string(), manifest.string(),
                                std::to_string(limit)};
  args.insert(args.end(), sources.begin(), sources.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    env_text.emplace_back(*e);
  if (group)
    env_text.push_back(fmt::format("QUARVEL_TEST_SYNC_GROUP_BYTES={}", *group));
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  if (kill_after) {
    const auto end = Clock::now() + *kill_after;
    int status = 0;
    while (Clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The chunks whose bytes lie verified on disk: staged chunk files that hold them, every place the
// plan would copy from (current files, the leading chunks of ".part" files), and the chunks of
// files in place without a record vouching for them, read and hashed.
std::set<std::string> verified_on_disk(const std::filesystem::path& dir,
                                       const records::Manifest& target) {
  std::set<std::string> out;
  const LocalIndex index = load_index(dir);
  ChunkSources sources = prepare_staging(dir, target, index);
  for (const auto& file : target.files)
    (void)check_placed_file(*install_path(dir, file.path), file, index, kChunk, sources);
  for (const auto& [hash, source] : sources) {
    std::string bytes = testing::read_text(source.file);
    if (source.offset + source.length <= bytes.size() &&
        text::sha256_hex(std::string_view(bytes).substr(source.offset, source.length)) == hash)
      out.insert(hash);
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(staged_chunks_dir(dir), ec)) {
    const std::string name = e.path().filename().string();
    if (is_hash_file_name(name) && text::sha256_hex(testing::read_text(e.path())) == name)
      out.insert(name);
  }
  return out;
}

class InstallKillTest : public ::testing::TestWithParam<Shape> {};

TEST_P(InstallKillTest, KilledRunsResumeWithoutDownloadingVerifiedBytesAgain) {
  const Shape shape = GetParam();
  const std::uint64_t kSlowLimit = shape.slow_limit;
  const std::uint64_t kSmallGroup = shape.small_group;
  testing::TempFolder temp;
  const auto root = temp / "content";
  testing::write_release(temp / "v1", shape.release(1));
  testing::write_release(temp / "v2", shape.release(2));
  const auto v1 = testing::pack(temp / "v1", root, "1.0.0", kChunk);
  const auto v2 = testing::pack(temp / "v2", root, "2.0.0", kChunk);
  testing::write_text(temp / "v1.json", v1.result.manifest_text);
  testing::write_text(temp / "v2.json", v2.result.manifest_text);
  Source a(root), b(root);
  const std::vector<std::string> sources{a.base(), b.base()};
  const auto log = temp / "child.log";

  // How long a slowed run of each kind lasts, to spread the kills over it.
  auto measure = [&](bool update) {
    const auto dir = temp / "measure";
    std::filesystem::remove_all(dir);
    if (update) {
      EXPECT_EQ(run_child(dir, temp / "v1.json", 0, sources, std::nullopt, log), 0);
    }
    const auto start = Clock::now();
    EXPECT_EQ(run_child(dir, temp / (update ? "v2.json" : "v1.json"), kSlowLimit, sources,
                        std::nullopt, log, kSmallGroup),
              0)
        << testing::read_text(log);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  const auto install_time = measure(false);
  const auto update_time = measure(true);

  int iteration = 0;
  for (const bool update : {false, true}) {
    int saved = 0;  // kills that cut the run short with verified bytes on disk
    const auto duration = update ? update_time : install_time;
    const auto& target = update ? v2 : v1;
    const auto target_json = temp / (update ? "v2.json" : "v1.json");
    struct Point {
      int percent;
      std::optional<std::uint64_t> group;
    };
    for (const Point point :
         {Point{5, kSmallGroup}, Point{15, {}}, Point{25, kSmallGroup}, Point{35, {}},
          Point{45, kSmallGroup}, Point{55, kSmallGroup}, Point{65, {}}, Point{75, kSmallGroup},
          Point{85, {}}, Point{92, kSmallGroup}, Point{97, {}}}) {
      SCOPED_TRACE(fmt::format("{} killed at {}% ({} group)", update ? "update" : "install",
                               point.percent, point.group ? "small" : "product"));
      const auto dir = temp / fmt::format("run{}", iteration++);
      if (update) {
        ASSERT_EQ(run_child(dir, temp / "v1.json", 0, sources, std::nullopt, log), 0);
      }
      run_child(dir, target_json, kSlowLimit, sources, duration * point.percent / 100, log,
                point.group);

      const std::set<std::string> on_disk = verified_on_disk(dir, target.result.manifest);
      const auto installed = read_installed_manifest(dir);
      const bool cut_short = !installed || installed->version != target.result.manifest.version;
      if (cut_short && !on_disk.empty())
        ++saved;
      const std::size_t before_a = a.chunk_requests().size();
      const std::size_t before_b = b.chunk_requests().size();
      ASSERT_EQ(run_child(dir, target_json, 0, sources, std::nullopt, log), 0)
          << "the resuming run completes\n"
          << testing::read_text(log);
      EXPECT_TRUE(testing::same_tree(temp / (update ? "v2" : "v1"), dir)) << "folder equals";
      ASSERT_TRUE(read_installed_manifest(dir));
      EXPECT_EQ(read_installed_manifest(dir)->version, target.result.manifest.version);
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

INSTANTIATE_TEST_SUITE_P(
    Releases, InstallKillTest,
    ::testing::Values(Shape{"Mixed", &mixed_release, 2 * 1024 * 1024, 3 * kChunk},
                      // About 400 KiB at 200 KiB/s: groups of about 25 files.
                      Shape{"SmallFiles", &small_files_release, 200 * 1024, 64 * 1024}),
    [](const auto& shape_info) { return std::string(shape_info.param.name); });

}  // namespace
}  // namespace quarvel::install
