// The release packer: a release folder turned into the content a source serves.
//
// Test and demo infrastructure, not part of the launcher. From a folder of game files it writes,
// under one content root (the folder a content source serves as "{source}"):
//   chunks/{h[0..2]}/{h}.zst            each distinct chunk once, one Zstandard frame, named by the
//                                        SHA-256 of its raw bytes (a chunk already there is kept
//                                        when its size is the one this run's compression gives;
//                                        another size, a torn or otherwise packed file, is
//                                        rewritten)
//   {channel}/{platform}/current.json   the release manifest, compact, as the launcher writes it
//   {channel}/{platform}/current.json.zst  the same text compressed
//   channels.json                       the channel index, with this build's entry added or
//                                        replaced (the other entries kept)
// Files are cut into chunks of chunk_size bytes (a smaller file, or the rest of one, is one chunk;
// an empty file has none), walked in byte order of their '/'-separated paths. Links and anything
// that is not a regular file or folder are refused, as is a path the manifest rules refuse.
// Every file is written through the one atomic write. The chunks are read, hashed, compressed and
// written by a pool of threads (each chunk once, each chunk file written once, not flushed one by
// one: one sync of the output's file system makes them durable before the manifest is written);
// the output is the same for any thread count. A file whose size changes while it is packed is
// refused. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/error.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::packer {

struct PackOptions {
  std::filesystem::path input;
  std::filesystem::path output;
  std::string channel = "stable";
  std::string platform = "linux-x86_64";
  std::string version = "1.0.0";
  std::string created;  // empty: the current time, "YYYY-MM-DDTHH:MM:SSZ"
  std::string exe;      // empty: the first file's path
  std::uint64_t chunk_size = 4 * 1024 * 1024;
  int level = 3;
  unsigned threads = 0;  // 0: one per core
  records::Notes notes;
};

struct PackResult {
  records::Manifest manifest;
  std::string manifest_text;         // current.json
  std::string manifest_sha256;       // of manifest_text
  std::uint64_t chunks = 0;          // distinct chunks of the release
  std::uint64_t chunks_written = 0;  // of those, new in the content root
};

Result<PackResult> pack_release(const PackOptions& options);

// "{content root}/chunks/{h[0..2]}/{h}.zst"
std::filesystem::path chunk_file(const std::filesystem::path& root, const records::HexDigest& hash);

}  // namespace quarvel::packer
