// Files found in place without a record that vouches for them: after a kill between a file's move
// into place and its journal record (or before a whole group's records were written), such a file
// has its final size but the index does not know it. It is hashed chunk by chunk before anything
// is fetched for it, so only its chunks that fail are downloaded again.
//
// Blocking file work, safe from any thread; reads only.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/install/engine_limits.hpp"
#include "core/install/local_index.hpp"
#include "core/install/plan.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

// Whether a file on disk with this size and last-write time (index rule) is to be hashed for
// entry: it has the entry's size and the index has no record of that same size and time for the
// path (such a record vouches for other content: the file is an older build's, not a half-done
// placing).
bool needs_placed_check(const records::FileEntry& entry, const LocalIndex& index,
                        std::uint64_t size_on_disk, std::uint64_t mtime_on_disk);

// Hashes the file at target, one chunk at a time, when needs_placed_check says so (a missing
// file, a link, anything but a regular file is not read). Every chunk whose bytes match its hash
// becomes the place of that hash in sources (replacing an older hint); a chunk larger than
// max_chunk_bytes ends the walk. True when every chunk matched and the whole file hashes to the
// entry's sha256: the file is in place already and needs only its record.
bool check_placed_file(const std::filesystem::path& target, const records::FileEntry& entry,
                       const LocalIndex& index, std::uint64_t max_chunk_bytes,
                       ChunkSources& sources);

// For the install run's plan: the files to write are checked in place as above, and every chunk
// found verified there is taken off the download list (bytes and raw bytes lowered with it). A
// file whose folder is missing is not looked for: each folder is looked up once (a fresh install
// costs one look-up per folder, not one open per file).
void drop_placed_chunks(const std::filesystem::path& install_dir, const records::Manifest& target,
                        const EngineLimits& limits, InstallPlan& plan);
// The same with the index the plan loaded.
void drop_placed_chunks(const std::filesystem::path& install_dir, const records::Manifest& target,
                        const EngineLimits& limits, InstallPlan& plan, const LocalIndex& index);

}  // namespace quarvel::install
