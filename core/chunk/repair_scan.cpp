// The repair scan: rehash every game file, refresh or drop its index entry, compact the index.
#include "core/chunk/repair_scan.hpp"

#include <system_error>

#include "core/chunk/file_hash.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/pacing.hpp"
#include "core/platform/files.hpp"

namespace quarvel::chunk {
namespace {

// What the scan found for one file: its index entry when it is sound, none when it failed.
Result<std::optional<records::IndexEntry>> examine(const std::filesystem::path& install_dir,
                                                   const records::FileEntry& entry,
                                                   const install::TaskControl& control,
                                                   std::atomic<std::uint64_t>& done_bytes,
                                                   FileHasher& hasher) {
  const auto file = install::install_path(install_dir, entry.path);
  if (!file)
    return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*file, ec);
  if (ec || size != entry.size)
    return std::nullopt;  // missing, unreadable or another length: not read at all
  const auto mtime = platform::last_write_time_ns(*file);
  if (!mtime)
    return std::nullopt;
  auto digest =
      hasher.hash(*file, entry.size, control, [&](std::uint64_t n) { done_bytes.fetch_add(n); });
  if (!digest)
    return fail(std::move(digest.error()));
  if (!*digest || **digest != entry.sha256)
    return std::nullopt;
  return records::IndexEntry{entry.size, *mtime, std::move(**digest)};
}

}  // namespace

Result<std::vector<std::string>> verify_installed_files(const std::filesystem::path& install_dir,
                                                        const install::TaskControl& control,
                                                        std::span<const records::FileEntry> files,
                                                        std::atomic<std::uint64_t>& done_bytes,
                                                        std::atomic<std::uint64_t>& done_files,
                                                        const install::EngineLimits& limits) {
  install::LocalIndex index = install::load_index(install_dir);
  std::vector<std::string> failed;
  FileHasher hasher(limits);
  for (const auto& entry : files) {
    // Held here while paused; a cancel leaves both index files as they were.
    if (auto gate = install::wait_while_paused(control, limits); !gate)
      return fail(std::move(gate.error()));
    const std::uint64_t before = done_bytes.load();
    auto found = examine(install_dir, entry, control, done_bytes, hasher);
    if (!found)
      return fail(std::move(found.error()));
    if (*found) {
      index.insert_or_assign(entry.path, std::move(**found));
    } else {
      index.erase(entry.path);
      failed.push_back(entry.path);
    }
    done_bytes.store(before + entry.size);
    done_files.fetch_add(1);
  }
  if (auto compacted = install::compact_index(install_dir, index); !compacted)
    return fail(std::move(compacted.error()));
  return failed;
}

}  // namespace quarvel::chunk
