// Install engine figures: the plan's time for a 100 000-file release that is fully current, and
// the repair scan's rate over files in the page cache beside OpenSSL's one-core SHA-256 rate and
// sha256sum over the same files, all measured in this run.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_files.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/plan.hpp"
#include "core/platform/files.hpp"
#include "core/records/manifest.hpp"
#include "core/repair/repair_scan.hpp"
#include "core/text/sha256.hpp"

// Times two parts of the install engine on scratch folders it fills itself and prints the figures.
// bench_plan times planning where nothing is left to do; bench_scan times hashing of files already
// in memory. run_program starts openssl and sha256sum for comparison, and a tool that cannot be
// run costs only its own figure. A failed set-up or an unexpected engine result throws instead,
// and main turns that into exit code 1.
extern char** environ;

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPlanFiles = 100'000;
// Odd, like kScanRuns, so that the middle element of the sorted runs is the true median.
constexpr int kPlanRuns = 5;
constexpr int kScanRuns = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

records::Manifest base_manifest() {
  records::Manifest m;
  m.schema = 1;
  m.game = "quarvel";
  m.channel = "stable";
  m.platform = "linux-x86_64";
  m.version = "1.0.0";
  m.created = "2026-01-01T00:00:00Z";
  return m;
}

// The single chunk spans the whole file, so it shares the file's hash and size. Its third value is
// computed from the size, not measured, and is at least 1 even for empty content.
records::FileEntry one_chunk_entry(std::string path, const std::string& content) {
  records::FileEntry e;
  e.path = std::move(path);
  e.size = content.size();
  e.sha256 = records::HexDigest::of(content);
  e.chunks.push_back({e.sha256, e.size, e.size / 2 + 1});
  return e;
}

// Runs argv with standard output read back (standard error discarded); the output, or none.
std::optional<std::string> run_program(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // cast is there because posix_spawnp takes non-const char pointers.
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  // Reading ends when every copy of the write end is closed, which is why the parent closed its
  // own above. The output is drained before waitpid: a child that fills the pipe would otherwise
  // block while the parent waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that cannot be run may show up here as exit status 127 and not as a spawn error;
  // both come out as none.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

// OpenSSL's one-core SHA-256 rate in bytes per second, from the largest block size it reports.
std::optional<double> openssl_sha256_rate() {
  const auto out = run_program({"openssl", "speed", "-seconds", "2", "-evp", "sha256"});
  if (!out)
    return std::nullopt;
  std::istringstream lines(*out);
  std::optional<double> rate;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("sha256"))
      continue;
    std::istringstream fields(line);
    std::string name, field, last;
    fields >> name;
    while (fields >> field)
      last = field;
    // The last column belongs to the largest block and counts thousands of bytes: "1900000.00k"
    // becomes 1.9e9 bytes per second. A last field without the k leaves the rate unset.
    if (!last.empty() && last.back() == 'k')
      rate = std::stod(last.substr(0, last.size() - 1)) * 1000.0;
  }
  return rate;
}

// Builds a folder in which files, index and installed manifest agree, then times plan_install on
// it.
void bench_plan() {
  bench::ScratchFolder scratch;
  const auto dir = scratch.path() / "game";
  records::Manifest m = base_manifest();
  install::LocalIndex index;
  m.files.reserve(kPlanFiles);
  const auto made = Clock::now();
  for (std::size_t i = 0; i < kPlanFiles; ++i) {
    // A thousand files to a folder: file 12345 becomes data/d012/file012345.bin, and the folders
    // run from d000 to d099.
    const std::string path = fmt::format("data/d{:03}/file{:06}.bin", i / 1000, i);
    const std::string content = fmt::format("content of file {}\n", i);
    bench::write_file(*install::install_path(dir, path), content);
    m.files.push_back(one_chunk_entry(path, content));
    // Read back after the write, so the index holds the time the file system really stored.
    const auto mtime = platform::last_write_time_ns(*install::install_path(dir, path));
    index.insert_or_assign(path, {content.size(), mtime.value_or(0), m.files.back().sha256.hex()});
  }
  m.exe = m.files.front().path;
  // Both go to disk because plan_install is handed only the folder and the new manifest.
  if (!install::compact_index(dir, index) ||
      !records::write_manifest(m, install::installed_manifest_path(dir))) {
    throw std::runtime_error("set-up of the plan folder failed");
  }
  fmt::print("plan: {} files placed and indexed in {:.1f} s\n", kPlanFiles, seconds_since(made));

  std::vector<double> runs;
  for (int r = 0; r < kPlanRuns; ++r) {
    const auto start = Clock::now();
    const install::InstallPlan plan = install::plan_install(dir, m);
    runs.push_back(seconds_since(start));
    // A plan with work in it would mean the time above measured something else.
    if (plan.kind != "none" || plan.files != 0)
      throw std::runtime_error("plan of a current folder is not empty");
  }
  std::sort(runs.begin(), runs.end());
  // The two loads are timed once each, in calls of their own after the plan runs, so their share
  // of the median is an estimate.
  const auto index_start = Clock::now();
  const auto loaded = install::load_index(dir);
  const double index_s = seconds_since(index_start);
  const auto installed_start = Clock::now();
  const auto installed = install::read_installed_manifest(dir);
  const double installed_s = seconds_since(installed_start);
  fmt::print(
      "plan: {} files, all current: median {:.0f} ms (best {:.0f}, worst {:.0f}) over {} runs; "
      "of that, loading the index {:.0f} ms ({} entries) and reading installed.json {:.0f} ms\n",
      kPlanFiles, runs[runs.size() / 2] * 1e3, runs.front() * 1e3, runs.back() * 1e3, kPlanRuns,
      index_s * 1e3, loaded.size(), installed_s * 1e3);
  (void)installed;
}

struct ScanSet {
  std::string name;
  std::size_t files;
  std::size_t bytes_each;
};

// Rates are total bytes over elapsed time, so sets of different sizes compare: the large set holds
// 1074 MB, the small one 268 MB.
void bench_scan(const ScanSet& set, std::optional<double> openssl_rate) {
  bench::ScratchFolder scratch;
  const auto dir = scratch.path() / "game";
  records::Manifest m = base_manifest();
  std::vector<std::string> paths;
  std::string content(set.bytes_each, '\0');
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < set.files; ++i) {
    // The fixed start value gives the same bytes in every run, and the seed carries on from file
    // to file so their contents differ. The top byte is taken because the low bits of such a
    // generator repeat after short periods.
    for (auto& c : content) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(seed >> 56);
    }
    const std::string path = fmt::format("pak/part{:05}.pak", i);
    bench::write_file(*install::install_path(dir, path), content);
    records::FileEntry e;
    e.path = path;
    e.size = content.size();
    e.sha256 = records::HexDigest::of(content);
    m.files.push_back(std::move(e));
    paths.push_back(install::install_path(dir, path)->string());
  }
  const double total = static_cast<double>(set.files) * static_cast<double>(set.bytes_each);
  // Warm the page cache: every figure below reads the files from memory.
  for (const auto& p : paths)
    (void)platform::read_file(p, set.bytes_each);

  std::vector<double> scan_rates;
  for (int r = 0; r < kScanRuns; ++r) {
    const install::TaskControl control;
    std::atomic<std::uint64_t> bytes{0}, files{0};
    const auto start = Clock::now();
    const auto failed = repair::verify_installed_files(dir, control, m.files, bytes, files);
    const double s = seconds_since(start);
    // An error and a list of failed files both void the rate, as the scan may not have read every
    // byte.
    if (!failed || !failed->empty())
      throw std::runtime_error("scan found failures in sound files");
    scan_rates.push_back(total / s);
  }
  // These are rates, not times, so the best is at the back, the reverse of bench_plan.
  std::sort(scan_rates.begin(), scan_rates.end());

  std::optional<double> sha256sum_rate;
  std::vector<std::string> args{"sha256sum"};
  args.insert(args.end(), paths.begin(), paths.end());
  // The time includes starting the process and reading its output.
  const auto sum_start = Clock::now();
  if (run_program(args))
    sha256sum_rate = total / seconds_since(sum_start);

  const double scan = scan_rates[scan_rates.size() / 2];
  fmt::print("scan [{}: {} files x {} KiB = {:.0f} MB]: {:.0f} MB/s (median of {}; best {:.0f})\n",
             set.name, set.files, set.bytes_each / 1024, total / 1e6, scan / 1e6, kScanRuns,
             scan_rates.back() / 1e6);
  if (sha256sum_rate)
    fmt::print("  sha256sum over the same files: {:.0f} MB/s\n", *sha256sum_rate / 1e6);
  else
    fmt::print("  sha256sum: not available\n");
  // The target is only printed; a lower share does not change the exit code.
  if (openssl_rate)
    fmt::print("  scan / OpenSSL one-core SHA-256: {:.0f} % (target at least 85 %)\n",
               scan / *openssl_rate * 100);
}

}  // namespace

// The OpenSSL rate is measured once, between the plan and the scans, and serves both file sets.
int main() {
  try {
    bench_plan();
    const auto openssl_rate = openssl_sha256_rate();
    if (openssl_rate)
      fmt::print("openssl speed -evp sha256 (one core, 16384-byte blocks): {:.0f} MB/s\n",
                 *openssl_rate / 1e6);
    else
      fmt::print("openssl speed: not available\n");
    bench_scan({"large files", 16, 64 * 1024 * 1024}, openssl_rate);
    bench_scan({"small files", 4096, 64 * 1024}, openssl_rate);
  } catch (const std::exception& e) {
    // Catching here makes the stack unwind, so the destructors of the scratch folders run; an
    // uncaught exception may end the program without them.
    fmt::print(stderr, "install bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
