// The clean-up's file helpers over the platform's folder handles.
#include "legacy/files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "core/platform/files.hpp"
#include "legacy/path_guard.hpp"

namespace quarvel::legacy {

// Traced for "/a/b": the parts are "/", "a" and "b", the range from first to last holds only "a",
// and the result is "/a". For "/a" the range is empty and the result is "/".
std::optional<std::filesystem::path> parent_path_of(const std::filesystem::path& path) {
  const std::vector<std::string> parts = path_components(path.native());
  // After this test at least one real name is left, so first never passes last in the range below.
  if (parts.empty() || parts.back() == "/" || parts.back() == "..")
    return std::nullopt;
  const bool absolute = parts.front() == "/";
  const auto first = parts.begin() + (absolute ? 1 : 0);
  const auto last = parts.end() - 1;
  const std::string names = fmt::format("{}", fmt::join(first, last, "/"));
  if (absolute)
    return std::filesystem::path("/" + names);
  return std::filesystem::path(names.empty() ? std::string(".") : names);
}

Result<ParentAndName> open_parent(const std::filesystem::path& path) {
  const auto parent = parent_path_of(path);
  if (!parent) {
    return fail(
        Error::format(ErrorKind::invalid, "open {}", path.string()).caused_by("no last name"));
  }
  auto dir = platform::Dir::open(*parent, true);
  if (!dir)
    return fail(std::move(dir.error()));
  // The name comes from the same split as the parent, so the two always fit together, also for a
  // path with a trailing "/".
  return ParentAndName{std::move(*dir), path_components(path.native()).back()};
}

std::optional<platform::EntryInfo> stat_no_follow(const std::filesystem::path& path) {
  auto at = open_parent(path);
  if (!at)
    return std::nullopt;
  // A failed look and a missing name both end as none, so callers cannot tell them apart.
  auto info = at->parent.stat_entry(at->name);
  if (!info || !*info)
    return std::nullopt;
  return **info;
}

Result<platform::Dir> open_real_folder(const std::filesystem::path& path) {
  auto at = open_parent(path);
  if (!at)
    return fail(std::move(at.error()));
  auto dir = at->parent.open_dir(at->name);
  if (!dir)
    return dir;
  // Asks the opened folder itself instead of its path, so the mount test is about the folder that
  // is returned.
  auto info = dir->stat();
  if (!info)
    return fail(std::move(info.error()));
  if (info->mount_root) {
    return fail(
        Error::format(ErrorKind::io, "open folder {}", dir->subject()).caused_by("mount root"));
  }
  return dir;
}

bool is_reparse_point(const platform::EntryInfo& info) {
  return info.type == platform::EntryType::link || info.mount_root;
}

// A path that cannot be examined counts as false, so false does not prove that the folder is
// missing.
bool is_real_dir(const std::filesystem::path& path) {
  const auto info = stat_no_follow(path);
  return info && info->type == platform::EntryType::folder && !is_reparse_point(*info);
}

bool is_real_file(const std::filesystem::path& path) {
  const auto info = stat_no_follow(path);
  return info && info->type == platform::EntryType::file && !is_reparse_point(*info);
}

std::vector<std::filesystem::path> list_dir_paths(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  auto dir = open_real_folder(folder);
  if (!dir)
    return paths;
  auto names = dir->list();
  if (!names)
    return paths;
  // Joins with the folder as the caller wrote it, not with a resolved path.
  for (const auto& name : *names)
    paths.push_back(folder / name);
  return paths;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    folder = ".";
  std::error_code ec;
  // An existing folder is no error here, so ec is set only when the folder cannot be made or
  // examined.
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(os_error("create folder", folder.string(), ec.value()));
  return platform::write_file_atomic(path, bytes);
}

}  // namespace quarvel::legacy
