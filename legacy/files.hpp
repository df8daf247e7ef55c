// The clean-up's file helpers: the link-safe predicates, opening by path without following the
// last name, the folder listing and the atomic write.
//
// Nothing here follows a link or enters a mount in the last component of a path: a path is taken
// apart by the clean-up's own POSIX rules (path_guard.hpp), its parent folder is opened, and the
// last name is looked at (or opened) in it without following it. A trailing "/" therefore never
// turns a link into its target. Nothing here opens a FIFO or device for reading, so nothing blocks.
// The predicates and list_dir_paths never fail: what cannot be read counts as false or is skipped.
// Blocking file work, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/dir.hpp"

namespace quarvel::legacy {

// A folder in the parent of a path, and the last name of the path in it.
struct ParentAndName {
  platform::Dir parent;
  std::string name;
};

// The folder above path's last name, by path_components: "/a/b/" gives "/a", "b" gives ".";
// none for a path without a last name ("/", "", one ending in "..").
std::optional<std::filesystem::path> parent_path_of(const std::filesystem::path& path);

// Opens the parent folder of path (following links on the way, as the OS does) and returns it
// with the path's last name. Fails for a path without a last name ("/", "", one ending in "..").
Result<ParentAndName> open_parent(const std::filesystem::path& path);

// What the last name of path is, never following it (none when missing or unreadable).
std::optional<platform::EntryInfo> stat_no_follow(const std::filesystem::path& path);

// The folder at path, its last name opened without following a link; a link or a mount root
// there fails (ELOOP, or io "mount root").
Result<platform::Dir> open_real_folder(const std::filesystem::path& path);

// A folder that is neither a link nor a mount root.
bool is_real_dir(const std::filesystem::path& path);
// A regular file that is neither a link nor a mount root.
bool is_real_file(const std::filesystem::path& path);
// Whether info shows a link or a mount root: what the clean-up never follows nor enters.
bool is_reparse_point(const platform::EntryInfo& info);

// The full path of each entry of folder (folder joined with the name), sorted by name. A folder
// that is not a real folder (missing, a file, a link) lists nothing.
std::vector<std::filesystem::path> list_dir_paths(const std::filesystem::path& folder);

// Creates the target's folder with its missing parents ("." when the path has none), then writes
// bytes through the platform's atomic write: a new temporary file beside the target, flushed and
// renamed over it. The target is never removed first and an existing target keeps its mode. The
// errors are the system's I/O errors, without context of their own.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quarvel::legacy
