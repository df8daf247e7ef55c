// The local file index of an install folder on disk: loading (snapshot plus journal), appending a
// journal record, and compaction into a new snapshot.
//
// Files: ".pmh/index.json" (the snapshot, replaced only by compaction through the one atomic write)
// and ".pmh/index.log" (the journal: the apply step appends the records of each durable group of
// placed files; compaction removes it). Neither has a lock: at most one install, update or repair
// task writes them, and a plan for the state snapshot may load while the apply step appends (a
// record is written whole by one write; a torn last line only fails to read). Blocking file work,
// safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "core/base/error.hpp"
#include "core/records/file_index.hpp"

namespace quarvel::install {

using records::IndexEntry;
using records::IndexEntryRef;
using records::LocalIndex;

std::filesystem::path index_snapshot_path(const std::filesystem::path& install_dir);
std::filesystem::path index_journal_path(const std::filesystem::path& install_dir);

// The snapshot with the journal replayed over it. Never fails: a missing or broken snapshot counts
// as empty, a missing or non-UTF-8 journal is ignored whole, a journal line that does not read is
// skipped. Neither file is followed through a link, and each is read up to the bound on data from
// outside (a larger file counts as missing). Writes no log line.
LocalIndex load_index(const std::filesystem::path& install_dir);

// Appends one journal record for a placed file, written whole with one write (journal_file.hpp),
// after creating ".pmh" when missing. The errors of the folder creation or the append, unchanged.
Status append_index_record(const std::filesystem::path& install_dir, std::string_view path,
                           const IndexEntry& entry);

// One placed file's record, for a group appended at once.
struct IndexRecord {
  std::string_view path;
  IndexEntry entry;
};

// Appends the records of a group of placed files in one write (in the order given) and flushes
// the journal once, after creating ".pmh" when missing. Nothing is written for an empty group.
// The errors of the folder creation, the append or the flush, unchanged.
Status append_index_records(const std::filesystem::path& install_dir,
                            std::span<const IndexRecord> records);

// Folds index into a new snapshot: ".pmh" created when missing (its parents too), the snapshot
// written through the one atomic write (flushed to the disk before the rename, the folder synced
// after), then the journal removed (a failure there is ignored: its records repeat what the new
// snapshot holds). The first error of folder creation or writing, unchanged; the old snapshot
// stays whole on every failure.
Status compact_index(const std::filesystem::path& install_dir, const LocalIndex& index);

// The same compaction for a writer that learns its changes to index one by one, in path order
// (records::SnapshotMerge): the new snapshot is written while they come, and put in place by
// commit. open creates ".pmh" and the snapshot's temporary file; assign and erase take the changes
// (the index is read until finish, which writes the rest); commit renames the snapshot into place
// and removes the journal. Dropped before its commit it leaves both index files as they were.
// writeback_bytes: see platform::AtomicWriteOptions. Errors are compact_index's: the first one
// comes back again from every later call.
class SnapshotWriter {
 public:
  static Result<SnapshotWriter> open(const std::filesystem::path& install_dir,
                                     const LocalIndex& index, std::uint64_t writeback_bytes = 0);
  SnapshotWriter(SnapshotWriter&&) noexcept;
  SnapshotWriter& operator=(SnapshotWriter&&) noexcept;
  ~SnapshotWriter();

  Status assign(std::string_view path, const IndexEntryRef& entry);
  Status erase(std::string_view path);
  Status finish();
  // finish, and the new snapshot made durable now: commit then only puts it in place.
  Status flush();
  Status commit() &&;

 private:
  struct State;
  explicit SnapshotWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarvel::install
