// The clean-up's file helpers: the link-safe predicates, the folder listing and the atomic write.
//
// The predicates and the write are the platform's own (core/platform/files.hpp) under the names
// the clean-up uses. The predicates read link metadata only: they never follow a link and never
// open the path, so a FIFO, device or socket is simply not a real file and nothing blocks on it.
// They and list_dir_paths never fail: what cannot be read counts as false or is skipped. Blocking
// file work, safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace quarvel::legacy {

// A folder that is not a link.
bool is_real_dir(const std::filesystem::path& path);
// A regular file that is not a link.
bool is_real_file(const std::filesystem::path& path);

// The full path of each readable entry of folder, in the order the system lists them. A folder
// that is not a real folder (missing, a file, a link) lists nothing; the listing ends at the first
// entry that cannot be read.
std::vector<std::filesystem::path> list_dir_paths(const std::filesystem::path& folder);

// Creates the target's folder with its missing parents ("." when the path has none), then writes
// bytes through the platform's atomic write: a new temporary file beside the target, flushed and
// renamed over it. The target is never removed first and an existing target keeps its mode. The
// errors are the system's I/O errors, without context of their own.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quarvel::legacy
