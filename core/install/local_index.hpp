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

#include <filesystem>
#include <span>
#include <string_view>

#include "core/base/error.hpp"
#include "core/platform/files.hpp"
#include "core/records/file_index.hpp"

namespace quarvel::install {

using records::IndexEntry;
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

// compact_index in two steps, for a caller that makes another file durable beside it: prepare
// writes and flushes the new snapshot (nothing is replaced yet; the index may go afterwards);
// commit puts it in place and removes the journal. Not committed, nothing changes.
class PreparedCompaction {
 public:
  Status commit();

 private:
  friend Result<PreparedCompaction> prepare_compaction(const std::filesystem::path& install_dir,
                                                       const LocalIndex& index);
  platform::PreparedWrite snapshot_;
  std::filesystem::path journal_;
};
Result<PreparedCompaction> prepare_compaction(const std::filesystem::path& install_dir,
                                              const LocalIndex& index);

}  // namespace quarvel::install
