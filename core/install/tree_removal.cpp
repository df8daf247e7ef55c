// The tree removal: a depth-bounded walk by descriptor.
#include "core/install/tree_removal.hpp"

namespace quarvel::install {

// Removes one entry by descriptor, depth first: a folder is listed, its entries go through this
// same function one by one, and only then is the emptied folder itself removed from its parent.
Status remove_tree(const platform::Dir& parent, std::string_view name, std::size_t max_depth) {
  auto info = parent.stat_entry(name);
  if (!info)
    return fail(std::move(info.error()));
  if (!*info)
    return {};
  if ((*info)->type != platform::EntryType::folder)
    return parent.remove_file(name);
  auto dir = parent.open_dir(name);
  if (!dir)
    return fail(std::move(dir.error()));
  auto names = dir->list();
  if (!names)
    return fail(std::move(names.error()));
  for (const std::string& inner : *names) {
    auto inner_info = dir->stat_entry(inner);
    if (!inner_info)
      return fail(std::move(inner_info.error()));
    const bool folder = *inner_info && (*inner_info)->type == platform::EntryType::folder;
    // Tested before the call, so max_depth 0 still removes name and the files in it but enters no
    // folder below.
    if (folder && max_depth == 0) {
      return fail(ErrorKind::invalid, "{}: folder tree too deep", dir->subject());
    }
    if (auto s = remove_tree(*dir, inner, folder ? max_depth - 1 : 0); !s)
      return s;
  }
  return parent.remove_folder(name);
}

}  // namespace quarvel::install
