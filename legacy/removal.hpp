// Removing an old installation of the earlier game, and that game's user data.
//
// From a proved root (candidates.hpp) only the files its manifest lists and the five leftover
// folders are removed; everything else stays and is counted as foreign. All of it works by
// descriptor: the root is the folder the inspection held open, every listed path is walked one
// folder at a time without following a link (a link or a mount root on the way leaves the path
// alone), each entry is looked at in its folder just before it is unlinked there, and walks stop
// at max_removal_depth. A mount root is never entered nor unlinked and counts as one foreign
// file. Nothing here reports a failure: a listed file that cannot be removed is logged
// ("launcher: legacy cleanup could not remove {}: {}"), everything else is ignored. Blocking file
// work on the clean-up's thread; no state is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/platform/dir.hpp"
#include "legacy/candidates.hpp"
#include "legacy/legacy_env.hpp"

namespace quarvel::legacy {

struct RootRemoval {
  std::uint64_t freed_bytes = 0;
  std::uint64_t foreign_files = 0;
};

struct LeftFiles {
  bool empty = false;
  std::uint64_t files = 0;
};

// Removes the listed files and the leftover folders of root (the candidate path as found, used
// for messages and for removing the root and its parent at the end) through legacy_root's held
// folder. The root goes when it is empty and still the folder that was proved, then its parent
// when that is empty and passes the path guard.
RootRemoval remove_legacy_root(const LegacyEnv& env, const std::filesystem::path& root,
                               const LegacyRoot& legacy_root);

// Removes the tree at path (its last name opened without following a link; a link or a mount
// root there is left alone) and returns the bytes freed. Links inside are removed themselves when
// remove_links is set and left in place otherwise; what is left keeps its folders.
std::uint64_t remove_tree_counting(const std::filesystem::path& path, bool remove_links);

// Counts what is left under path and removes the empty folders on the way, bottom up.
LeftFiles count_left_files(const std::filesystem::path& path);

// Removes the earlier game's engine user data: local data / "godot" / "app_userdata" /
// "PELLMARSH" (roaming data / "Godot" / ... with the Windows flag), each opened from the one
// before; nothing when one of them is a link or a mount root, or the last fails the path guard.
// Logs "launcher: legacy cleanup removed userdata {} freed={} bytes" when it ran.
std::uint64_t remove_legacy_userdata(const LegacyEnv& env);

// A test seam: called in a walk after a folder was listed (or a listed path's folder reached),
// before each entry of it is looked at and acted on, with the folder's path and the entry's name.
using RemovalHook = std::function<void(const std::string& folder, std::string_view name)>;

// Installs hook for this thread for the scope. For tests that change the tree mid-walk.
class ScopedRemovalHook {
 public:
  explicit ScopedRemovalHook(RemovalHook hook);
  ~ScopedRemovalHook();
  ScopedRemovalHook(const ScopedRemovalHook&) = delete;
  ScopedRemovalHook& operator=(const ScopedRemovalHook&) = delete;

 private:
  RemovalHook previous_;
};

}  // namespace quarvel::legacy
