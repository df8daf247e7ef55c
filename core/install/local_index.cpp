// Loading, appending to and compacting the local file index of an install folder.
#include "core/install/local_index.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "core/base/constants.hpp"
#include "core/install/journal_file.hpp"
#include "core/install/layout.hpp"
#include "core/platform/files.hpp"

namespace quarvel::install {
namespace {

// The text of an index file, or empty when it is missing, unreadable, a link, or too large.
std::string read_index_file(const std::filesystem::path& file) {
  if (!platform::is_real_file(file))
    return {};
  // A failed read becomes empty text just like a missing file, which is why load_index has no
  // error to report.
  auto bytes = platform::read_file(file, constants::max_outside_bytes);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

std::filesystem::path index_snapshot_path(const std::filesystem::path& install_dir) {
  return meta_dir(install_dir) / records::index_snapshot_name;
}

std::filesystem::path index_journal_path(const std::filesystem::path& install_dir) {
  return meta_dir(install_dir) / records::index_journal_name;
}

LocalIndex load_index(const std::filesystem::path& install_dir) {
  return records::combine_local_index(read_index_file(index_snapshot_path(install_dir)),
                                      read_index_file(index_journal_path(install_dir)));
}

Status append_index_record(const std::filesystem::path& install_dir, std::string_view path,
                           const IndexEntry& entry) {
  // The append creates a missing journal file but not its folder, so the folder has to come first.
  if (auto made = create_meta_dir(install_dir); !made)
    return made;
  // Uses the default options, so unlike the group append this one does not flush the journal.
  return append_record(index_journal_path(install_dir), records::write_index_log_line(path, entry));
}

Status append_index_records(const std::filesystem::path& install_dir,
                            std::span<const IndexRecord> records) {
  // Leaves before the folder is created, so an empty group touches nothing on disk.
  if (records.empty())
    return {};
  if (auto made = create_meta_dir(install_dir); !made)
    return made;
  // Joined into one text so that a single write and a single flush cover the whole group, however
  // many records it has.
  std::string lines;
  for (const auto& record : records)
    lines += records::write_index_log_line(record.path, record.entry);
  return append_record(index_journal_path(install_dir), lines, {.sync = true});
}

Status compact_index(const std::filesystem::path& install_dir, const LocalIndex& index) {
  auto writer = SnapshotWriter::open(install_dir, index);
  if (!writer)
    return fail(std::move(writer.error()));
  // With no assign or erase in between, this writes index exactly as it stands.
  if (auto written = writer->finish(); !written)
    return written;
  return std::move(*writer).commit();
}

// Lives on the heap behind the writer's pointer because the merge's callback captures this: moving
// a SnapshotWriter moves only the pointer, and the captured address stays valid.
struct SnapshotWriter::State {
  std::filesystem::path install_dir;
  platform::AtomicFile file;
  // Written a piece at a time: the snapshot of a large install is never held whole.
  std::optional<records::SnapshotMerge> merge;
  Status written;  // the first write failure

  State(std::filesystem::path dir, platform::AtomicFile f, const LocalIndex& index)
      : install_dir(std::move(dir)), file(std::move(f)) {
    // Built in the constructor's body, when file and written are already initialised for the
    // callback to use. The merge works from the caller's index, which must therefore outlive it.
    merge.emplace(index, [this](std::string_view piece) {
      // After the first failure no further piece reaches the file, so written keeps that first
      // error, and the false result tells the merge about it.
      if (written)
        written = file.write(piece);
      return static_cast<bool>(written);
    });
  }
};

Result<SnapshotWriter> SnapshotWriter::open(const std::filesystem::path& install_dir,
                                            const LocalIndex& index,
                                            std::uint64_t writeback_bytes) {
  if (auto made = create_meta_dir(install_dir); !made)
    return fail(std::move(made.error()));
  auto file = platform::AtomicFile::create(index_snapshot_path(install_dir),
                                           {.writeback_bytes = writeback_bytes});
  if (!file)
    return fail(std::move(file.error()));
  return SnapshotWriter(std::make_unique<State>(install_dir, std::move(*file), index));
}

SnapshotWriter::SnapshotWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
SnapshotWriter::SnapshotWriter(SnapshotWriter&&) noexcept = default;
SnapshotWriter& SnapshotWriter::operator=(SnapshotWriter&&) noexcept = default;
// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// State.
SnapshotWriter::~SnapshotWriter() = default;

Status SnapshotWriter::assign(std::string_view path, const IndexEntryRef& entry) {
  // Once a write has failed or finish has dropped the merge, the change is not taken and the
  // stored status is returned.
  if (state_->written && state_->merge)
    state_->merge->assign(path, entry);
  return state_->written;
}

Status SnapshotWriter::erase(std::string_view path) {
  if (state_->written && state_->merge)
    state_->merge->erase(path);
  return state_->written;
}

Status SnapshotWriter::finish() {
  // The empty merge marks a finished writer, so a repeated call writes nothing more and returns
  // the same status. flush and commit rely on this to call finish unconditionally.
  if (state_->merge) {
    state_->merge->finish();
    state_->merge.reset();  // the index is not read again
  }
  return state_->written;
}

Status SnapshotWriter::flush() {
  if (auto written = finish(); !written)
    return written;
  return state_->file.flush();
}

Status SnapshotWriter::commit() && {
  if (auto written = finish(); !written)
    return written;
  // The journal may go only after the new snapshot is in place: removed earlier, a failed commit
  // would leave the old snapshot without the records that bring it up to date.
  if (auto committed = std::move(state_->file).commit(); !committed)
    return committed;
  std::error_code ignored;
  std::filesystem::remove(index_journal_path(state_->install_dir), ignored);
  return {};
}

}  // namespace quarvel::install
