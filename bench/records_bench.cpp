// Measures validate_manifest on a generated manifest of 100 000 files and prints its MB/s.
#include <benchmark/benchmark.h>

#include <string>

#include "core/records/manifest_check.hpp"

namespace {

using namespace quarvel::records;

// The text comes from the project's own writer, so its size follows the output format; 100 000
// files over 250 folders gives 400 per folder.
std::string generated_manifest(int files) {
  Manifest m;
  m.schema = 1;
  m.game = "quarvel";
  m.channel = "stable";
  m.platform = "linux-x86_64";
  m.version = "1.0.0";
  m.created = "2024-05-01T10:00:00Z";
  m.exe = "bin/quarvel";
  m.notes.items = {"Generated for the benchmark"};
  const auto hash = HexDigest::from_text(std::string(64, 'a'));
  m.files.reserve(files);
  // The size equals the sum of the two chunks' s, 2 MiB + 1 MiB = 3 MiB. Having i in the name
  // keeps paths unique while folders repeat: file 251 goes to data/pack1.
  for (int i = 0; i < files; ++i) {
    m.files.push_back(FileEntry{
        .path = "data/pack" + std::to_string(i % 250) + "/asset_" + std::to_string(i) + ".bin",
        .size = 3 << 20,
        .sha256 = hash,
        .exec = false,
        .chunks = {Chunk{.h = hash, .s = 2 << 20, .z = 1 << 20},
                   Chunk{.h = hash, .s = 1 << 20, .z = 1 << 19}}});
  }
  return write_manifest_text(m);
}

void validate_manifest_100k(benchmark::State& state) {
  // Built before the loop, so generation stays out of the measured time.
  const std::string text = generated_manifest(100000);
  for (auto _ : state) {
    auto manifest = validate_manifest(text);
    if (!manifest) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError(manifest.error().full_text().c_str());
      break;
    }
    benchmark::DoNotOptimize(manifest->files.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  // This flag multiplies the value by the iterations and divides by the elapsed time, giving
  // decimal MB/s.
  state.counters["MB"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
  state.counters["manifest_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(validate_manifest_100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
