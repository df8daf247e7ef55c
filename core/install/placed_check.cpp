// The check of files found in place without a vouching record, and its use by the plan.
#include "core/install/placed_check.hpp"

#include <string>
#include <unordered_set>

#include "core/install/folder_cache.hpp"
#include "core/install/layout.hpp"
#include "core/platform/file.hpp"
#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {

// Looks for chunks that already sit in their final files and takes them off an install plan's
// download list. The plan's files to write are walked, and each regular file of the right size
// that the index does not vouch for is hashed chunk by chunk. Matching chunks gather in one
// ChunkSources shared by the whole walk, and the download list is filtered against it at the end.
// The plan must have been made from the same target, since its file numbers index target.files.
bool needs_placed_check(const records::FileEntry& entry, const LocalIndex& index,
                        std::uint64_t size_on_disk, std::uint64_t mtime_on_disk) {
  if (size_on_disk != entry.size)
    return false;
  const auto known = index.find(entry.path);
  return known == index.end() || known->second.size != size_on_disk ||
         known->second.mtime != mtime_on_disk;
}

bool check_placed_file(const std::filesystem::path& target, const records::FileEntry& entry,
                       const LocalIndex& index, std::uint64_t max_chunk_bytes,
                       ChunkSources& sources) {
  auto file = platform::File::open(target);
  if (!file)
    return false;
  auto info = file->stat();
  if (!info || info->type != platform::EntryType::file ||
      !needs_placed_check(entry, index, info->size, platform::index_time_ns(info->mtime_ns))) {
    return false;
  }
  text::Sha256 digest;
  std::optional<ChunkSources::FileId> file_id;
  bool whole = true;
  std::uint64_t offset = 0;
  std::string piece;
  for (const auto& chunk : entry.chunks) {
    // offset never passes info->size, so the subtraction cannot wrap. With size 10 and chunks of 6
    // and 5, the second finds 5 > 4 and ends the walk; the first keeps its place in sources.
    if (chunk.s > max_chunk_bytes || chunk.s > info->size - offset)
      return false;
    piece.resize(static_cast<std::size_t>(chunk.s));
    if (!file->read_exact_at(offset, piece))
      return false;
    if (records::HexDigest::of(piece) == chunk.h) {
      // The file is named only at its first matching chunk, so one without a match adds nothing.
      if (!file_id)
        file_id = sources.add_file(SourceRoot::install, entry.path);
      if (file_id)
        sources.replace(chunk.h, *file_id, offset, chunk.s);
    } else {
      // The walk goes on, as later chunks may still match; only the whole-file digest is given up.
      whole = false;
    }
    if (whole)
      digest.update(piece);
    offset += chunk.s;
  }
  // The offset test rejects a chunk list that covers less than the file.
  return whole && offset == info->size && records::HexDigest(digest.finish()) == entry.sha256;
}

void drop_placed_chunks(const std::filesystem::path& install_dir, const records::Manifest& target,
                        const EngineLimits& limits, InstallPlan& plan) {
  if (plan.chunks_to_download.empty())
    return;
  drop_placed_chunks(install_dir, target, limits, plan, load_index(install_dir));
}

void drop_placed_chunks(const std::filesystem::path& install_dir, const records::Manifest& target,
                        const EngineLimits& limits, InstallPlan& plan, const LocalIndex& index) {
  if (plan.chunks_to_download.empty())
    return;
  // Without a cache (the install folder cannot be opened) every file is looked for itself.
  auto folders = FolderCache::open(install_dir, limits.apply_open_folders);
  ChunkSources found(install_dir);
  for (const std::size_t i : plan.files_to_write) {
    const auto& entry = target.files[i];
    // Only a folder known to be missing skips the file; a failed look-up falls through to the
    // check.
    if (folders) {
      if (auto there = folders->find(split_manifest_path(entry.path).first);
          there && *there == nullptr)
        continue;
    }
    // The verdict is dropped because even a whole file stays in files_to_write; only its chunks
    // count here.
    if (auto path = install_path(install_dir, entry.path))
      (void)check_placed_file(*path, entry, index, limits.max_chunk_bytes, found);
  }
  if (found.empty())
    return;
  // The totals fall in the same step as each removal, so they keep matching the list.
  std::erase_if(plan.chunks_to_download, [&](const records::Chunk& chunk) {
    if (!found.contains(chunk.h))
      return false;
    plan.bytes -= chunk.z;
    plan.raw_bytes -= chunk.s;
    return true;
  });
}

}  // namespace quarvel::install
