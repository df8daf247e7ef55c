// Per-file cost of the records at release scale: a release of many small files (1-4 KiB, one chunk
// each, 100 per folder) placed as real files in a temporary folder with its index and installed
// build, then the time and the peak resident memory of reading the manifest, reading the index,
// the no-op plan, the no-op install run as the update task runs it, and the repair task's scan.
//
//   bench_records_scale [FILES]     (default 200000; QUARVEL_BENCH_FILES overrides too)
//
// The peak of each step is the process's high-water mark after it was reset to the resident size
// at the step's start (/proc/self/clear_refs), so "peak" counts what the step held at once on top
// of what was there before ("base"). Files are sparse: their content is never read except by the
// repair scan, which finds every one changed (it runs last, on a copy of the index).
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/support/bench_files.hpp"
#include "core/async/join.hpp"
#include "core/async/runtime.hpp"
#include "core/install/install_context.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/plan.hpp"
#include "core/net/http_client.hpp"
#include "core/net/pinning.hpp"
#include "core/net/source_health.hpp"
#include "core/platform/files.hpp"
#include "core/records/manifest.hpp"
#include "core/repair/repair_scan.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultFiles = 200'000;
constexpr std::size_t kFilesPerFolder = 100;

// A kB figure of /proc/self/status ("VmRSS", "VmHWM").
double status_mb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

// Returns freed memory to the system and resets the high-water mark to the resident size.
double reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mb("VmRSS");
}

// User plus system CPU time of every thread of the process so far, in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs one step and prints its wall and CPU time (CPU time changes less with the machine's load)
// and its memory.
void step(std::string_view name, std::size_t files, const std::function<std::string()>& work) {
  const double base = reset_peak();
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  const std::string what = work();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const double peak = status_mb("VmHWM");
  fmt::print(
      "{:<26} {:>7.3f} s  cpu {:>7.3f} s  peak {:>6.1f} MB  base {:>6.1f} MB  +{:>5.0f} "
      "B/file  {}\n",
      name, seconds, cpu, peak, base, (peak - base) * 1024 * 1024 / static_cast<double>(files),
      what);
  std::fflush(stdout);
}

std::string hex64(std::uint64_t a, std::uint64_t b) {
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", a, b, a ^ 0x5a5a5a5a5a5a5a5aull, ~b);
}

records::Manifest release(std::size_t files) {
  records::Manifest m;
  m.schema = 1;
  m.game = "quarvel";
  m.channel = "stable";
  m.platform = "linux-x86_64";
  m.version = "1.0.0";
  m.created = "2026-01-01T00:00:00Z";
  m.files.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    const std::uint64_t size = 1024 + (i * 7919) % 3073;
    records::FileEntry f;
    f.path = fmt::format("data/d{:04}/asset_{:06}.bin", i / kFilesPerFolder, i);
    f.size = size;
    f.sha256 = records::HexDigest::from_text(hex64(i, 1));
    f.chunks.push_back(
        records::Chunk{records::HexDigest::from_text(hex64(i, 2)), size, size / 2 + 7});
    m.files.push_back(std::move(f));
  }
  m.exe = m.files.empty() ? "game" : m.files.front().path;
  return m;
}

// Every file as a sparse file of its size, the index that vouches for all of them, and the
// release as installed.json: the state a completed install leaves.
void place(const std::filesystem::path& dir, const records::Manifest& m) {
  install::LocalIndex index;
  std::string folder;
  for (const auto& f : m.files) {
    const auto file = *install::install_path(dir, f.path);
    if (file.parent_path().string() != folder) {
      folder = file.parent_path().string();
      std::filesystem::create_directories(folder);
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(f.size)) != 0)
      throw std::runtime_error("cannot place " + file.string());
    ::close(fd);
    index.insert_or_assign(
        f.path, records::IndexEntry{f.size, platform::last_write_time_ns(file).value_or(0),
                                    f.sha256.hex()});
  }
  if (!install::compact_index(dir, index))
    throw std::runtime_error("compact_index failed");
  if (!records::write_manifest(m, install::installed_manifest_path(dir)))
    throw std::runtime_error("write_manifest failed");
}

std::size_t file_count(int argc, char** argv) {
  const char* given = argc > 1 ? argv[1] : std::getenv("QUARVEL_BENCH_FILES");
  if (given == nullptr)
    return kDefaultFiles;
  return static_cast<std::size_t>(std::strtoull(given, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = file_count(argc, argv);
  bench::ScratchFolder scratch;
  const std::filesystem::path dir = scratch.path() / "stable";
  {
    const auto start = Clock::now();
    place(dir, release(files));
    std::error_code ec;
    fmt::print(
        "release: {} files, installed.json {:.1f} MB, index.json {:.1f} MB, placed in "
        "{:.1f} s\n",
        files,
        static_cast<double>(std::filesystem::file_size(install::installed_manifest_path(dir), ec)) /
            1e6,
        static_cast<double>(std::filesystem::file_size(install::index_snapshot_path(dir), ec)) /
            1e6,
        std::chrono::duration<double>(Clock::now() - start).count());
  }

  // The launcher's own copy of the release, as the refresh keeps it.
  records::Manifest held;
  step("read manifest", files, [&] {
    auto m = records::load_manifest_file(install::installed_manifest_path(dir));
    if (!m)
      throw std::runtime_error(m.error().full_text());
    held = std::move(*m);
    return fmt::format("{} files", held.files.size());
  });
  step("read index", files, [&] {
    const auto index = install::load_index(dir);
    return fmt::format("{} entries", index.size());
  });
  step("index text", files, [&] {
    const auto index = install::load_index(dir);
    const auto start = Clock::now();
    const std::string text = records::write_index_json(index);
    return fmt::format("{:.1f} MB written in {:.3f} s (after the read)", text.size() / 1e6,
                       std::chrono::duration<double>(Clock::now() - start).count());
  });
  step("installed.json text", files, [&] {
    const std::string text = records::write_manifest_text(held);
    return fmt::format("{:.1f} MB", text.size() / 1e6);
  });
  step("installed.json compared", files, [&] {
    const bool same = records::holds_manifest_text(install::installed_manifest_path(dir), held);
    return fmt::format("same text: {}", same);
  });
  step("plan_install (no-op)", files, [&] {
    const auto plan = install::plan_install(dir, held);
    return fmt::format("kind {}, {} to write", plan.kind, plan.files);
  });

  auto runtime = async::Runtime::start({.pool_threads = 2});
  auto tls = net::build_tls_config();
  if (!tls)
    throw std::runtime_error(tls.error().full_text());
  auto client = net::download_client(std::move(*tls), net::Timings{});
  if (!client)
    throw std::runtime_error(client.error().full_text());
  // Nothing is downloaded in a no-op: the source is never asked.
  const auto context = std::make_shared<const install::InstallContext>(install::InstallContext{
      dir, {"https://127.0.0.1:9/quarvel"}, *client, std::make_shared<install::TaskControl>()});
  const install::EngineEnv env{runtime->pool(), install::EngineLimits{},
                               &net::SourceHealth::global()};
  // The run reads a shared release, as the update task hands it the launcher's own; the bench's
  // one copy of it is made before the step.
  records::SharedManifest shared = records::share_manifest(records::clone_manifest(held));
  step("no-op install run", files, [&] {
    const auto start = Clock::now();
    auto stats = async::run_to_end<install::TaskStats>(
        runtime->executor(),
        install::run_install(
            context, std::move(shared), [](const install::TaskProgress&) {}, env),
        "install run");
    if (!stats)
      throw std::runtime_error(stats.error().full_text());
    return fmt::format("written {}, downloaded {}; the run {:.3f} s", stats->files_written,
                       stats->chunks_downloaded,
                       std::chrono::duration<double>(Clock::now() - start).count());
  });
  step("repair scan (all changed)", files, [&] {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> done{0};
    install::TaskControl control;
    auto failed = repair::verify_installed_files(dir, control, held.files, bytes, done);
    if (!failed)
      throw std::runtime_error(failed.error().full_text());
    return fmt::format("{} failed", failed->size());
  });
  return 0;
}
