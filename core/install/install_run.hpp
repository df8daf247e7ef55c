// The install run: one install folder brought to the state one release manifest describes.
//
// In order: the product check, the staging folder, the plan on the blocking pool, the free-space
// check, then the apply step on a thread of its own beside the chunk downloads (a join set spread
// over the sources by their free slots, with the "download" ticker and the source monitor), the
// "apply" phase until the apply step has ended, the removal of stale files (stale_files), one
// flush of the install folder's file system (so the removals and every move are durable before a
// record says so), the index compaction, ".pmh/installed.json" through the atomic write and the
// staging folder removed. The first download error stops dispatching; the run ends only after
// every download and the apply step have ended. A failed run leaves the staging area, the journal
// and the old installed.json for the next run, so the previous installation stays whole and
// playable.
//
// One asynchronous task on the runtime; it writes no log line of its own. Errors: "this build is
// not QUARVEL" (wrong_product), "no build host" (invalid), "plan task: {}", "disk-full"
// (disk_full), the first download error, the apply step's error, the index's or installed.json's
// write error.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>

#include "core/base/error.hpp"
#include "core/install/engine_env.hpp"
#include "core/install/install_context.hpp"
#include "core/install/progress.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

// Free bytes this user may use on the volume holding the install folder.
Result<std::uint64_t> disk_free_space(const std::filesystem::path& install_dir);

// manifest is the release to install, never null; it is read, never changed, and held until the
// run (and its apply thread) has ended.
asio::awaitable<Result<TaskStats>> run_install(InstallContextPtr context,
                                               records::SharedManifest manifest, ProgressSink sink,
                                               EngineEnv env);

}  // namespace quarvel::install
