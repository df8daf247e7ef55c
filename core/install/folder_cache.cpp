// The apply step's folder cache: one lookup and at most one creation per folder and run.
#include "core/install/folder_cache.hpp"

#include <cerrno>

namespace quarvel::install {

Result<FolderCache> FolderCache::open(const std::filesystem::path& install_dir,
                                      std::size_t max_open_folders) {
  auto root = platform::Dir::open(install_dir, true);
  if (!root)
    return fail(std::move(root.error()));
  return FolderCache(std::move(*root), max_open_folders);
}

Result<const platform::Dir*> FolderCache::ensure(std::string_view relative) {
  return get(relative, true);
}

Result<const platform::Dir*> FolderCache::find(std::string_view relative) {
  return get(relative, false);
}

std::vector<std::string> FolderCache::take_made_in() {
  // The list is copied out before the set is cleared, so a folder made later under the same parent
  // is reported again by the next call.
  std::vector<std::string> out(made_in_.begin(), made_in_.end());
  made_in_.clear();
  return out;
}

Result<const platform::Dir*> FolderCache::get(std::string_view relative, bool create) {
  // The empty path ends the recursion over parents. The root is held outside open_, so clearing
  // the map never closes it.
  if (relative.empty())
    return &root_;
  // The pointer leads into the map: adding folders leaves it valid, but a later lookup that
  // empties the map does not. Callers should use it before asking for another folder.
  if (const auto known = open_.find(std::string(relative)); known != open_.end())
    return &known->second;
  if (!create && missing_.contains(std::string(relative)))
    return nullptr;
  // Dropping every handle keeps the descriptors bounded; the ones in use right now are on the
  // call stack only as names, never as pointers into the map.
  if (open_.size() >= max_open_)
    open_.clear();

  // "a/b/c" splits into parent "a/b" and name "c"; a path without a slash has the root as its
  // parent.
  const std::size_t slash = relative.rfind('/');
  const std::string_view parent_path =
      slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // Any clearing happens on the way down, before this call returns, so the parent pointer stays
  // valid for the rest of the function.
  auto parent = get(parent_path, create);
  if (!parent)
    return fail(std::move(parent.error()));
  if (*parent == nullptr)
    return nullptr;

  auto refused = [&] {
    return fail(ErrorKind::io, "refuse to use {}/{}: not a folder of this install",
                (*parent)->subject(), name);
  };
  auto opened = (*parent)->open_dir(name);
  if (!opened && opened.error().os_code() == ENOENT) {
    if (!create) {
      missing_.emplace(relative);
      return nullptr;
    }
    // EEXIST means the folder appeared after the failed open. It is then opened like any other,
    // but its parent is not recorded, since nothing was made here.
    if (auto made = (*parent)->make_folder(name); !made) {
      if (made.error().os_code() != EEXIST)
        return fail(std::move(made.error()));
    } else {
      made_in_.emplace(parent_path);
    }
    // Everything remembered as absent is forgotten, because the new folder's own path may be among
    // it and find would go on answering none.
    missing_.clear();
    opened = (*parent)->open_dir(name);
  }
  if (!opened) {
    const int code = opened.error().os_code();
    // These codes stand for a link that was not followed and for something that is not a folder;
    // other errors are passed on unchanged.
    if (code == ELOOP || code == ENOTDIR)
      return refused();
    return fail(std::move(opened.error()));
  }
  auto [it, inserted] = open_.emplace(std::string(relative), std::move(*opened));
  return &it->second;
}

}  // namespace quarvel::install
