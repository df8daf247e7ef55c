// The finish stage: the stale files removed, the install folder's file system flushed, the index
// compacted and installed.json written, and the staging area removed.
#include <string_view>
#include <utility>

#include "core/async/on_pool.hpp"
#include "core/async/thread_task.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/tree_removal.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/text/safe_path.hpp"

namespace quarvel::install {
namespace {

// Removes the game file at a manifest path without following a link on the way: each folder is
// opened below the last one by descriptor (O_NOFOLLOW), and the file is removed there (a link at
// the end is removed itself, never what it points at). False when anything fails.
bool remove_game_file(const std::filesystem::path& install_dir, std::string_view manifest_path) {
  if (!text::is_safe_manifest_path(manifest_path))
    return false;
  const std::size_t slash = manifest_path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : manifest_path.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? manifest_path : manifest_path.substr(slash + 1);
  auto root = platform::Dir::open(install_dir, true);
  if (!root)
    return false;
  auto dir = root->walk(folder);
  return dir && dir->remove_file(name);
}

// Removes the staging area through descriptors (a failure only leaves it behind).
void remove_staging(const std::filesystem::path& install_dir) {
  auto meta = platform::Dir::open(install_dir / meta_folder_name);
  if (meta)
    (void)remove_tree(*meta, staging_folder_name);  // left behind, the next run reuses or clears it
}

// One flush of the file system holding the install folder: the last group's moves, the
// removals of stale files (this run's and those of an earlier run that never reached the disk)
// and every folder made for the release.
Status flush_install_folder(const std::filesystem::path& dir) {
  auto root = platform::Dir::open(dir, true);
  if (!root)
    return fail(std::move(root.error()).wrap("flush {}", dir.string()));
  if (auto s = root->sync_file_system(); !s)
    return fail(std::move(s.error()).wrap("flush {}", dir.string()));
  return {};
}

// The finish's two files: the compacted index and installed.json are written and flushed side by
// side (a large release's texts take about as long as their flushes), then put in place in the
// run's order, the index first: a failure of the compaction leaves installed.json as it was.
Status write_index_and_release(const std::filesystem::path& dir, const LocalIndex& index,
                               const records::Manifest& manifest) {
  const std::filesystem::path release_file = installed_manifest_path(dir);
  auto text = records::ManifestText::of(manifest);
  if (!text)
    return fail(std::move(text.error()).wrap("write {}", release_file.string()));
  auto prepare_release = [&]() -> Result<platform::AtomicFile> {
    auto file = platform::AtomicFile::create(release_file);
    if (!file)
      return file;
    Status written;
    text->write([&](std::string_view piece) {
      if (written)
        written = file->write(piece);
      return static_cast<bool>(written);
    });
    if (written)
      written = file->flush();
    if (!written)
      return fail(std::move(written.error()));
    return file;
  };
  // Without a thread of its own the release's file is prepared after the index's.
  auto release = async::Beside<platform::AtomicFile>::start(prepare_release, "release writer");
  auto snapshot = SnapshotWriter::open(dir, index);
  if (Status flushed = snapshot ? snapshot->flush() : fail(std::move(snapshot.error())); !flushed)
    return flushed;
  if (auto s = std::move(*snapshot).commit(); !s)
    return s;
  auto prepared = release.finish();
  if (!prepared)
    return fail(std::move(prepared.error()));
  return std::move(*prepared).commit();
}

}  // namespace

asio::awaitable<Status> finish_stage(InstallRunPtr run) {
  // The rest is blocking file work; it runs on the pool.
  auto finish_work = [run]() -> Status {
    const std::filesystem::path& dir = run->dir();
    const records::Manifest& manifest = run->release();
    // The downloads' buffers and sets went with the apply step.
    platform::return_free_memory();
    // What planning read serves here when nothing was placed (nothing appended to the journal).
    LocalIndex index = run->reading ? std::move(run->reading->index) : load_index(dir);
    run->reading.reset();
    for (const auto& path : stale_files(std::exchange(run->dropped, {}), manifest, index)) {
      if (remove_game_file(dir, path))
        ++run->figures.files_deleted;
    }
    drop_unlisted_entries(index, manifest);
    // What the new records name is in place, and what they leave out is gone, durably, before
    // either record is committed (a power cut after the commit must not bring a removed file of
    // the old release back beside an installed.json that no longer lists it).
    if (auto s = flush_install_folder(dir); !s)
      return s;
    if (auto s = write_index_and_release(dir, index, manifest); !s)
      return s;
    index = LocalIndex();
    remove_staging(dir);
    platform::return_free_memory();
    return {};
  };
  // Not cancelled in the queue: once every file is applied, installed.json records them.
  co_return co_await async::on_pool(run->env.blocking, std::move(finish_work), "finish task");
}

}  // namespace quarvel::install
