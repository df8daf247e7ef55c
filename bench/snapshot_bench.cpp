// The state snapshot's time on an installed 100 000-file build, beside plan_install alone on the
// same folder: the snapshot adds its copies, installed.json, the free space and the diagnostics to
// the plan. get_state logs a snapshot slower than 500 ms.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/snapshot.hpp"
#include "app/state/launcher.hpp"
#include "app/state/settings.hpp"
#include "bench/support/bench_files.hpp"
#include "core/async/runtime.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/plan.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/files.hpp"
#include "core/records/manifest.hpp"
#include "core/text/sha256.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;

// Dividing the file number by 1000 spreads these over 100 folders of 1000 files each, d000 to
// d099.
constexpr std::size_t kFiles = 100'000;
// Odd, so that the median is one measured run: index 5 / 2 = 2 of the sorted times.
constexpr int kRuns = 5;
// Compared only with the snapshot's median in the last printed line; a slower result does not
// change the exit code.
constexpr double kLogAboveMs = 500;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An installed, fully current build: every file placed, indexed and in installed.json.
records::Manifest place_build(const std::filesystem::path& dir) {
  records::Manifest m;
  m.schema = 1;
  m.game = "quarvel";
  m.channel = "stable";
  m.platform = "linux-x86_64";
  m.version = "1.0.0";
  m.created = "2026-01-01T00:00:00Z";
  install::LocalIndex index;
  m.files.reserve(kFiles);
  // File 12345, for example, becomes data/d012/file012345.bin. Its number is also in its content,
  // so no two files share a digest.
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("data/d{:03}/file{:06}.bin", i / 1000, i);
    const std::string content = fmt::format("content of file {}\n", i);
    const auto file = *install::install_path(dir, path);
    // The file must be on disk before its write time is read for the index below.
    bench::write_file(file, content);
    records::FileEntry e;
    e.path = path;
    e.size = content.size();
    e.sha256 = records::HexDigest::of(content);
    // One chunk covers the whole file and so repeats its digest and size. The third value follows
    // from the size: file 0 holds 18 bytes, which gives 18 / 2 + 1 = 10.
    e.chunks.push_back({e.sha256, e.size, e.size / 2 + 1});
    m.files.push_back(std::move(e));
    // The entry e has been moved from by now, so the digest is read back from the manifest. Size
    // and write time describe the file just written; a time that cannot be read is stored as 0.
    index.insert_or_assign(path, {content.size(), platform::last_write_time_ns(file).value_or(0),
                                  m.files.back().sha256.hex()});
  }
  m.exe = m.files.front().path;
  // The manifest is written only after the index has succeeded; a failure of either ends the
  // benchmark, since the timings need a fully installed build.
  if (!install::compact_index(dir, index) ||
      !records::write_manifest(m, install::installed_manifest_path(dir)))
    throw std::runtime_error("set-up of the install folder failed");
  return m;
}

// All three are in milliseconds.
struct Figures {
  double median = 0;
  double best = 0;
  double worst = 0;
};

// Takes a copy, so sorting leaves the caller's run order alone. At least one run is required; with
// five, the median, best and worst are the sorted elements 2, 0 and 4.
Figures figures(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return {runs[runs.size() / 2], runs.front(), runs.back()};
}

}  // namespace

int main() {
  try {
    // Declared before the launcher and the runtime, so it is destroyed after both and the folder
    // outlasts their use of it.
    bench::ScratchFolder scratch;
    const auto games = scratch.path() / "games";
    const auto made = Clock::now();
    const records::Manifest m = place_build(games / "stable");
    fmt::print("snapshot: {} files placed and indexed in {:.1f} s\n", kFiles, ms_since(made) / 1e3);

    std::vector<double> plan_runs;
    for (int r = 0; r < kRuns; ++r) {
      // The clock covers the plan call alone; the check of its kind comes after the time is taken.
      const auto start = Clock::now();
      const auto plan = install::plan_install(games / "stable", m);
      plan_runs.push_back(ms_since(start));
      // Any other kind means the plan found work to do, and the times would no longer describe a
      // current build.
      if (plan.kind != install::plan_kind_none)
        throw std::runtime_error("the placed build is not current");
    }

    auto service = net::api_client();
    auto content = net::download_client();
    if (!service || !content)
      throw std::runtime_error("clients");
    auto launcher = std::make_shared<state::Launcher>(
        net::endpoints_from_env(), scratch.path() / "data", std::nullopt, std::move(*service),
        std::make_shared<std::atomic<std::uint64_t>>(0), std::move(*content));
    // install_dir names the parent folder, not the build itself. The channel has to match both the
    // folder name under games and the key of the manifest set below.
    launcher->settings.with([&](state::Settings& s) {
      s = state::default_settings();
      s.install_dir = games.string();
      s.channel = "stable";
    });
    // The same manifest the plan runs used, so that both series of times describe one build.
    launcher->manifests.set({{"stable", records::share_manifest(m)}});

    auto runtime = async::Runtime::start({.pool_threads = 2});
    std::vector<double> snapshot_runs;
    for (int r = 0; r < kRuns; ++r) {
      const auto start = Clock::now();
      // The coroutine runs on the runtime's own thread while main blocks in get(), so the time
      // includes the hand-over between the threads. An exception escaping the coroutine is
      // rethrown here and reaches the catch below.
      std::optional<Result<json::Sorted>> got =
          asio::co_spawn(runtime->executor().get(),
                         commands::state_snapshot(launcher, std::nullopt, {runtime->pool()}),
                         asio::use_future)
              .get();
      snapshot_runs.push_back(ms_since(start));
      // Tested from the outside in, so the JSON is read only once a successful result is known to
      // be there.
      if (!got || !*got || (**got)["plan"]["kind"] != "none")
        throw std::runtime_error("snapshot failed");
    }
    const auto plan = figures(plan_runs);
    const auto snap = figures(snapshot_runs);
    fmt::print("plan_install alone: median {:.0f} ms (best {:.0f}, worst {:.0f}) over {} runs\n",
               plan.median, plan.best, plan.worst, kRuns);
    fmt::print("state_snapshot:     median {:.0f} ms (best {:.0f}, worst {:.0f}) over {} runs\n",
               snap.median, snap.best, snap.worst, kRuns);
    // The difference of the two medians, not a separately timed step: a plan of 120 ms and a
    // snapshot of 300 ms print 180 ms. A median of exactly 500 ms still counts as below.
    fmt::print("snapshot beyond the plan: {:.0f} ms; get_state logs above {:.0f} ms: {}\n",
               snap.median - plan.median, kLogAboveMs,
               snap.median > kLogAboveMs ? "above" : "below");
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "snapshot bench: {}\n", e.what());
    return 1;
  }
}
