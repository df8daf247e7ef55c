// quarvel-pack: packs a release folder into a content source's tree (see pack.hpp).
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/packer/pack.hpp"

namespace {

// One string literal, so data() ends in a null and can go to fputs as it is.
constexpr std::string_view usage =
    "usage: quarvel-pack --input DIR --output ROOT [--channel stable] [--platform linux-x86_64]\n"
    "                    [--version 1.0.0] [--created ISO-TIME] [--exe PATH]\n"
    "                    [--chunk-size BYTES] [--level N] [--threads N (0: one per core)]\n";

// Checked before the cast to unsigned; 0 passes too, and pack_release turns it into one thread per
// core.
constexpr std::uint64_t kMaxThreads = 1024;

// The whole text has to be digits: "12k" stops at the k and fails, as do an empty text, a sign and
// an overflow. After a failure out may still have changed (12 here).
bool parse_number(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::packer::PackOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Each option takes a value, so a lone last word ends in the usage text.
    if (i + 1 >= argc) {
      std::fputs(usage.data(), stderr);
      return 2;
    }
    const std::string value = argv[++i];
    std::uint64_t number = 0;
    if (arg == "--input") {
      options.input = value;
    } else if (arg == "--output") {
      options.output = value;
    } else if (arg == "--channel") {
      options.channel = value;
    } else if (arg == "--platform") {
      options.platform = value;
    } else if (arg == "--version") {
      options.version = value;
    } else if (arg == "--created") {
      options.created = value;
    } else if (arg == "--exe") {
      options.exe = value;
    } else if (arg == "--chunk-size" && parse_number(value, number)) {
      // A number that fails its check falls through to the last else, like an unknown option. A
      // chunk size of 0 passes here; pack_release refuses it, which gives exit code 1, not 2.
      options.chunk_size = number;
    } else if (arg == "--level" && parse_number(value, number) && number <= 22) {
      options.level = static_cast<int>(number);
    } else if (arg == "--threads" && parse_number(value, number) && number <= kMaxThreads) {
      options.threads = static_cast<unsigned>(number);
    } else {
      std::fputs(usage.data(), stderr);
      return 2;
    }
  }
  if (options.input.empty() || options.output.empty()) {
    std::fputs(usage.data(), stderr);
    return 2;
  }
  auto packed = quarvel::packer::pack_release(options);
  if (!packed) {
    fmt::print(stderr, "quarvel-pack: {}\n", packed.error().full_text());
    return 1;
  }
  // Chunks are counted once per distinct hash, so two identical one-chunk files give 1; new ones
  // are those written in this run.
  fmt::print("quarvel-pack: {} {} {}: {} files, {} chunks ({} new), manifest {}\n", options.channel,
             options.platform, packed->manifest.version, packed->manifest.files.size(),
             packed->chunks, packed->chunks_written, packed->manifest_sha256);
  return 0;
}
