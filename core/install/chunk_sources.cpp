// The chunk places of an install folder, their files named once in one text.
#include "core/install/chunk_sources.hpp"

#include <algorithm>
#include <limits>

#include "core/install/layout.hpp"
#include "core/text/safe_path.hpp"

namespace quarvel::install {
namespace {

// A name straight inside the staging files folder.
bool is_plain_name(std::string_view name) {
  // The length 3 is given because a view built from the literal alone would end at its NUL byte
  // and leave that byte out of the search. Names such as "a/b" or ".." are refused, so a joined
  // name stays directly in its folder.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

ChunkSet::ChunkSet(std::vector<records::HexDigest> hashes) : sorted_(std::move(hashes)) {
  // Sorting comes first: unique drops only neighbouring duplicates, and both lookups are binary
  // searches. Hashes given as B, A, B end as A, B, so size() is 2 and index_of(B) is 1.
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
}

ChunkSet::ChunkSet(const std::vector<records::Chunk>& chunks)
    : ChunkSet([&] {
        std::vector<records::HexDigest> hashes;
        hashes.reserve(chunks.size());
        for (const auto& chunk : chunks)
          hashes.push_back(chunk.h);
        return hashes;
      }()) {}

ChunkSet::ChunkSet(const records::Manifest& manifest, std::span<const std::size_t> files)
    : ChunkSet([&] {
        std::size_t count = 0;
        // This counting pass reads with at(), which throws on an index outside the manifest. The
        // second pass can therefore use the unchecked operator on the same indexes.
        for (const std::size_t i : files)
          count += manifest.files.at(i).chunks.size();
        std::vector<records::HexDigest> hashes;
        hashes.reserve(count);
        for (const std::size_t i : files) {
          for (const auto& chunk : manifest.files[i].chunks)
            hashes.push_back(chunk.h);
        }
        return hashes;
      }()) {}

bool ChunkSet::contains(const records::HexDigest& hash) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), hash);
}

std::size_t ChunkSet::index_of(const records::HexDigest& hash) const {
  // lower_bound gives the first hash not less than the one asked for, which may be a different
  // hash or the end, so both are tested before the position counts as a match.
  const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), hash);
  return at != sorted_.end() && *at == hash ? static_cast<std::size_t>(at - sorted_.begin())
                                            : sorted_.size();
}

std::optional<ChunkSources::FileId> ChunkSources::add_file(SourceRoot root, std::string_view name) {
  const bool usable =
      root == SourceRoot::install ? text::is_safe_manifest_path(name) : is_plain_name(name);
  // Both limits protect the narrowing casts below: a file's number must fit FileId, and the start
  // and length of its name must fit 32 bits.
  if (!usable || files_.size() >= std::numeric_limits<FileId>::max() ||
      names_.size() + name.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // The start is taken from names_ before the name is appended. After "a.bin" (5 bytes), the name
  // "data/b" is recorded as start 5, length 6.
  files_.push_back(File{static_cast<std::uint32_t>(names_.size()),
                        static_cast<std::uint32_t>(name.size()), root});
  names_ += name;
  return static_cast<FileId>(files_.size() - 1);
}

void ChunkSources::add(const records::HexDigest& hash, FileId file, std::uint64_t offset,
                       std::uint64_t length) {
  // The file number is stored unchecked and later indexes files_ directly, so it must come from
  // add_file of this same object.
  places_.try_emplace(hash, Place{file, offset, length});
}

void ChunkSources::replace(const records::HexDigest& hash, FileId file, std::uint64_t offset,
                           std::uint64_t length) {
  places_.insert_or_assign(hash, Place{file, offset, length});
}

void ChunkSources::erase(const records::HexDigest& hash) {
  // Only the place goes; the file's entry and name stay, which keeps the numbers of all other
  // files valid.
  places_.erase(hash);
}

std::optional<ChunkSource> ChunkSources::find(const records::HexDigest& hash) const {
  const auto found = places_.find(hash);
  if (found == places_.end())
    return std::nullopt;
  return source_of(found->second);
}

bool ChunkSources::operator==(const ChunkSources& other) const {
  if (size() != other.size())
    return false;
  // With equal sizes, finding each hash of this side in the other proves the same set. Built
  // sources are compared, not file numbers, so the order of add_file calls does not matter, but
  // the install folder does.
  for (const auto& [hash, place] : places_) {
    if (other.find(hash) != source_of(place))
      return false;
  }
  return true;
}

bool ChunkSources::is_at(const records::HexDigest& hash, SourceRoot root, std::string_view name,
                         std::uint64_t offset) const {
  const auto found = places_.find(hash);
  if (found == places_.end() || found->second.offset != offset)
    return false;
  // The packed name is compared as it stands, so no path is built; the length plays no part in the
  // answer.
  const File& file = files_[found->second.file];
  return file.root == root && name_of(file) == name;
}

ChunkSource ChunkSources::source_of(const Place& place) const {
  const File& file = files_[place.file];
  const std::string_view name = name_of(file);
  ChunkSource out{{}, place.offset, place.length, file.root};
  if (file.root == SourceRoot::staged_files) {
    out.file = staged_files_dir(install_dir_) / name;
  } else if (auto path = install_path(install_dir_, name)) {
    out.file = std::move(*path);  // always: the name was taken as a safe path
  }
  return out;
}

}  // namespace quarvel::install
