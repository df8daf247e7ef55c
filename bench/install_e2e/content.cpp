// The install benchmark's content tool: generates the release folder, changes a share of its
// chunks for the update, and lists a packed release's chunks for the side-by-side tools.
//
//   bench_install_e2e_content generate OUT SHAPE SCALE SEED
//       The release of one shape, its sizes times SCALE (1 for the full shape):
//       default: about 2 GiB of large files (64 to 320 MiB), medium files (4 to 16 MiB, one chunk
//         each at a 16 MiB chunk size) and small files (256 B to 128 KiB, log-uniform; 20 000 of
//         them), half of the bytes compressible text, half incompressible noise;
//       large: the program (a small file) and one 3 GiB file whose 4 MiB runs alternate between
//         text and noise;
//       tiny: the program and 200 000 files of 1 to 4 KiB (uniform, about 0.5 GB), 100 to a
//         folder, six in ten of them text.
//   bench_install_e2e_content mutate RELEASE CHUNK_SIZE SHARE SEED
//       Changes SHARE (0 to 1) of the chunks of small files and, separately, of the chunks of the
//       larger files (at least one chunk when SHARE is above 0), a few bytes inside each chosen
//       chunk (file sizes stay, so no other chunk moves), and replaces one small file in 2000 by a
//       new one under a new name.
//   bench_install_e2e_content chunk-list MANIFEST BASE_URL OUT
//       One line "{hash} {url}" per distinct chunk of the manifest, in first-use order; prints the
//       chunk and byte totals.
// Deterministic for a given seed. Everything it prints goes to standard output as "key=value".
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/records/manifest.hpp"
#include "core/records/manifest_check.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// The default shape at scale 1; other scales scale the counts and budgets.
constexpr double kReferenceGiB = 2.0;
constexpr double kSmallFilesAtReference = 20'000;
// The large shape's one file and the tiny shape's files at scale 1.
constexpr double kLargeFileGiB = 3.0;
constexpr double kTinyFiles = 200'000;
constexpr std::uint64_t kTinyMin = 1024;
constexpr std::uint64_t kTinyMax = 4 * 1024;
// The program file of the large and tiny shapes.
constexpr std::uint64_t kProgramBytes = 64 * 1024;
constexpr std::uint64_t kSmallMin = 256;
constexpr std::uint64_t kSmallMax = 128 * 1024;
constexpr std::uint64_t kMediumMin = 4 * kMiB;
constexpr std::uint64_t kMediumMax = 16 * kMiB;
constexpr std::uint64_t kLargeMin = 64 * kMiB;
constexpr std::uint64_t kLargeMax = 320 * kMiB;
constexpr double kMediumShare = 0.30;  // of the whole budget; large files take the rest
constexpr std::size_t kSmallPerFolder = 100;
constexpr std::size_t kWriteBuffer = 4 * kMiB;
// One small file in this many is replaced by a new one in an update.
constexpr std::size_t kReplacedPerSmall = 2000;
constexpr std::size_t kMutatedBytes = 16;

// xoshiro256**: fast, deterministic, good enough for test data.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [lo, hi].
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// Words of a made-up language, so text compresses about as well as game data files and logs do.
class Vocabulary {
 public:
  explicit Vocabulary(std::uint64_t seed) {
    Rng rng(seed);
    words_.reserve(kWords);
    for (std::size_t i = 0; i < kWords; ++i) {
      const std::size_t length = rng.between(2, 10);
      std::string word;
      for (std::size_t k = 0; k < length; ++k)
        word += static_cast<char>('a' + rng.between(0, 25));
      words_.push_back(std::move(word));
    }
  }
  const std::string& word(Rng& rng) const {
    // Skewed towards the first words, as real text is.
    const std::uint64_t a = rng.next() % kWords;
    const std::uint64_t b = rng.next() % kWords;
    return words_[std::min(a, b)];
  }

 private:
  static constexpr std::size_t kWords = 4096;
  std::vector<std::string> words_;
};

void check(bool ok, std::string_view what, const fs::path& path) {
  if (!ok)
    throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    check(n > 0, "write", path);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

enum class Fill { noise, text, mixed };

// Writes size bytes of compressible text, incompressible noise or, mixed, runs of kWriteBuffer
// bytes that alternate between the two, to path.
void write_content(const fs::path& path, std::uint64_t size, Fill fill, std::uint64_t seed,
                   const Vocabulary& vocabulary) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open", path);
  Rng rng(seed);
  std::string buffer;
  buffer.reserve(kWriteBuffer + 64);
  std::uint64_t left = size;
  for (std::uint64_t run = 0; left > 0; ++run) {
    buffer.clear();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWriteBuffer));
    const bool compressible = fill == Fill::text || (fill == Fill::mixed && run % 2 == 0);
    if (compressible) {
      std::uint64_t line = 0;
      while (buffer.size() < want) {
        buffer += vocabulary.word(rng);
        if (rng.next() % 16 == 0)
          buffer += fmt::format("={}", rng.next() % 100000);
        buffer += (++line % 12 == 0) ? '\n' : ' ';
      }
      buffer.resize(want);
    } else {
      buffer.resize(want);
      for (std::size_t i = 0; i < want; i += 8) {
        const std::uint64_t x = rng.next();
        std::memcpy(buffer.data() + i, &x, std::min<std::size_t>(8, want - i));
      }
    }
    write_all(fd, buffer.data(), buffer.size(), path);
    left -= want;
  }
  check(::close(fd) == 0, "close", path);
}

std::uint64_t log_uniform(Rng& rng, std::uint64_t lo, std::uint64_t hi) {
  const double l = std::log(static_cast<double>(lo));
  const double h = std::log(static_cast<double>(hi));
  return static_cast<std::uint64_t>(std::exp(l + (h - l) * rng.unit()));
}

std::string small_path(std::size_t i, bool compressible) {
  static constexpr std::array<std::string_view, 3> text_ext = {"json", "cfg", "txt"};
  static constexpr std::array<std::string_view, 3> binary_ext = {"png", "ogg", "res"};
  const auto ext = compressible ? text_ext[i % 3] : binary_ext[i % 3];
  return fmt::format("assets/g{:03}/item{:05}.{}", i / kSmallPerFolder, i, ext);
}

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t compressible_bytes = 0;
  void add(std::uint64_t size, bool compressible) {
    ++files;
    bytes += size;
    if (compressible)
      compressible_bytes += size;
  }
};

Fill fill_of(bool compressible) {
  return compressible ? Fill::text : Fill::noise;
}

void print_totals(const Totals& small, const Totals& medium, const Totals& large) {
  const std::uint64_t files = small.files + medium.files + large.files;
  const std::uint64_t bytes = small.bytes + medium.bytes + large.bytes;
  const std::uint64_t compressible =
      small.compressible_bytes + medium.compressible_bytes + large.compressible_bytes;
  fmt::print(
      "files={}\nbytes={}\nsmall_files={}\nsmall_bytes={}\nmedium_files={}\n"
      "medium_bytes={}\nlarge_files={}\nlarge_bytes={}\ncompressible_bytes={}\n",
      files, bytes, small.files, small.bytes, medium.files, medium.bytes, large.files, large.bytes,
      compressible);
}

// The large shape: the program and one file of 3 GiB × scale, whole 16 MiB chunks.
int generate_large(const fs::path& out, double scale, std::uint64_t seed) {
  const Vocabulary vocabulary(seed);
  Rng rng(seed ^ 0x1a59e);
  fs::create_directories(out);
  Totals small, medium, large;
  write_content(out / "quarvel.x86_64", kProgramBytes, Fill::noise, rng.next(), vocabulary);
  small.add(kProgramBytes, false);
  constexpr std::uint64_t kChunk = 16 * kMiB;
  const auto chunks = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::llround(kLargeFileGiB * scale * static_cast<double>(kGiB) /
                                                 static_cast<double>(kChunk))));
  write_content(out / "content/world.pck", chunks * kChunk, Fill::mixed, rng.next(), vocabulary);
  large.add(chunks * kChunk, true);
  large.compressible_bytes = chunks * kChunk / 2;
  print_totals(small, medium, large);
  return 0;
}

// The tiny shape: the program and 200 000 × scale files of 1 to 4 KiB.
int generate_tiny(const fs::path& out, double scale, std::uint64_t seed) {
  const Vocabulary vocabulary(seed);
  Rng rng(seed ^ 0x7171);
  fs::create_directories(out);
  Totals small, medium, large;
  write_content(out / "quarvel.x86_64", kProgramBytes, Fill::noise, rng.next(), vocabulary);
  medium.add(kProgramBytes, false);
  const auto count = std::max<std::size_t>(20, static_cast<std::size_t>(kTinyFiles * scale));
  for (std::size_t i = 0; i < count; ++i) {
    const bool compressible = rng.next() % 10 < 6;
    const std::uint64_t size = rng.between(kTinyMin, kTinyMax);
    write_content(out / small_path(i, compressible), size, fill_of(compressible), rng.next(),
                  vocabulary);
    small.add(size, compressible);
  }
  print_totals(small, medium, large);
  return 0;
}

int generate_default(const fs::path& out, double scale, std::uint64_t seed) {
  const double gib = kReferenceGiB * scale;
  const std::uint64_t budget = static_cast<std::uint64_t>(gib * static_cast<double>(kGiB));
  const Vocabulary vocabulary(seed);
  Rng rng(seed ^ 0x5eed);
  fs::create_directories(out);
  Totals small, medium, large;

  const std::size_t small_count =
      std::max<std::size_t>(20, static_cast<std::size_t>(kSmallFilesAtReference * scale));
  for (std::size_t i = 0; i < small_count; ++i) {
    const bool compressible = rng.next() % 10 < 6;
    const std::uint64_t size = log_uniform(rng, kSmallMin, kSmallMax);
    write_content(out / small_path(i, compressible), size, fill_of(compressible), rng.next(),
                  vocabulary);
    small.add(size, compressible);
  }

  // The program itself is the first medium file.
  const std::uint64_t medium_budget =
      static_cast<std::uint64_t>(static_cast<double>(budget) * kMediumShare);
  for (std::size_t i = 0; medium.bytes < medium_budget; ++i) {
    const bool compressible = rng.next() % 2 == 0;
    const std::uint64_t size = rng.between(kMediumMin, kMediumMax);
    const fs::path path =
        i == 0 ? out / "quarvel.x86_64" : out / fmt::format("content/media/res{:03}.bin", i);
    write_content(path, size, fill_of(compressible), rng.next(), vocabulary);
    medium.add(size, compressible);
  }

  const std::uint64_t used = small.bytes + medium.bytes;
  std::uint64_t left = budget > used ? budget - used : 0;
  for (std::size_t i = 0; left >= kMediumMin; ++i) {
    std::uint64_t size = rng.between(kLargeMin, kLargeMax);
    if (size > left || left - size < kLargeMin / 2)
      size = left;
    const bool compressible = i % 2 == 0;
    write_content(out / fmt::format("content/paks/pak{:02}.pck", i), size, fill_of(compressible),
                  rng.next(), vocabulary);
    large.add(size, compressible);
    left -= size;
  }

  print_totals(small, medium, large);
  return 0;
}

int generate(const fs::path& out, std::string_view shape, double scale, std::uint64_t seed) {
  if (!(scale > 0))
    throw std::runtime_error("SCALE must be above 0");
  if (shape == "default")
    return generate_default(out, scale, seed);
  if (shape == "large")
    return generate_large(out, scale, seed);
  if (shape == "tiny")
    return generate_tiny(out, scale, seed);
  throw std::runtime_error(fmt::format("unknown shape {} (default, large or tiny)", shape));
}

// One chunk of a release file as the packer cuts it.
struct ChunkSpot {
  fs::path file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

std::vector<fs::path> release_files(const fs::path& release) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(release)) {
    if (entry.is_regular_file())
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Picks round(share × n) of the spots, in a deterministic shuffle.
std::vector<ChunkSpot> pick(std::vector<ChunkSpot> spots, double share, Rng& rng) {
  const std::size_t n =
      static_cast<std::size_t>(std::llround(share * static_cast<double>(spots.size())));
  for (std::size_t i = 0; i < n && i + 1 < spots.size(); ++i)
    std::swap(spots[i], spots[i + rng.next() % (spots.size() - i)]);
  spots.resize(std::min(n, spots.size()));
  return spots;
}

void mutate_spot(const ChunkSpot& spot, Rng& rng) {
  const int fd = ::open(spot.file.c_str(), O_RDWR | O_CLOEXEC);
  check(fd >= 0, "open", spot.file);
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(kMutatedBytes, spot.length));
  const std::uint64_t at = spot.offset + rng.next() % (spot.length - count + 1);
  std::array<char, kMutatedBytes> bytes{};
  check(::pread(fd, bytes.data(), count, static_cast<off_t>(at)) == static_cast<ssize_t>(count),
        "read", spot.file);
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<char>(bytes[i] ^ static_cast<char>(1 + rng.next() % 255));
  check(::pwrite(fd, bytes.data(), count, static_cast<off_t>(at)) == static_cast<ssize_t>(count),
        "write", spot.file);
  check(::close(fd) == 0, "close", spot.file);
}

int mutate(const fs::path& release, std::uint64_t chunk_size, double share, std::uint64_t seed) {
  if (chunk_size == 0 || !(share >= 0 && share <= 1))
    throw std::runtime_error("CHUNK_SIZE must be above 0 and SHARE within 0 and 1");
  Rng rng(seed ^ 0x0bad5eed);
  std::vector<ChunkSpot> small, larger;
  std::vector<fs::path> small_files;
  for (const fs::path& file : release_files(release)) {
    const std::uint64_t size = fs::file_size(file);
    for (std::uint64_t at = 0; at < size; at += chunk_size) {
      ChunkSpot spot{file, at, std::min(chunk_size, size - at)};
      (size < kMiB ? small : larger).push_back(std::move(spot));
    }
    if (size < kMiB && size > 0)
      small_files.push_back(file);
  }
  const auto small_picked = pick(small, share, rng);
  auto larger_picked = pick(larger, share, rng);
  // A scaled-down shape still changes one chunk, so its update has something to fetch.
  if (share > 0 && small_picked.empty() && larger_picked.empty() && !larger.empty())
    larger_picked.push_back(larger.front());
  std::uint64_t changed_raw = 0;
  for (const auto& spot : small_picked) {
    mutate_spot(spot, rng);
    changed_raw += spot.length;
  }
  for (const auto& spot : larger_picked) {
    mutate_spot(spot, rng);
    changed_raw += spot.length;
  }

  // A few small files replaced by new ones under new names: the update deletes and adds files.
  std::unordered_set<std::string> touched;
  for (const auto& spot : small_picked)
    touched.insert(spot.file.string());
  const std::size_t replace = small_files.size() / kReplacedPerSmall;
  const Vocabulary vocabulary(seed);
  std::size_t replaced = 0;
  std::uint64_t added_raw = 0;
  for (std::size_t i = 0; i < small_files.size() && replaced < replace; i += 97) {
    const fs::path& old = small_files[i];
    if (touched.contains(old.string()))
      continue;
    fs::remove(old);
    const std::uint64_t size = log_uniform(rng, kSmallMin, kSmallMax);
    write_content(release / fmt::format("assets/new/added{:05}.json", replaced), size, Fill::text,
                  rng.next(), vocabulary);
    added_raw += size;
    ++replaced;
  }
  fmt::print(
      "changed_chunks={}\nchanged_small_chunks={}\nchanged_large_chunks={}\n"
      "changed_chunk_raw_bytes={}\nreplaced_files={}\nadded_raw_bytes={}\n",
      small_picked.size() + larger_picked.size(), small_picked.size(), larger_picked.size(),
      changed_raw, replaced, added_raw);
  return 0;
}

int chunk_list(const fs::path& manifest_file, std::string_view base, const fs::path& out) {
  auto manifest = quarvel::records::load_manifest_file(manifest_file);
  if (!manifest)
    throw std::runtime_error("manifest: " + manifest.error().full_text());
  std::unordered_set<quarvel::records::HexDigest, quarvel::text::HexDigestHash> seen;
  std::string text;
  std::uint64_t stored = 0, raw = 0, large = 0;
  std::vector<std::uint64_t> large_sizes;
  for (const auto& file : manifest->files) {
    for (const auto& chunk : file.chunks) {
      if (!seen.insert(chunk.h).second)
        continue;
      auto url = quarvel::records::chunk_url(base, chunk.h);
      if (!url)
        throw std::runtime_error("chunk url: " + url.error().full_text());
      text += fmt::format("{} {}\n", chunk.h.hex(), *url);
      stored += chunk.z;
      raw += chunk.s;
      if (chunk.s >= kMiB) {
        ++large;
        large_sizes.push_back(chunk.s);
      }
    }
  }
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open", out);
  write_all(fd, text.data(), text.size(), out);
  check(::close(fd) == 0, "close", out);
  std::sort(large_sizes.begin(), large_sizes.end());
  const auto at = [&](double q) {
    return large_sizes.empty() ? std::uint64_t{0}
                               : large_sizes[static_cast<std::size_t>(
                                     q * static_cast<double>(large_sizes.size() - 1))];
  };
  fmt::print(
      "files={}\nchunks={}\nstored_bytes={}\nraw_bytes={}\nlarge_chunks={}\n"
      "large_chunk_min={}\nlarge_chunk_median={}\nlarge_chunk_max={}\n",
      manifest->files.size(), seen.size(), stored, raw, large, at(0.0), at(0.5), at(1.0));
  return 0;
}

std::uint64_t number(std::string_view text) {
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::runtime_error(fmt::format("not a number: {}", text));
  return out;
}

double fraction(std::string_view text) {
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::runtime_error(fmt::format("not a number: {}", text));
  return out;
}

constexpr std::string_view kUsage =
    "usage: bench_install_e2e_content generate OUT default|large|tiny SCALE SEED\n"
    "       bench_install_e2e_content mutate RELEASE CHUNK_SIZE SHARE SEED\n"
    "       bench_install_e2e_content chunk-list MANIFEST BASE_URL OUT\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.size() == 5 && args[0] == "generate")
      return generate(args[1], args[2], fraction(args[3]), number(args[4]));
    if (args.size() == 5 && args[0] == "mutate")
      return mutate(args[1], number(args[2]), fraction(args[3]), number(args[4]));
    if (args.size() == 4 && args[0] == "chunk-list")
      return chunk_list(args[1], args[2], args[3]);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_install_e2e_content: {}\n", e.what());
    return 1;
  }
  std::fputs(kUsage.data(), stderr);
  return 2;
}
