// Removal by descriptor: the listed files, the leftover folders, the count of what is left, the
// root and its parent, and the engine's user data.
#include "legacy/removal.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/log/log.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/utf8.hpp"
#include "legacy/files.hpp"
#include "legacy/legacy_constants.hpp"
#include "legacy/path_guard.hpp"

namespace quarvel::legacy {
namespace {

using platform::Dir;
using platform::EntryInfo;
using platform::EntryType;

thread_local RemovalHook current_hook;

void before_action(const Dir& folder, std::string_view name) {
  if (current_hook)
    current_hook(folder.subject(), name);
}

bool is_real_folder_entry(const EntryInfo& info) {
  return info.type == EntryType::folder && !is_reparse_point(info);
}

// The sub-folder name of folder, opened without following a link and refused when it is a mount
// root (something may have been swapped in after it was looked at).
std::optional<Dir> open_real_subfolder(const Dir& folder, std::string_view name) {
  auto sub = folder.open_dir(name);
  if (!sub)
    return std::nullopt;
  auto info = sub->stat();
  if (!info || info->mount_root)
    return std::nullopt;
  return std::move(*sub);
}

// Empties folder (links removed only with remove_links) and returns the bytes freed. Sub-folders
// are removed once empty; below max_removal_depth nothing is entered.
std::uint64_t clear_tree(const Dir& folder, bool remove_links, std::size_t depth) {
  auto names = folder.list();
  if (!names)
    return 0;
  std::uint64_t freed = 0;
  for (const auto& name : *names) {
    if (auto first = folder.stat_entry(name); !first || !*first)
      continue;
    before_action(folder, name);
    // Looked at again just before the action: what is there now decides.
    auto info = folder.stat_entry(name);
    if (!info || !*info)
      continue;
    if (is_reparse_point(**info)) {
      if (remove_links && (*info)->type == EntryType::link)
        (void)folder.remove_file(name);
      continue;
    }
    if ((*info)->type == EntryType::folder) {
      if (depth >= max_removal_depth)
        continue;
      if (auto sub = open_real_subfolder(folder, name)) {
        freed = saturating_add(freed, clear_tree(*sub, remove_links, depth + 1));
        (void)folder.remove_folder(name);
      }
      continue;
    }
    if (folder.remove_file(name))
      freed = saturating_add(freed, (*info)->size);
  }
  return freed;
}

LeftFiles count_left(const Dir& folder, std::size_t depth) {
  auto names = folder.list();
  if (!names)
    return {};
  LeftFiles out{true, 0};
  for (const auto& name : *names) {
    auto info = folder.stat_entry(name);
    if (!info) {
      out.empty = false;
      continue;
    }
    if (!*info)
      continue;  // gone since the listing
    before_action(folder, name);
    if (!is_real_folder_entry(**info) || depth >= max_removal_depth) {
      out.files =
          saturating_add(out.files, 1);  // a link or mount root counts as one file, never entered
      out.empty = false;
      continue;
    }
    auto sub = open_real_subfolder(folder, name);
    if (!sub) {
      out.files = saturating_add(out.files, 1);
      out.empty = false;
      continue;
    }
    const LeftFiles inner = count_left(*sub, depth + 1);
    out.files = saturating_add(out.files, inner.files);
    if (!inner.empty || !folder.remove_folder(name))
      out.empty = false;
  }
  return out;
}

// The manifest's paths and its program, each once.
std::set<std::string> removal_set(const LegacyManifest& manifest) {
  std::set<std::string> paths;
  for (const auto& file : manifest.files)
    paths.insert(file.path);
  if (!manifest.exe.empty())
    paths.insert(manifest.exe);
  return paths;
}

// Removes one listed file below root: each folder on the way opened without following a link
// (a link or mount root on the way leaves the path alone), the file looked at twice in its own
// folder and unlinked there. Returns the bytes freed.
std::uint64_t remove_listed_file(const Dir& root, const std::filesystem::path& root_path,
                                 const std::string& listed) {
  if (!text::is_safe_manifest_path(listed))
    return 0;
  const std::vector<std::string> parts = path_components(listed);
  const Dir* here = &root;
  std::optional<Dir> held;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto info = here->stat_entry(parts[i]);
    if (!info || !*info || !is_real_folder_entry(**info))
      return 0;
    before_action(*here, parts[i]);
    auto next = open_real_subfolder(*here, parts[i]);
    if (!next)
      return 0;
    held = std::move(next);
    here = &*held;
  }
  const std::string& name = parts.back();
  auto first = here->stat_entry(name);
  if (!first || !*first || (*first)->type == EntryType::folder || is_reparse_point(**first))
    return 0;
  const std::uint64_t size = (*first)->size;
  before_action(*here, name);
  auto second = here->stat_entry(name);
  if (second && *second && ((*second)->type == EntryType::folder || is_reparse_point(**second))) {
    return 0;
  }
  auto removed = here->remove_file(name);
  if (removed)
    return size;
  const int code = removed.error().os_code();
  if (code != ENOENT) {
    const std::string reason =
        code != 0 ? std::generic_category().message(code) : removed.error().full_text();
    log::log_line(fmt::format("launcher: legacy cleanup could not remove {}: {}",
                              text::to_utf8_lossy((root_path / listed).string()), reason));
  }
  return 0;
}

// Removes the empty folder at path when its entry is still the folder identity describes.
bool remove_empty_folder(const std::filesystem::path& path, const EntryInfo& identity) {
  auto at = open_parent(path);
  if (!at)
    return false;
  auto entry = at->parent.stat_entry(at->name);
  if (!entry || !*entry || !is_real_folder_entry(**entry) || !(*entry)->same_object(identity))
    return false;
  return static_cast<bool>(at->parent.remove_folder(at->name));
}

}  // namespace

ScopedRemovalHook::ScopedRemovalHook(RemovalHook hook)
    : previous_(std::exchange(current_hook, std::move(hook))) {}

ScopedRemovalHook::~ScopedRemovalHook() {
  current_hook = std::move(previous_);
}

RootRemoval remove_legacy_root(const LegacyEnv& env, const std::filesystem::path& root,
                               const LegacyRoot& legacy_root) {
  const Dir& folder = legacy_root.folder;
  RootRemoval out;
  for (const auto& listed : removal_set(legacy_root.manifest))
    out.freed_bytes = saturating_add(out.freed_bytes, remove_listed_file(folder, root, listed));

  for (const std::string_view name : leftover_folder_names) {
    auto info = folder.stat_entry(name);
    if (!info || !*info || !is_real_folder_entry(**info))
      continue;
    before_action(folder, name);
    if (auto sub = open_real_subfolder(folder, name)) {
      const bool remove_links = name == meta_folder_name;
      out.freed_bytes = saturating_add(out.freed_bytes, clear_tree(*sub, remove_links, 1));
      (void)folder.remove_folder(name);
    }
  }

  const LeftFiles left = count_left(folder, 1);
  out.foreign_files = left.files;
  if (left.empty && remove_empty_folder(root, legacy_root.identity)) {
    const auto parent = parent_path_of(root);
    if (parent && is_real_dir(*parent) && legacy_path_guard(env, *parent)) {
      if (auto held = open_real_folder(*parent)) {
        if (auto identity = held->stat())
          (void)remove_empty_folder(*parent, *identity);
      }
    }
  }
  return out;
}

std::uint64_t remove_tree_counting(const std::filesystem::path& path, bool remove_links) {
  auto at = open_parent(path);
  if (!at)
    return 0;
  auto info = at->parent.stat_entry(at->name);
  if (!info || !*info || !is_real_folder_entry(**info))
    return 0;
  auto sub = open_real_subfolder(at->parent, at->name);
  if (!sub)
    return 0;
  const std::uint64_t freed = clear_tree(*sub, remove_links, 1);
  (void)at->parent.remove_folder(at->name);
  return freed;
}

LeftFiles count_left_files(const std::filesystem::path& path) {
  auto folder = open_real_folder(path);
  if (!folder)
    return {};
  return count_left(*folder, 1);
}

std::uint64_t remove_legacy_userdata(const LegacyEnv& env) {
  const auto& base = env.windows ? env.roaming_app_data : env.local_app_data;
  if (!base)
    return 0;
  const std::string_view engine = env.windows ? engine_folder_name_windows : engine_folder_name;
  auto data = Dir::open(*base, true);
  if (!data)
    return 0;
  // A, B and C, each looked at and opened in the one before, never through a link.
  auto step = [](const Dir& in, std::string_view name) -> std::optional<Dir> {
    auto info = in.stat_entry(name);
    if (!info || !*info || !is_real_folder_entry(**info))
      return std::nullopt;
    return open_real_subfolder(in, name);
  };
  auto engine_dir = step(*data, engine);
  if (!engine_dir)
    return 0;
  auto userdata_dir = step(*engine_dir, engine_userdata_folder_name);
  if (!userdata_dir)
    return 0;
  const auto game_path = *base / engine / engine_userdata_folder_name / pellmarsh_folder_name;
  if (!legacy_path_guard(env, game_path))
    return 0;
  auto game_dir = step(*userdata_dir, pellmarsh_folder_name);
  if (!game_dir)
    return 0;
  const std::uint64_t freed = clear_tree(*game_dir, false, 1);
  (void)userdata_dir->remove_folder(pellmarsh_folder_name);
  log::log_line(fmt::format("launcher: legacy cleanup removed userdata {} freed={} bytes",
                            text::to_utf8_lossy(game_path.string()), freed));
  return freed;
}

}  // namespace quarvel::legacy
