// The repair scan's rate as the repair task runs it, over a large-file set and a tiny-file set in
// the page cache, beside one core of OpenSSL's SHA-256 on 1 MiB blocks measured in this binary.
//
//   bench_repair_scan [--large-mib N] [--large-files N] [--tiny-files N] [--tiny-bytes N]
//                     [--per-folder N] [--runs N] [--threads N] [--parts N] [--buffer-kib N]
//                     [--read-ahead 0|1] [--batch N]
//
// Defaults: 2048 MiB in 4 files, 50 000 files of 4 KiB with 100 per folder, 3 runs per set. The
// files are made in a folder under the system's temporary folder (removed at the end) and read once
// before the runs, so every run reads from the page cache. Each run calls the scan with the
// product's engine limits (or the scan fields the options set) while a second thread reads its two
// counters every 150 ms (the verify ticker's period); a run that reports any failed file stops the
// bench. Figures per set: the median run's MB/s and its share of the SHA-256 core (measured again
// for a quarter of a second just before each run, so a load that changes between runs is on both
// sides), files/s, CPU seconds (user + system of the whole process over the run) and cores used,
// and the peak RSS of the run (VmHWM reset before it). The scan's time includes loading and
// compacting the install folder's index; the same files hashed alone (hash_files, no index work)
// are printed beside it.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/bench_files.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/task_control.hpp"
#include "core/platform/files.hpp"
#include "core/records/manifest.hpp"
#include "core/repair/file_hash.hpp"
#include "core/repair/repair_scan.hpp"
#include "core/text/sha256.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;
using Scratch = bench::ScratchFolder;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

struct Options {
  std::uint64_t large_mib = 2048;
  std::uint64_t large_files = 4;
  std::uint64_t tiny_files = 50'000;
  std::uint64_t tiny_bytes = 4096;
  std::uint64_t per_folder = 100;
  std::uint64_t runs = 3;
  install::EngineLimits limits;  // the product's, unless an option below changes one
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The process's peak resident set (VmHWM) in MB, and its reset to the current resident set.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Bytes that do not repeat within a file (a 64-bit LCG), different for every seed.
void fill(std::string& bytes, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(bytes.data() + i, &x, 8);
  }
}

// One core of SHA-256 through the same OpenSSL interface the scan uses, on 1 MiB blocks: the best
// of tries runs of about seconds each, in bytes per second.
double sha256_core_rate(int tries, double seconds) {
  std::string block(kMiB, '\0');
  fill(block, 7);
  double best = 0;
  for (int r = 0; r < tries; ++r) {
    text::Sha256 digest;
    const auto start = Clock::now();
    std::uint64_t blocks = 0;
    while (blocks < 100'000 && (blocks < 64 || seconds_since(start) < seconds)) {
      digest.update(block);
      ++blocks;
    }
    const double s = seconds_since(start);
    (void)digest.finish();
    best = std::max(best, static_cast<double>(blocks * kMiB) / s);
  }
  return best;
}

struct FileSet {
  std::string name;
  std::filesystem::path dir;
  records::Manifest manifest;
  std::uint64_t bytes = 0;
};

// Writes count files of size bytes each (folders of per_folder files) and their manifest entries.
FileSet make_set(std::string name, const std::filesystem::path& dir, std::uint64_t count,
                 std::uint64_t size, std::uint64_t per_folder) {
  FileSet set{std::move(name), dir, {}, 0};
  const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(size, 8 * kMiB));
  std::string bytes(block, '\0');
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string path = fmt::format("data/d{:04}/f{:06}.bin", i / per_folder, i);
    const auto file = *install::install_path(dir, path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    text::Sha256 digest;
    for (std::uint64_t done = 0, part = 0; done < size; ++part) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - done));
      fill(bytes, i * 1'000'003 + part);
      out.write(bytes.data(), static_cast<std::streamsize>(n));
      digest.update(bytes.data(), n);
      done += n;
    }
    if (!out)
      throw std::runtime_error("write failed: " + file.string());
    records::FileEntry e;
    e.path = path;
    e.size = size;
    e.sha256 = records::HexDigest(digest.finish());
    set.manifest.files.push_back(std::move(e));
    set.bytes += size;
  }
  return set;
}

// Reads every file of the set once, so the runs read from the page cache.
void warm(const FileSet& set) {
  std::vector<char> buffer(kMiB);
  for (const auto& e : set.manifest.files) {
    std::ifstream in(*install::install_path(set.dir, e.path), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  }
}

struct Run {
  double core = 0;  // the SHA-256 core's rate measured just before the run
  double seconds = 0;
  double cpu = 0;
  double peak_mb = 0;
};

// One scan as the repair task runs it: the product's limits, a ticker thread reading the counters.
Run scan_once(const FileSet& set, const install::EngineLimits& limits) {
  const install::TaskControl control;
  std::atomic<std::uint64_t> bytes{0}, files{0};
  std::atomic<bool> done{false};
  std::jthread ticker([&] {
    std::uint64_t seen = 0;
    while (!done.load()) {
      std::this_thread::sleep_for(150ms);
      seen += bytes.load() + files.load();
    }
    (void)seen;
  });
  const double core = sha256_core_rate(1, 0.25);
  reset_peak_rss();
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  const auto failed =
      repair::verify_installed_files(set.dir, control, set.manifest.files, bytes, files, limits);
  Run run{core, seconds_since(start), cpu_seconds() - cpu, peak_rss_mb()};
  done.store(true);
  if (!failed)
    throw std::runtime_error("scan failed: " + failed.error().full_text());
  if (!failed->empty())
    throw std::runtime_error(
        fmt::format("scan found {} failed files, first {}", failed->size(), failed->front()));
  if (bytes.load() != set.bytes || files.load() != set.manifest.files.size())
    throw std::runtime_error("the counters did not end at the totals");
  return run;
}

// The same files hashed alone, without the index's load and compaction.
Run hash_once(const FileSet& set, const install::EngineLimits& limits) {
  std::vector<repair::FileCheck> checks;
  for (const auto& e : set.manifest.files)
    checks.push_back({*install::install_path(set.dir, e.path), e.size});
  const install::TaskControl control;
  std::uint64_t sound = 0;
  const double core = sha256_core_rate(1, 0.25);
  reset_peak_rss();
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  const Status status = repair::hash_files(
      checks, control, [](std::uint64_t) {},
      [&](std::size_t, std::optional<repair::FileDigest> d, std::uint64_t) { sound += d ? 1 : 0; },
      limits);
  Run run{core, seconds_since(start), cpu_seconds() - cpu, peak_rss_mb()};
  if (!status || sound != checks.size())
    throw std::runtime_error("hashing alone failed");
  return run;
}

// The run of the median share of its core.
Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds * a.core < b.seconds * b.core; });
  return runs[runs.size() / 2];
}

void report(std::string_view what, const FileSet& set, const Run& r) {
  const double rate = static_cast<double>(set.bytes) / r.seconds;
  const double core = r.core;
  fmt::print(
      "  {:<13} {:8.0f} MB/s  {:5.1f} % of the core  {:9.0f} files/s  {:6.3f} s  CPU {:6.3f} s "
      "({:4.2f} cores, {:6.1f} us a file)  peak RSS {:6.1f} MB\n",
      what, rate / 1e6, rate / core * 100,
      static_cast<double>(set.manifest.files.size()) / r.seconds, r.seconds, r.cpu,
      r.cpu / r.seconds, r.cpu * 1e6 / static_cast<double>(set.manifest.files.size()), r.peak_mb);
}

void bench_set(const FileSet& set, const Options& o) {
  warm(set);
  std::vector<Run> scans, hashes;
  for (std::uint64_t i = 0; i < o.runs; ++i) {
    scans.push_back(scan_once(set, o.limits));
    hashes.push_back(hash_once(set, o.limits));
  }
  fmt::print("{}: {} files, {:.0f} MB, page cache warm; median of {} runs\n", set.name,
             set.manifest.files.size(), static_cast<double>(set.bytes) / 1e6, o.runs);
  report("scan", set, median(scans));
  report("hashing only", set, median(hashes));
  // The scan's index work alone, on the index its last run left.
  const auto load_start = Clock::now();
  const install::LocalIndex index = install::load_index(set.dir);
  const double load_s = seconds_since(load_start);
  const auto compact_start = Clock::now();
  if (!install::compact_index(set.dir, index))
    throw std::runtime_error("compaction failed");
  fmt::print("  of the scan: index load {:.3f} s ({} entries), compaction {:.3f} s\n", load_s,
             index.size(), seconds_since(compact_start));
}

Options parse(int argc, char** argv) {
  Options o;
  std::uint64_t threads = o.limits.scan_threads;
  std::uint64_t parts = o.limits.scan_read_ahead_slots;
  std::uint64_t buffer_kib = o.limits.scan_read_buffer / 1024;
  std::uint64_t read_ahead = o.limits.scan_read_ahead ? 1 : 0;
  std::uint64_t batch = o.limits.scan_batch_files;
  const std::vector<std::pair<std::string_view, std::uint64_t*>> flags = {
      {"--large-mib", &o.large_mib},
      {"--large-files", &o.large_files},
      {"--tiny-files", &o.tiny_files},
      {"--tiny-bytes", &o.tiny_bytes},
      {"--per-folder", &o.per_folder},
      {"--runs", &o.runs},
      {"--threads", &threads},
      {"--parts", &parts},
      {"--buffer-kib", &buffer_kib},
      {"--read-ahead", &read_ahead},
      {"--batch", &batch}};
  for (int i = 1; i < argc; ++i) {
    const auto flag =
        std::find_if(flags.begin(), flags.end(), [&](const auto& f) { return f.first == argv[i]; });
    if (flag == flags.end() || i + 1 == argc)
      throw std::runtime_error(fmt::format("unknown or incomplete option {}", argv[i]));
    *flag->second = std::stoull(argv[++i]);
  }
  o.large_files = std::max<std::uint64_t>(o.large_files, 1);
  o.per_folder = std::max<std::uint64_t>(o.per_folder, 1);
  o.runs = std::max<std::uint64_t>(o.runs, 1);
  o.limits.scan_threads = static_cast<std::size_t>(threads);
  o.limits.scan_read_ahead_slots = static_cast<std::size_t>(parts);
  o.limits.scan_read_buffer = static_cast<std::size_t>(buffer_kib * 1024);
  o.limits.scan_read_ahead = read_ahead != 0;
  o.limits.scan_batch_files = static_cast<std::size_t>(batch);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    const double core = sha256_core_rate(3, 1.0);
    const install::EngineLimits& limits = o.limits;
    fmt::print("one core of SHA-256 (OpenSSL, 1 MiB blocks, this binary): {:.0f} MB/s\n",
               core / 1e6);
    fmt::print("machine: {} cores\n", std::thread::hardware_concurrency());
    fmt::print(
        "scan limits: {} threads, {} files ahead, buffer {} KiB, read-ahead {}, {} parts, small "
        "files in batches of {}\n",
        limits.scan_threads, limits.scan_files_ahead, limits.scan_read_buffer / 1024,
        limits.scan_read_ahead, limits.scan_read_ahead_slots, limits.scan_batch_files);
    Scratch scratch;
    if (o.large_mib > 0) {
      const FileSet large = make_set("large files", scratch.path() / "large", o.large_files,
                                     o.large_mib * kMiB / o.large_files, o.per_folder);
      bench_set(large, o);
      if (o.large_files > 1) {
        // A release of one large file: the file read ahead on one scan thread.
        FileSet one{"one large file", large.dir, {}, large.manifest.files.front().size};
        one.manifest.files.push_back(large.manifest.files.front());
        bench_set(one, o);
      }
    }
    std::filesystem::remove_all(scratch.path() / "large");
    if (o.tiny_files > 0) {
      const FileSet tiny =
          make_set("tiny files", scratch.path() / "tiny", o.tiny_files, o.tiny_bytes, o.per_folder);
      bench_set(tiny, o);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "repair scan bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
