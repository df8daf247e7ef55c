// The repair scan: rehash every game file, refresh or drop its index entry, compact the index.
#include "core/repair/repair_scan.hpp"

#include <future>

#include "core/install/local_index.hpp"
#include "core/repair/file_hash.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::repair {

Result<std::vector<std::string>> verify_installed_files(const std::filesystem::path& install_dir,
                                                        const install::TaskControl& control,
                                                        std::span<const records::FileEntry> files,
                                                        std::atomic<std::uint64_t>& done_bytes,
                                                        std::atomic<std::uint64_t>& done_files,
                                                        const install::EngineLimits& limits) {
  // The index is only needed once every file is hashed: it loads beside the scan's threads. Nothing
  // writes it meanwhile (the task is the folder's one writer until it compacts below).
  auto loading = std::async(std::launch::async, [&] { return install::load_index(install_dir); });

  // Each file is opened by its manifest path below the install folder, on the thread that reads
  // it; a path that is not safe to join there fails the file (as install_path refuses it).
  auto ref_of = [&](std::size_t i) {
    const records::FileEntry& entry = files[i];
    return text::is_safe_relative_path(entry.path) ? FileRef{entry.path, entry.size}
                                                   : FileRef{{}, entry.size};
  };

  std::vector<std::string> failed;
  // Every file's outcome, merged into the index once the scan is over. Sized once for a change of
  // every file, so the hand-back never copies what it gathered.
  records::IndexChanges changes;
  std::size_t text_bytes = 0;
  for (const records::FileEntry& entry : files)
    text_bytes += entry.path.size() + entry.sha256.size();
  changes.reserve(files.size(), text_bytes);
  // Called in manifest order, one file at a time. A sound file's digest is the manifest's, whose
  // text the entry takes.
  auto on_file = [&](std::size_t i, std::optional<FileDigest> digest, std::uint64_t hashed) {
    const records::FileEntry& entry = files[i];
    if (digest && text::is_digest_of(entry.sha256, digest->sha256)) {
      changes.assign(entry.path, entry.size, digest->mtime, entry.sha256);
    } else {
      changes.erase(entry.path);
      failed.push_back(entry.path);
    }
    // The rest of its size: a file that failed part-way, or before any read, still counts whole,
    // while the pieces of files still being read go on adding to the counter.
    done_bytes.fetch_add(entry.size - hashed);
    done_files.fetch_add(1);
  };
  // A cancel leaves both index files as they were.
  if (auto read = hash_files(
          install_dir, files.size(), ref_of, control,
          [&](std::uint64_t n) { done_bytes.fetch_add(n); }, on_file, limits);
      !read) {
    return fail(std::move(read.error()));
  }
  install::LocalIndex index = loading.get();
  index.apply(std::move(changes));
  if (auto compacted = install::compact_index(install_dir, index); !compacted)
    return fail(std::move(compacted.error()));
  return failed;
}

}  // namespace quarvel::repair
