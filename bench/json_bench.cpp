// Reading speed of the strict JSON reader: an array of 100 000 small records (object and array
// form), a manifest-like file list, long plain strings, generic values and skipped values, as MB/s;
// and the direct string writer over the paths and hashes of such a list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace bench {

namespace json = quarvel::json;

// One stored hash with two numbers; the benchmarks read it both as an object with named keys and
// as a bare array.
struct Piece {
  std::string h;
  std::uint64_t s = 0;
  std::uint64_t z = 0;
};

// The order h, s, z is also the order in which pieces_text writes the array form, where no key
// names a value. Swapping s and z here would still parse, since both are integers, but the numbers
// would land in the wrong fields.
constexpr auto json_record(json::Tag<Piece>) {
  return json::record<Piece>("Piece", json::required("h", &Piece::h),
                             json::required("s", &Piece::s), json::required("z", &Piece::z));
}

struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool exec = false;
  std::vector<Piece> chunks;
};

// Only exec may be absent from the text; a missing key among the others is an error.
constexpr auto json_record(json::Tag<Entry>) {
  return json::record<Entry>(
      "Entry", json::required("path", &Entry::path), json::required("size", &Entry::size),
      json::required("sha256", &Entry::sha256), json::defaulted("exec", &Entry::exec),
      json::required("chunks", &Entry::chunks));
}

// Builds a repeatable hash-like string without hashing. Modulo 16 the two factors are 1 and 7, so
// digit k is (i + 7k) % 16: hex64(0) starts 07e5c3a1. The pattern repeats every 16 digits, and i
// and i + 16 give the same string, so the result can't serve as a unique key.
std::string hex64(std::size_t i) {
  std::string out(64, '0');
  static const char digits[] = "0123456789abcdef";
  for (std::size_t k = 0; k < 64; ++k)
    out[k] = digits[(i * 2654435761u + k * 40503u) % 16];
  return out;
}

// Both forms carry the same values, so the two record benchmarks differ only in shape. For i = 2
// the numbers are 14 and 6, written as "s":14,"z":6 or as the bare pair 14,6 after the hash.
std::string pieces_text(bool array_form) {
  std::string out = "[";
  for (std::size_t i = 0; i < 100000; ++i) {
    if (i != 0)
      out += ',';
    if (array_form) {
      out += "[\"" + hex64(i) + "\"," + std::to_string(i * 7) + "," + std::to_string(i * 3) + "]";
    } else {
      out += "{\"h\":\"" + hex64(i) + "\",\"s\":" + std::to_string(i * 7) +
             ",\"z\":" + std::to_string(i * 3) + "}";
    }
  }
  return out + "]";
}

// Goes through the project's own writer, so the text follows the Entry record above. Entry 250,
// for example, is data/pack_2/file_250.bin with size 1024000, exec true (250 % 50 is 0) and one
// chunk.
std::string entries_text() {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < 100000; ++i) {
    entries.push_back(
        Entry{"data/pack_" + std::to_string(i / 100) + "/file_" + std::to_string(i) + ".bin",
              i * 4096,
              hex64(i),
              i % 50 == 0,
              {Piece{hex64(i + 1), i * 4096, i}}});
  }
  return json::write_record_pretty(entries);
}

// The caller builds the text, so its cost stays outside the timed loop. The expected 100000 must
// match the loop count in pieces_text.
void run_records(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = json::parse<std::vector<Piece>>(text);
    if (!r || r->size() != 100000)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  // The rate counts bytes of input text, not the size of the parsed records.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RecordsObjectForm(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the text is built once.
  static const std::string text = pieces_text(false);
  run_records(state, text);
}
BENCHMARK(BM_RecordsObjectForm)->Unit(benchmark::kMillisecond);

void BM_RecordsArrayForm(benchmark::State& state) {
  static const std::string text = pieces_text(true);
  run_records(state, text);
}
BENCHMARK(BM_RecordsArrayForm)->Unit(benchmark::kMillisecond);

void BM_FileList(benchmark::State& state) {
  static const std::string text = entries_text();
  for (auto _ : state) {
    auto r = json::parse<std::vector<Entry>>(text);
    if (!r || r->size() != 100000)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FileList)->Unit(benchmark::kMillisecond);

void BM_PlainStrings(benchmark::State& state) {
  // 64 strings of 256 KiB, 16 MiB of characters with nothing to escape, so quotes, commas and
  // brackets hardly weigh in the figure.
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < 64; ++i)
      out += (i ? ",\"" : "\"") + std::string(256 * 1024, 'x') + "\"";
    return out + "]";
  }();
  for (auto _ : state) {
    auto r = json::parse<std::vector<std::string>>(text);
    if (!r)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainStrings)->Unit(benchmark::kMillisecond);

// Reads the same text as BM_RecordsObjectForm, so the two figures compare a generic value with
// typed records.
void BM_GenericValue(benchmark::State& state) {
  static const std::string text = pieces_text(false);
  for (auto _ : state) {
    auto r = json::parse_value(text);
    if (!r)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GenericValue)->Unit(benchmark::kMillisecond);

// A record with no members: whatever key the text holds is unknown to it.
struct Nothing {};
constexpr auto json_record(json::Tag<Nothing>) {
  return json::record<Nothing>("Nothing");
}

// Wraps the text of BM_FileList in one unknown key, adding just 12 bytes, so the two rates compare
// skipping the list with storing it.
void BM_SkippedValue(benchmark::State& state) {
  static const std::string text = "{\"unknown\":" + entries_text() + "}";
  for (auto _ : state) {
    auto r = json::parse<Nothing>(text);
    if (!r)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkippedValue)->Unit(benchmark::kMillisecond);

// The texts the records writers put out for each file of a large release: a path and two hashes.
void BM_DirectStrings(benchmark::State& state) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < 100000; ++i) {
      out.push_back("data/pack_" + std::to_string(i / 100) + "/file_" + std::to_string(i) + ".bin");
      out.push_back(hex64(i));
      out.push_back(hex64(i + 1));
    }
    return out;
  }();
  // Kept outside the loop so that clear() can reuse the buffer and later passes don't time its
  // growth.
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& text : texts)
      json::append_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Every pass writes the same strings, so the size left by the last pass stands for each of them.
  // This rate counts bytes written, not read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_DirectStrings)->Unit(benchmark::kMillisecond);

}  // namespace bench

// Defines the global main, so it has to stay outside the namespace.
BENCHMARK_MAIN();
