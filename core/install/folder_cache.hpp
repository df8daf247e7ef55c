// The folders of one install folder as the apply step meets them: each looked up or created once
// per run, never through a link, and kept open (up to a bound) for the moves into place.
//
// A folder below the install folder that exists as anything but a real folder (a link, even to a
// folder, or a file) is refused with "refuse to use {path}: not a folder of this install" (io).
// One thread at a time; blocking file work.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/dir.hpp"

namespace quarvel::install {

class FolderCache {
 public:
  // The install folder itself is opened following a link (it is the player's choice).
  static Result<FolderCache> open(const std::filesystem::path& install_dir,
                                  std::size_t max_open_folders);

  const platform::Dir& root() const { return root_; }

  // The folder at a '/'-separated relative path ("" is the install folder), created with its
  // missing parents. A folder is asked for by one open, and made (one mkdir) only when missing.
  Result<const platform::Dir*> ensure(std::string_view relative);
  // The folder when it exists (nothing is created), none when it or a parent is missing.
  Result<const platform::Dir*> find(std::string_view relative);
  // The folders ensure made a folder in since the last call ('/'-separated relative paths, ""
  // for the install folder), each once: a flush of these makes the new folders durable.
  std::vector<std::string> take_made_in();

 private:
  FolderCache(platform::Dir root, std::size_t max_open)
      : root_(std::move(root)), max_open_(max_open) {}
  Result<const platform::Dir*> get(std::string_view relative, bool create);

  platform::Dir root_;
  std::size_t max_open_;
  std::unordered_map<std::string, platform::Dir> open_;
  std::unordered_set<std::string> missing_;  // looked up and absent; cleared by a creation
  std::unordered_set<std::string> made_in_;  // parents of the folders made, until taken
};

}  // namespace quarvel::install
