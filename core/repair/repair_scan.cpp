// The repair scan: rehash every game file, refresh or drop its index entry, and write the new index
// snapshot while the verdicts come.
#include "core/repair/repair_scan.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "core/async/task_token.hpp"
#include "core/async/thread_task.hpp"
#include "core/install/local_index.hpp"
#include "core/repair/file_hash.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::repair {
namespace {

// The files' verdicts, from the hand-back (in file order) to the snapshot's writer: whether each
// file is sound and, if so, its last-write time. The writer waits for a verdict in steps of
// scan_snapshot_step files, so that the hand-back wakes it seldom.
class Verdicts {
 public:
  Verdicts(std::size_t count, std::size_t step)
      : mtime_(count), sound_(count, 0), step_(std::max<std::size_t>(step, 1)) {}

  // File i's verdict; called for every file in file order (none: the file failed).
  void give(std::size_t i, std::optional<std::uint64_t> mtime) {
    if (mtime) {
      mtime_[i] = *mtime;
      sound_[i] = 1;
    }
    given_.store(i + 1);
    if (wanted_.load() == i + 1)
      given_.notify_all();
  }

  // No verdict follows: a writer waiting for one stops.
  void close() {
    given_.fetch_or(closed_bit);
    given_.notify_all();
  }

  // Waits until file i's verdict is given; false when the verdicts were closed without it.
  bool await_verdict(std::size_t i) {
    std::uint64_t seen = given_.load();
    if (i < (seen & ~closed_bit))
      return true;
    // Woken once the verdicts of a whole step are in (or the last one).
    const std::uint64_t want = std::min(mtime_.size(), i + step_);
    wanted_.store(want);
    for (;;) {
      seen = given_.load();
      const std::uint64_t given = seen & ~closed_bit;
      if (given >= want)
        return true;
      if ((seen & closed_bit) != 0)
        return i < given;
      given_.wait(seen);
    }
  }

  bool sound(std::size_t i) const { return sound_[i] != 0; }
  std::uint64_t mtime(std::size_t i) const { return mtime_[i]; }

 private:
  static constexpr std::uint64_t closed_bit = std::uint64_t{1} << 63;

  std::vector<std::uint64_t> mtime_;
  std::vector<char> sound_;
  const std::size_t step_;
  std::atomic<std::uint64_t> given_{0};  // the verdicts given so far, and closed_bit
  std::atomic<std::uint64_t> wanted_{0};
};

// The files' positions in ascending byte order of their paths (a path named twice keeps its
// files' list order); none when the list is in that order already, as a packed release is.
std::optional<std::vector<std::size_t>> path_order(std::span<const records::FileEntry> files) {
  const auto ascending = [&](std::size_t a, std::size_t b) {
    return files[a].path < files[b].path;
  };
  bool sorted = true;
  for (std::size_t i = 1; i < files.size() && sorted; ++i)
    sorted = ascending(i - 1, i);
  if (sorted)
    return std::nullopt;
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), ascending);
  return order;
}

// The new snapshot: the index as it loads, with each file's entry set from a sound verdict or
// removed for a failed one, written while the verdicts come (in path order: a packed release's
// files are written as the scan hands them back). Given back with its text complete but not put in
// place, for the scan to commit once it knows it was not cancelled. The snapshot writer's errors;
// "cancelled" when the verdicts stop before the last one (a result nobody reads then).
Result<install::SnapshotWriter> write_snapshot(const std::filesystem::path& install_dir,
                                               std::span<const records::FileEntry> files,
                                               Verdicts& verdicts,
                                               const install::EngineLimits& limits) {
  const install::LocalIndex index = install::load_index(install_dir);
  const std::optional<std::vector<std::size_t>> order = path_order(files);
  const auto at = [&](std::size_t k) { return order ? (*order)[k] : k; };
  auto writer = install::SnapshotWriter::open(install_dir, index, limits.scan_snapshot_writeback);
  if (!writer)
    return fail(std::move(writer.error()));
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::size_t i = at(k);
    const records::FileEntry& entry = files[i];
    // Of a path named twice, the later file's verdict stands, as a later index change does.
    if (k + 1 < files.size() && files[at(k + 1)].path == entry.path)
      continue;
    if (!verdicts.await_verdict(i))
      return fail(async::cancelled_error());
    Status written;
    if (verdicts.sound(i)) {
      const auto hex = entry.sha256.hex_array();
      written = writer->assign(
          entry.path, {entry.size, verdicts.mtime(i), std::string_view(hex.data(), hex.size())});
    } else {
      written = writer->erase(entry.path);
    }
    if (!written)
      return fail(written.error());
  }
  // The index is not read after this.
  if (auto finished = writer->finish(); !finished)
    return fail(std::move(finished.error()));
  return writer;
}

}  // namespace

Result<std::vector<std::string>> verify_installed_files(const std::filesystem::path& install_dir,
                                                        const install::TaskControl& control,
                                                        std::span<const records::FileEntry> files,
                                                        std::atomic<std::uint64_t>& done_bytes,
                                                        std::atomic<std::uint64_t>& done_files,
                                                        const install::EngineLimits& limits) {
  // The new snapshot is written beside the scan's threads. Nothing else writes the index meanwhile
  // (the task is the folder's one writer).
  Verdicts verdicts(files.size(), limits.scan_snapshot_step);
  // Without a thread of its own the snapshot is written after the scan, from the verdicts kept.
  auto writing = async::Beside<install::SnapshotWriter>::start(
      [&] { return write_snapshot(install_dir, files, verdicts, limits); }, "snapshot writer");
  // However the scan ends, the writer waits for no verdict after it; before writing is awaited.
  struct Close {
    Verdicts& verdicts;
    ~Close() { verdicts.close(); }
  } close{verdicts};

  // Each file is opened by its manifest path below the install folder, on the thread that reads
  // it; a path that is not safe to join there fails the file (as install_path refuses it).
  auto ref_of = [&](std::size_t i) {
    const records::FileEntry& entry = files[i];
    return text::is_safe_manifest_path(entry.path) ? FileRef{entry.path, entry.size}
                                                   : FileRef{{}, entry.size};
  };

  std::vector<std::string> failed;
  // Called in manifest order, one file at a time. A sound file's digest is the manifest's, whose
  // text its index entry takes.
  auto on_file = [&](std::size_t i, std::optional<FileDigest> digest, std::uint64_t hashed) {
    const records::FileEntry& entry = files[i];
    const bool sound = digest && records::HexDigest(digest->sha256) == entry.sha256;
    if (!sound)
      failed.push_back(entry.path);
    // The rest of its size: a file that failed part-way, or before any read, still counts whole,
    // while the pieces of files still being read go on adding to the counter.
    done_bytes.fetch_add(entry.size - hashed);
    done_files.fetch_add(1);
    verdicts.give(i, sound ? std::optional(digest->mtime) : std::nullopt);
  };
  // A cancel leaves both index files as they were: the snapshot is never put in place.
  if (auto read = hash_files(
          install_dir, files.size(), ref_of, control,
          [&](std::uint64_t n) { done_bytes.fetch_add(n); }, on_file, limits);
      !read) {
    return fail(std::move(read.error()));
  }
  // Every verdict is in: the writer needs none after them.
  verdicts.close();
  auto written = writing.finish();
  if (!written)
    return fail(std::move(written.error()));
  if (auto committed = std::move(*written).commit(); !committed)
    return fail(std::move(committed.error()));
  return failed;
}

}  // namespace quarvel::repair
