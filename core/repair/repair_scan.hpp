// The repair scan: every game file of a release manifest read and hashed again, the local index
// brought in line with what was found, and the files that failed listed.
//
// The chunk module owns the verification of files already on disk. The scan only reads game files
// (links followed, as a plan would) and writes nothing but the install folder's index, with one
// compaction (".pmh/index.json" with the new entries, no ".pmh/index.log"): the new snapshot is
// written while the files are hashed, through the atomic write's temporary file, and put in place
// at the end; a cancelled or failed scan leaves both index files as they were. It is called on one
// blocking thread and hashes on a few threads of its own besides, with one more for the snapshot
// (all joined before it returns); the two counters are atomics that a progress ticker reads
// meanwhile. Errors: "cancelled" (cancelled) or the compaction's (io, disk_full). A file that fails
// is no error, only a list entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/task_control.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::repair {

// Verifies each file of files, in order, under install_dir (the install context's folder): its
// size and SHA-256 against the manifest. A sound file gets the index entry {manifest size, its
// last-write time before the read, the digest}; a failed one (missing, unreadable, another size,
// another digest) loses its entry, so the next plan writes it again. Returns the failed paths in
// manifest order after compacting the index. Several files are hashed at once by the scan's
// threads (file_hash.hpp); their verdicts are handed back in manifest order and merged into the
// snapshot in path order, as they come when the manifest lists its files in that order. The two
// counters are what the "verify" ticker shows: done_bytes grows as pieces are hashed and, at the
// end of each file in manifest order, by the rest of that file's manifest size (so every file
// counts with its full size, sound or not, and the counter ends at the ticker's total); done_files
// counts files done. The task's pause holds every scan thread before each file and each piece read,
// and a cancel ends the scan there with "cancelled", the index left untouched.
Result<std::vector<std::string>> verify_installed_files(const std::filesystem::path& install_dir,
                                                        const install::TaskControl& control,
                                                        std::span<const records::FileEntry> files,
                                                        std::atomic<std::uint64_t>& done_bytes,
                                                        std::atomic<std::uint64_t>& done_files,
                                                        const install::EngineLimits& limits = {});

}  // namespace quarvel::repair
