// The removal of the engine's own stale temporary files in ".pmh" and the staged chunks folder.
#include "core/install/stale_temporaries.hpp"

#include <string>
#include <string_view>

#include "core/install/layout.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/files.hpp"
#include "core/records/file_index.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {
namespace {

// The target name inside a temporary name of the atomic write, or empty when name has not its
// shape: ".{target}.tmp.{pid}.{n}".
std::string_view temp_target(std::string_view name) {
  const std::size_t tmp = name.rfind(".tmp.");
  if (name.size() < 2 || name.front() != '.' || tmp == std::string_view::npos || tmp < 1)
    return {};
  const std::string_view target = name.substr(1, tmp - 1);
  return platform::is_atomic_write_temp_name(name, target) ? target : std::string_view();
}

template <typename Owned>
std::size_t remove_in(const platform::Dir& dir, Owned owned) {
  auto names = dir.list();
  if (!names)
    return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const std::string_view target = temp_target(name);
    if (target.empty() || !owned(target))
      continue;
    auto info = dir.stat_entry(name);
    if (!info || !*info || (*info)->type != platform::EntryType::file)
      continue;
    if (dir.remove_file(name))
      ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& install_dir) {
  auto meta = platform::Dir::open(meta_dir(install_dir));
  if (!meta)
    return 0;
  std::size_t removed = remove_in(*meta, [](std::string_view target) {
    return target == records::index_snapshot_name || target == installed_manifest_name;
  });
  const std::string chunks =
      std::string(staging_folder_name) + "/" + std::string(staged_chunks_folder_name);
  if (auto staged = meta->walk(chunks)) {
    removed +=
        remove_in(*staged, [](std::string_view target) { return text::is_sha256_hex(target); });
  }
  return removed;
}

}  // namespace quarvel::install
