// The apply step: staging clean-up, use counts, and per file the resume, the chunks by their
// source order, the verification, and in groups the flush, the moves into place and the journal
// records.
#include "core/install/apply_step.hpp"

#include <fmt/format.h>

#include <map>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/async/join.hpp"
#include "core/install/chunk_fetch.hpp"
#include "core/install/folder_cache.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/pacing.hpp"
#include "core/install/placed_check.hpp"
#include "core/install/plan.hpp"
#include "core/log/log.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/file.hpp"
#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {
namespace {

using platform::File;

// A write buffer in front of one file, hashing everything that goes through it.
class HashingWriter {
 public:
  HashingWriter(File& file, std::size_t capacity, text::Sha256& digest)
      : file_(file), capacity_(capacity), digest_(digest) {
    buffer_.reserve(capacity_);
  }

  Status write(std::string_view bytes) {
    digest_.update(bytes);
    while (!bytes.empty()) {
      const std::size_t room = capacity_ - buffer_.size();
      if (buffer_.empty() && bytes.size() >= capacity_)
        return file_.write_all(bytes);
      const std::size_t take = std::min(room, bytes.size());
      buffer_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buffer_.size() == capacity_) {
        if (auto s = flush(); !s)
          return s;
      }
    }
    return {};
  }

  Status flush() {
    if (buffer_.empty())
      return {};
    auto s = file_.write_all(buffer_);
    buffer_.clear();
    return s;
  }

 private:
  File& file_;
  std::size_t capacity_;
  text::Sha256& digest_;
  std::string buffer_;
};

// Bytes at a ChunkSources place, when they are there and hash to h.
std::optional<std::string> read_chunk_source(const ChunkSource& source,
                                             const records::Chunk& chunk) {
  auto file = File::open(source.file);
  if (!file)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(chunk.s), '\0');
  if (!file->read_exact_at(source.offset, bytes))
    return std::nullopt;
  if (text::sha256_hex(bytes) != chunk.h)
    return std::nullopt;
  return bytes;
}

// A manifest path split at its last '/': the folder ("" at the top) and the file name.
std::pair<std::string_view, std::string_view> split_manifest_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

class ApplyRun {
 public:
  explicit ApplyRun(const ApplyInputs& in)
      : in_(in),
        install_dir_(in.context->install_dir),
        control_(*in.context->control),
        limits_(in.env.limits) {}

  Result<ApplyResult> run() {
    index_ = load_index(install_dir_);
    sources_ = prepare_staging(install_dir_, in_.manifest, index_);

    if (auto s =
            create_real_folders(install_dir_, std::filesystem::path(meta_folder_name) /
                                                  staging_folder_name / staged_files_folder_name);
        !s) {
      return fail(std::move(s.error()));
    }
    auto folders = FolderCache::open(install_dir_, limits_.apply_open_folders);
    if (!folders)
      return fail(std::move(folders.error()));
    folders_.emplace(std::move(*folders));
    auto files_dir = folders_->root().walk(
        fmt::format("{}/{}/{}", meta_folder_name, staging_folder_name, staged_files_folder_name));
    if (!files_dir)
      return fail(std::move(files_dir.error()));
    files_dir_ = std::move(*files_dir);
    if (auto s = remove_stray_staging(); !s)
      return fail(std::move(s.error()));

    for (const std::size_t i : in_.files_to_write) {
      for (const auto& chunk : in_.manifest.files[i].chunks)
        ++uses_[chunk.h];
    }
    // Files already in place without a record: their verified chunks are sources before any
    // file is written, and a whole one is only recorded.
    placed_.assign(in_.files_to_write.size(), 0);
    for (std::size_t n = 0; n < in_.files_to_write.size(); ++n) {
      const records::FileEntry& file = in_.manifest.files[in_.files_to_write[n]];
      if (auto target = install_path(install_dir_, file.path)) {
        placed_[n] =
            check_placed_file(*target, file, index_, limits_.max_chunk_bytes, sources_) ? 1 : 0;
      }
    }

    ApplyResult result;
    for (std::size_t n = 0; n < in_.files_to_write.size(); ++n) {
      const records::FileEntry& file = in_.manifest.files[in_.files_to_write[n]];
      if (auto s = write_file(file, n, result); !s) {
        // What is finished stays finished: the group is placed and recorded before the error
        // ends the step (a failure there changes nothing of the answer).
        (void)flush_group();
        return fail(std::move(s.error()));
      }
    }
    if (auto s = flush_group(); !s)
      return fail(std::move(s.error()));
    result.files_written = in_.files_to_write.size();
    return result;
  }

 private:
  // A file assembled and verified, waiting for its group's flush, move and record.
  struct Finished {
    const records::FileEntry* file = nullptr;
    std::string assembly;  // its name in the staging files folder; empty when already in place
    std::vector<std::string> last_uses;
  };

  Status remove_stray_staging() {
    std::unordered_set<std::string> keep;
    for (const std::size_t i : in_.files_to_write) {
      if (auto p = staged_file_path(install_dir_, in_.manifest.files[i]))
        keep.insert(p->filename().string());
    }
    auto names = files_dir_.list();
    if (!names)
      return fail(std::move(names.error()));
    for (const auto& name : *names) {
      if (!keep.contains(name))
        (void)files_dir_.remove_file(name);  // a sub-folder stays; failures are ignored
    }
    return {};
  }

  // One use of a hash done: its memory copy goes after the last use, and its staged file after
  // the file holding that use is placed.
  void count_use(const std::string& hash, std::vector<std::string>& last_uses) {
    auto found = uses_.find(hash);
    if (found == uses_.end() || found->second == 0)
      return;
    if (--found->second == 0) {
      board_release(*in_.board, hash);
      last_uses.push_back(hash);
    }
  }

  struct ChunkBytes {
    SharedBytes bytes;
    bool reused = false;
  };

  Result<ChunkBytes> chunk_bytes(const records::Chunk& chunk) {
    auto staged = chunk_stage_path(install_dir_, chunk.h);
    if (!staged)
      return fail(std::move(staged.error()));
    if (auto b = load_chunk_bytes(board_take(*in_.board, chunk.h), *staged, chunk, limits_))
      return ChunkBytes{std::move(b), false};

    if (const auto found = sources_.find(chunk.h); found != sources_.end() &&
                                                   found->second.length == chunk.s &&
                                                   chunk.s <= limits_.max_chunk_bytes) {
      if (auto b = read_chunk_source(found->second, chunk))
        return ChunkBytes{std::make_shared<const std::string>(std::move(*b)), true};
    }

    if (in_.download_set.contains(chunk.h)) {
      auto ready = board_wait(*in_.board, chunk.h, control_);
      if (!ready)
        return fail(std::move(ready.error()));
      if (*ready) {
        if (auto b = load_chunk_bytes(board_take(*in_.board, chunk.h), *staged, chunk, limits_))
          return ChunkBytes{std::move(b), false};
      }
    }

    auto fetched = async::run_to_end<std::string>(
        in_.runtime, fetch_chunk(in_.context, chunk, new_counter(), nullptr, 0, in_.env),
        "download task");
    if (!fetched)
      return fail(std::move(fetched.error()));
    return ChunkBytes{std::make_shared<const std::string>(std::move(*fetched)), false};
  }

  Status write_file(const records::FileEntry& file, std::size_t n, ApplyResult& result) {
    if (control_.cancelled())
      return fail(ErrorKind::cancelled, "cancelled");
    if (auto s = flush_group_when_due(); !s)
      return s;
    if (placed_[n] != 0) {
      Finished done{&file, {}, {}};
      for (const auto& chunk : file.chunks) {
        in_.apply_bytes->fetch_add(chunk.s);
        count_use(chunk.h, done.last_uses);
      }
      return add_to_group(std::move(done));
    }

    const auto staged = staged_file_path(install_dir_, file);
    const std::string assembly = staged ? staged->filename().string() : fmt::format("{}.tmp", n);
    // Files of equal content share their staged name: the earlier one moves first.
    for (const auto& waiting : group_) {
      if (waiting.assembly == assembly) {
        if (auto s = flush_group(); !s)
          return s;
        break;
      }
    }

    auto opened = files_dir_.open_file(
        assembly, {.access = platform::Access::read_write, .create = platform::Create::if_missing});
    if (!opened)
      return fail(std::move(opened.error()));
    File part = std::move(*opened);
    auto info = part.stat();
    if (!info)
      return fail(std::move(info.error()));
    const std::uint64_t length = info->size;

    // Resume: the leading chunks that are already there and intact.
    text::Sha256 digest;
    std::uint64_t done = 0;
    std::size_t resumed = 0;
    std::string piece;
    for (const auto& chunk : file.chunks) {
      if (chunk.s > limits_.max_chunk_bytes || chunk.s > length - done)
        break;
      piece.resize(static_cast<std::size_t>(chunk.s));
      if (auto s = part.read_exact_at(done, piece); !s)
        return s;
      if (text::sha256_hex(piece) != chunk.h)
        break;
      digest.update(piece);
      done += chunk.s;
      ++resumed;
    }
    piece = std::string();
    if (resumed > 0) {
      log::log_line(
          fmt::format("launcher: resume {} at {} of {} bytes", file.path, done, file.size));
    }
    if (done != length) {
      if (auto s = part.truncate(done); !s)
        return s;
    }
    if (auto s = part.seek(done); !s)
      return s;

    HashingWriter writer(part, limits_.apply_write_buffer, digest);
    Finished finished{&file, assembly, {}};
    for (std::size_t k = 0; k < resumed; ++k) {
      in_.apply_bytes->fetch_add(file.chunks[k].s);
      count_use(file.chunks[k].h, finished.last_uses);
    }
    for (std::size_t k = resumed; k < file.chunks.size(); ++k) {
      const records::Chunk& chunk = file.chunks[k];
      if (auto s = wait_while_paused(control_); !s)
        return s;
      auto bytes = chunk_bytes(chunk);
      if (!bytes)
        return fail(std::move(bytes.error()).wrap("chunk of {}", file.path));
      if (auto s = writer.write(*bytes->bytes); !s)
        return s;
      in_.apply_bytes->fetch_add(chunk.s);
      if (bytes->reused)
        ++result.chunks_reused;
      count_use(chunk.h, finished.last_uses);
    }
    if (auto s = writer.flush(); !s)
      return s;
    // Not flushed here: the group's flush makes it durable before it is moved and recorded.
    if (auto s = part.close(); !s)
      return s;

    if (digest.finish_hex() != file.sha256) {
      (void)files_dir_.remove_file(assembly);
      return fail(ErrorKind::hash_mismatch, "hash-mismatch");
    }
    // Until its move, later files may copy its chunks from the staged file.
    const std::filesystem::path staged_path = staged_files_dir(install_dir_) / assembly;
    std::uint64_t offset = 0;
    for (const auto& chunk : file.chunks) {
      sources_.insert_or_assign(chunk.h, ChunkSource{staged_path, offset, chunk.s});
      offset += chunk.s;
    }
    return add_to_group(std::move(finished));
  }

  Status add_to_group(Finished finished) {
    if (group_.empty())
      group_start_ = in_.env.now();
    group_bytes_ += finished.file->size;
    group_.push_back(std::move(finished));
    if (group_bytes_ >= limits_.sync_group_bytes)
      return flush_group();
    return flush_group_when_due();
  }

  Status flush_group_when_due() {
    if (group_.empty() || in_.env.now() - group_start_ < limits_.sync_group_time)
      return {};
    return flush_group();
  }

  // The group made durable at once, then each file moved into place in order, then the group's
  // records written with one write and one journal flush. Files moved before a failure are
  // still recorded; the rest stay staged for the next run.
  Status flush_group() {
    if (group_.empty())
      return {};
    std::vector<Finished> group = std::exchange(group_, {});
    group_bytes_ = 0;
    if (auto s = folders_->root().sync_file_system(); !s)
      return s;

    std::vector<IndexRecord> records;
    records.reserve(group.size());
    Status failure;
    std::size_t placed = 0;
    for (; placed < group.size(); ++placed) {
      const records::FileEntry& file = *group[placed].file;
      auto mtime = place(group[placed]);
      if (!mtime) {
        failure = fail(std::move(mtime.error()));
        break;
      }
      records.push_back(IndexRecord{file.path, IndexEntry{file.size, *mtime, file.sha256}});
    }
    if (auto s = append_index_records(install_dir_, records); !s)
      return s;
    for (std::size_t k = 0; k < placed; ++k) {
      const records::FileEntry& file = *group[k].file;
      if (auto target = install_path(install_dir_, file.path)) {
        std::uint64_t offset = 0;
        for (const auto& chunk : file.chunks) {
          sources_.insert_or_assign(chunk.h, ChunkSource{*target, offset, chunk.s});
          offset += chunk.s;
        }
      }
      remove_staged_chunks(group[k].last_uses);
      in_.apply_files->fetch_add(1);
    }
    return failure;
  }

  // Moves one finished file to its target (unless it is there already) and reads its last-write
  // time by the index rule.
  Result<std::uint64_t> place(const Finished& finished) {
    const records::FileEntry& file = *finished.file;
    auto target = install_path(install_dir_, file.path);
    if (!target)
      return fail(std::move(target.error()));
    const auto [folder_path, name] = split_manifest_path(file.path);
    auto folder = folders_->ensure(folder_path);
    if (!folder)
      return fail(std::move(folder.error()));
    const platform::Dir& dir = **folder;
    if (!finished.assembly.empty()) {
      if (auto s = move_into_place(finished.assembly, dir, name, *target); !s)
        return fail(std::move(s.error()));
    }
    auto info = dir.stat_entry(name);
    if (!info)
      return fail(std::move(info.error()));
    if (!*info)
      return fail(ErrorKind::io, "stat {}", target->string());
    return platform::index_time_ns((*info)->mtime_ns);
  }

  Status move_into_place(const std::string& assembly, const platform::Dir& dir,
                         std::string_view name, const std::filesystem::path& target) {
    auto renamed = files_dir_.rename(assembly, dir, name);
    if (renamed)
      return {};
    auto there = dir.stat_entry(name);
    if (!there || !*there)
      return renamed;
    if (auto s = with_file_locked_context(dir.remove_file(name), target); !s)
      return s;
    return files_dir_.rename(assembly, dir, name);
  }

  void remove_staged_chunks(const std::vector<std::string>& hashes) {
    if (hashes.empty())
      return;
    if (!chunks_dir_) {
      auto opened = folders_->root().walk(fmt::format(
          "{}/{}/{}", meta_folder_name, staging_folder_name, staged_chunks_folder_name));
      if (!opened)
        return;  // nothing staged to remove
      chunks_dir_ = std::move(*opened);
    }
    for (const auto& hash : hashes) {
      if (is_hash_file_name(hash))
        (void)chunks_dir_.remove_file(hash);  // no such file is fine
    }
  }

  const ApplyInputs& in_;
  const std::filesystem::path install_dir_;
  const TaskControl& control_;
  const EngineLimits& limits_;
  LocalIndex index_;
  ChunkSources sources_;
  std::map<std::string, std::uint64_t, std::less<>> uses_;
  std::vector<char> placed_;
  std::optional<FolderCache> folders_;
  platform::Dir files_dir_;
  platform::Dir chunks_dir_;
  std::vector<Finished> group_;
  std::uint64_t group_bytes_ = 0;
  EngineClock::time_point group_start_{};
};

}  // namespace

SharedBytes load_chunk_bytes(SharedBytes board_copy, const std::filesystem::path& staged,
                             const records::Chunk& chunk, const EngineLimits& limits) {
  if (board_copy)
    return board_copy;
  // Staged chunks are written without a flush of their own: a torn one fails the checks below
  // and is fetched again.
  auto bytes = platform::read_file(staged, limits.max_chunk_bytes);
  if (!bytes || bytes->size() != chunk.s || text::sha256_hex(*bytes) != chunk.h)
    return nullptr;
  return std::make_shared<const std::string>(std::move(*bytes));
}

Status with_file_locked_context(Status removal, const std::filesystem::path& file) {
  if (removal)
    return removal;
  return fail(std::move(removal.error())
                  .wrap("file-locked: {}", file.string())
                  .with_kind(ErrorKind::file_locked));
}

Result<ApplyResult> apply_staged(const ApplyInputs& inputs) {
  // Nothing to write (a no-op run): no index, chunk sources or staging folder is needed.
  if (inputs.files_to_write.empty())
    return ApplyResult{};
  return ApplyRun(inputs).run();
}

}  // namespace quarvel::install
