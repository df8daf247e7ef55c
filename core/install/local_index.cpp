// Loading, appending to and compacting the local file index of an install folder.
#include "core/install/local_index.hpp"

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
  if (auto made = create_meta_dir(install_dir); !made)
    return made;
  return append_record(index_journal_path(install_dir), records::write_index_log_line(path, entry));
}

Status append_index_records(const std::filesystem::path& install_dir,
                            std::span<const IndexRecord> records) {
  if (records.empty())
    return {};
  if (auto made = create_meta_dir(install_dir); !made)
    return made;
  std::string lines;
  for (const auto& record : records)
    lines += records::write_index_log_line(record.path, record.entry);
  return append_record(index_journal_path(install_dir), lines, {.sync = true});
}

Status compact_index(const std::filesystem::path& install_dir, const LocalIndex& index) {
  auto prepared = prepare_compaction(install_dir, index);
  if (!prepared)
    return fail(std::move(prepared.error()));
  return prepared->commit();
}

Result<PreparedCompaction> prepare_compaction(const std::filesystem::path& install_dir,
                                              const LocalIndex& index) {
  if (auto made = create_meta_dir(install_dir); !made)
    return fail(std::move(made.error()));
  // Written a piece at a time: the snapshot of a large install is never held whole.
  auto written = platform::prepare_file_atomic(
      index_snapshot_path(install_dir),
      [&](const platform::PieceSink& put) { records::write_index_json(index, put); });
  if (!written)
    return fail(std::move(written.error()));
  PreparedCompaction prepared;
  prepared.snapshot_ = std::move(*written);
  prepared.journal_ = index_journal_path(install_dir);
  return prepared;
}

Status PreparedCompaction::commit() {
  if (auto s = snapshot_.commit(); !s)
    return s;
  std::error_code ignored;
  std::filesystem::remove(journal_, ignored);
  return {};
}

}  // namespace quarvel::install
