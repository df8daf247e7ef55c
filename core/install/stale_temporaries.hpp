// Clears the temporary files that killed atomic writes of the engine left in an install folder.
//
// The index snapshot, installed.json and every staged chunk are written through the one atomic
// write, whose temporary file stays behind when the process is killed between its creation and
// its rename. The engine removes them when it takes the folder, with the folder's lock held, so
// no write of this or another launcher is under way: in ".pmh" the temporary names of
// "index.json" and "installed.json", in ".pmh/staging/chunks" those of chunk names (64 lower-case
// hex digits). Only regular files (never a link, never a folder) whose name is exactly of the
// write's template; anything else stays. Blocking file work, through descriptors.
#pragma once

#include <cstddef>
#include <filesystem>

namespace quarvel::install {

// The number of files removed. Never fails: a folder that cannot be opened or listed, or a file
// that cannot be removed, is left as it is.
std::size_t remove_stale_temporaries(const std::filesystem::path& install_dir);

}  // namespace quarvel::install
