// A SIGKILL sweep of the install engine: a fresh install and an update of a generated release
// (about 0.2 GiB, 2 000 files, default QUARVEL_SWEEP_SCALE 1), each run in a child process that is
// killed after a random 0.5 to 3 s, again and again (a finished run starts over from the same
// start), until the number of kills is reached. Prints, per kind: kills, completed runs, chunks
// and bytes asked for against what the runs needed, bytes in flight at the kills (asked for by a
// life and not on disk after it), chunks asked for again after they lay verified on disk, chunks
// asked for twice within one life, lives that kept no new work, and every completed run's folder
// checked byte for byte. Bytes asked for count each request at its chunk's stored size (a body
// cut by the kill counts whole), so they are an upper bound of what was sent.
//
//   bench_install_kill_sweep [INSTALL_KILLS [UPDATE_KILLS]]     (defaults 144 and 140)
//
// QUARVEL_SWEEP_LIFE_MS="MIN,MAX" sets the lives' range in milliseconds (an update of a tenth of
// the release is often done within half a second on loopback: shorter lives land in it).
// Serves the release with the TLS test service on 127.0.0.1; everything lives in one temporary
// folder, removed at the end. Not a test: it prints figures and exits 0 unless a run failed.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "core/install/plan.hpp"
#include "tests/core/install/child_runs.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace {

namespace qtest = quarvel::testing;
namespace records = quarvel::records;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kChunk = 1024 * 1024;

// About 0.2 GiB at scale 1: 2 000 files of 1 to 60 KiB in 40 folders, half of them compressible,
// and 7 large files of 4 to 24 chunks. Version 2 changes about a tenth of the files and drops
// every 50th.
qtest::ReleaseFiles sweep_release(int version, double scale) {
  qtest::ReleaseFiles files;
  const int small = static_cast<int>(2000 * scale);
  for (int i = 0; i < small; ++i) {
    if (version == 2 && i % 50 == 7)
      continue;
    const std::uint32_t seed = (version == 2 && i % 10 == 3) ? 90000 + i : 1000 + i;
    const std::size_t size = 1024 + static_cast<std::size_t>((i * 7919) % (59 * 1024));
    files[fmt::format("data/d{:02}/f{:04}.pck", i % 40, i)] =
        i % 2 ? qtest::release_bytes(size, seed) : qtest::noise_bytes(size, seed);
  }
  const int large_chunks[] = {24, 16, 12, 8, 8, 6, 4};
  for (int k = 0; k < 7; ++k) {
    const std::uint32_t seed = (version == 2 && k == 2) ? 7700 + k : 700 + k;
    const auto size = static_cast<std::size_t>(large_chunks[k] * kChunk * scale) + 333;
    files[fmt::format("packs/p{}.pck", k)] =
        k % 2 ? qtest::release_bytes(size, seed) : qtest::noise_bytes(size, seed);
  }
  return files;
}

struct Totals {
  int kills = 0;
  int completed = 0;
  int idle_lives = 0;  // killed lives that kept no new verified chunk
  std::uint64_t asked = 0;
  std::uint64_t needed = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t max_in_flight = 0;
  std::uint64_t asked_again_verified = 0;
  std::uint64_t asked_twice_in_a_life = 0;
  int wrong_trees = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int install_kills = argc > 1 ? std::atoi(argv[1]) : 144;
  const int update_kills = argc > 2 ? std::atoi(argv[2]) : 140;
  const char* scale_text = std::getenv("QUARVEL_SWEEP_SCALE");
  const double scale = scale_text != nullptr ? std::atof(scale_text) : 1.0;
  qtest::TempFolder temp;
  const auto root = temp / "content";
  qtest::write_release(temp / "v1", sweep_release(1, scale));
  qtest::write_release(temp / "v2", sweep_release(2, scale));
  const auto v1 = qtest::pack(temp / "v1", root, "1.0.0", kChunk);
  const auto v2 = qtest::pack(temp / "v2", root, "2.0.0", kChunk);
  qtest::write_text(temp / "v1.json", v1.result.manifest_text);
  qtest::write_text(temp / "v2.json", v2.result.manifest_text);
  qtest::Source a(root), b(root);
  const std::vector<std::string> sources{a.base(), b.base()};
  const auto log = temp / "child.log";
  std::uint64_t release_stored = 0;
  for (const auto& f : v1.result.manifest.files)
    for (const auto& c : f.chunks)
      release_stored += c.z;
  std::printf("release: %zu files, %.1f MiB stored\n", v1.result.manifest.files.size(),
              static_cast<double>(release_stored) / (1 << 20));

  const auto installed_v1 = temp / "installed-v1";
  if (qtest::run_child(installed_v1, temp / "v1.json", sources, {}, log) != 0) {
    std::fprintf(stderr, "the start of the update could not be installed\n");
    return 1;
  }
  std::mt19937 random(20261217);
  int shortest = 500;
  int longest = 3000;
  if (const char* lives = std::getenv("QUARVEL_SWEEP_LIFE_MS"))
    std::sscanf(lives, "%d,%d", &shortest, &longest);
  std::uniform_int_distribution<int> life_ms(shortest, longest);

  struct Kind {
    const char* name;
    const qtest::Packed& target;
    std::filesystem::path release;
    std::filesystem::path manifest;
    bool update;
    int kills;
  };
  bool failed = false;
  for (const Kind& kind : {Kind{"install", v1, temp / "v1", temp / "v1.json", false, install_kills},
                           Kind{"update", v2, temp / "v2", temp / "v2.json", true, update_kills}}) {
    const records::Manifest& target = kind.target.result.manifest;
    std::map<std::string, std::uint64_t> stored;
    for (const auto& f : target.files)
      for (const auto& c : f.chunks)
        stored.emplace(c.h.hex(), c.z);
    auto ours = [&](std::set<std::string> hashes) {
      std::erase_if(hashes, [&](const std::string& h) { return !stored.contains(h); });
      return hashes;
    };
    qtest::RequestsSince asked_since({&a, &b});
    Totals t;
    const auto started = Clock::now();
    int run = 0;
    while (t.kills < kind.kills) {
      const auto dir = temp / fmt::format("{}-{}", kind.name, run++);
      if (kind.update)
        qtest::copy_tree(installed_v1, dir);
      t.needed += quarvel::install::plan_install(dir, target).bytes;
      for (bool done = false; !done;) {
        const bool last = t.kills >= kind.kills;
        const std::set<std::string> before = ours(qtest::verified_on_disk(dir, target, kChunk));
        const int status = last ? qtest::run_child(dir, kind.manifest, sources, {}, log)
                                : qtest::run_child(dir, kind.manifest, sources, {}, log,
                                                   std::chrono::milliseconds(life_ms(random)));
        done = status == 0;
        if (last && !done) {
          std::fprintf(stderr, "%s: the last run failed: %s\n", kind.name,
                       qtest::read_text(log).c_str());
          return 1;
        }
        const std::set<std::string> after = ours(qtest::verified_on_disk(dir, target, kChunk));
        std::set<std::string> asked;
        std::uint64_t lost = 0;
        for (const auto& hash : asked_since.take()) {
          const std::uint64_t z = stored.contains(hash) ? stored.at(hash) : 0;
          t.asked += z;
          t.asked_twice_in_a_life += asked.insert(hash).second ? 0 : 1;
          t.asked_again_verified += before.contains(hash) ? 1 : 0;
          if (!done && !after.contains(hash))
            lost += z;
        }
        if (!done) {
          ++t.kills;
          t.idle_lives += after.size() > before.size() ? 0 : 1;
          t.in_flight += lost;
          t.max_in_flight = std::max(t.max_in_flight, lost);
        }
      }
      ++t.completed;
      if (!qtest::same_tree(kind.release, dir)) {
        ++t.wrong_trees;
        failed = true;
      }
      std::filesystem::remove_all(dir);
    }
    const double mib = 1 << 20;
    std::printf(
        "%s: %d kills, %d completed runs (%.0f s); asked %.1f MiB for %.1f MiB needed (%.2fx); "
        "in flight at the kills %.1f MiB (at most %.1f MiB at one); chunks asked again after "
        "they lay verified: %llu; asked twice in one life: %llu; lives that kept nothing new: "
        "%d; folders not byte-identical: %d\n",
        kind.name, t.kills, t.completed,
        std::chrono::duration<double>(Clock::now() - started).count(),
        static_cast<double>(t.asked) / mib, static_cast<double>(t.needed) / mib,
        t.needed ? static_cast<double>(t.asked) / static_cast<double>(t.needed) : 0.0,
        static_cast<double>(t.in_flight) / mib, static_cast<double>(t.max_in_flight) / mib,
        static_cast<unsigned long long>(t.asked_again_verified),
        static_cast<unsigned long long>(t.asked_twice_in_a_life), t.idle_lives, t.wrong_trees);
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}
