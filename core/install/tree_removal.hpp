// Removing a folder tree of the engine's own (the staging area) by descriptor, never by path.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/base/error.hpp"
#include "core/platform/dir.hpp"

namespace quarvel::install {

// The staging area is three levels deep (staging/chunks/{hash}, staging/files/...); a tree deeper
// than this is not the engine's and is left as it is.
inline constexpr std::size_t staging_max_depth = 8;

// Removes the entry name of parent and, for a folder, everything below it: each folder is opened
// by descriptor below the last (O_NOFOLLOW), a link is removed itself and never followed, and no
// more than max_depth folders are entered below name. A missing entry is no error. Fails with the
// first error (what was removed before stays removed), or with "{folder}: folder tree too deep"
// (invalid) without entering the deeper folder. Blocking file work.
Status remove_tree(const platform::Dir& parent, std::string_view name,
                   std::size_t max_depth = staging_max_depth);

}  // namespace quarvel::install
