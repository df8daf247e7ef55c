// Where chunk bytes already lie in an install folder: a hint per chunk hash (the file, the offset
// and the length), checked against the hash by whoever reads it; and a set of chunk hashes for
// lookups (ChunkSet).
//
// An update of a large release knows a place for nearly every chunk of it, so the places are kept
// small: each file is named once, by its name below one of two roots of the install folder (the
// folder itself, for game files at their manifest paths, or the staging files folder, for files
// being assembled), packed with the other names in one text; a place is the file's number, the
// offset and the length. Paths are built only when a place is looked up. A plain value, owned by
// one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records/manifest.hpp"

namespace quarvel::install {

// Where the name of a file that holds chunk bytes lies: a manifest path below the install folder,
// or a name in its staging files folder.
enum class SourceRoot : unsigned char { install, staged_files };

// One place where a chunk's raw bytes are expected.
struct ChunkSource {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // the chunk's raw size s
  SourceRoot root = SourceRoot::install;

  bool operator==(const ChunkSource&) const = default;
};

// Chunk hashes sorted once for lookups: a release of many small files has one per chunk, and a
// sorted list holds them in less than half of a hash set's memory.
class ChunkSet {
 public:
  ChunkSet() = default;
  explicit ChunkSet(const std::vector<records::Chunk>& chunks);
  // The chunks of the listed files of manifest.
  ChunkSet(const records::Manifest& manifest, std::span<const std::size_t> files);
  bool contains(const records::HexDigest& hash) const;
  // The place of hash among the set's hashes (0 to size() - 1), or size() when it is not one.
  std::size_t index_of(const records::HexDigest& hash) const;
  std::size_t size() const { return sorted_.size(); }

 private:
  explicit ChunkSet(std::vector<records::HexDigest> hashes);
  std::vector<records::HexDigest> sorted_;
};

// Chunk hash to one place of its bytes.
class ChunkSources {
 public:
  using FileId = std::uint32_t;

  ChunkSources() = default;
  explicit ChunkSources(std::filesystem::path install_dir) : install_dir_(std::move(install_dir)) {}

  // Names a file for the places that follow, or none when name is no safe manifest path (for the
  // install folder) or no plain file name (for the staging files folder): such a file offers no
  // bytes.
  std::optional<FileId> add_file(SourceRoot root, std::string_view name);

  // The place of hash at offset in file, unless hash has one already (first place found stays).
  void add(const records::HexDigest& hash, FileId file, std::uint64_t offset, std::uint64_t length);
  // The same, replacing an older place of hash.
  void replace(const records::HexDigest& hash, FileId file, std::uint64_t offset,
               std::uint64_t length);
  void erase(const records::HexDigest& hash);

  bool contains(const records::HexDigest& hash) const { return places_.contains(hash); }
  std::optional<ChunkSource> find(const records::HexDigest& hash) const;
  // Whether the place of hash is at offset in the file of that name below root.
  bool is_at(const records::HexDigest& hash, SourceRoot root, std::string_view name,
             std::uint64_t offset) const;
  std::size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }

  // The same hashes at the same places (however the files were named).
  bool operator==(const ChunkSources& other) const;

  // Calls f(hash, source) for every place, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [hash, place] : places_)
      f(hash, source_of(place));
  }

 private:
  struct Place {
    FileId file;
    std::uint64_t offset;
    std::uint64_t length;
  };
  struct File {
    std::uint32_t name_at;
    std::uint32_t name_bytes;
    SourceRoot root;
  };

  ChunkSource source_of(const Place& place) const;
  std::string_view name_of(const File& file) const {
    return std::string_view(names_).substr(file.name_at, file.name_bytes);
  }

  std::filesystem::path install_dir_;
  std::unordered_map<records::HexDigest, Place, text::HexDigestHash> places_;
  std::vector<File> files_;
  std::string names_;
};

}  // namespace quarvel::install
