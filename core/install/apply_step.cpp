// The apply step: staging clean-up, use counts, and per file the resume, the chunks by their
// source order, the verification, and in groups the flush, the moves into place and the journal
// records.
#include "core/install/apply_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/async/join.hpp"
#include "core/async/task_token.hpp"
#include "core/install/assembly.hpp"
#include "core/install/chunk_fetch.hpp"
#include "core/install/folder_cache.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/pacing.hpp"
#include "core/install/placed_check.hpp"
#include "core/install/plan.hpp"
#include "core/install/reuse_ahead.hpp"
#include "core/install/sync_groups.hpp"
#include "core/install/write_behind.hpp"
#include "core/log/log.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/file.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {
namespace {

using platform::File;

// The uses still to come of each chunk hash of the files to write, counted once and kept sorted:
// one entry per distinct chunk, in about half of a hash map's memory for a release of many files.
class UseCounts {
 public:
  UseCounts() = default;
  UseCounts(const records::Manifest& manifest, std::span<const std::size_t> files) {
    std::size_t uses = 0;
    for (const std::size_t i : files)
      uses += manifest.files[i].chunks.size();
    counts_.reserve(uses);
    for (const std::size_t i : files) {
      for (const auto& chunk : manifest.files[i].chunks)
        counts_.push_back({chunk.h, 1});
    }
    std::sort(counts_.begin(), counts_.end(),
              [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
    // The uses of one hash summed into one entry.
    std::size_t kept = 0;
    for (std::size_t n = 0; n < counts_.size(); ++n) {
      if (kept > 0 && counts_[kept - 1].hash == counts_[n].hash)
        counts_[kept - 1].left += counts_[n].left;
      else
        counts_[kept++] = counts_[n];
    }
    counts_.resize(kept);
    counts_.shrink_to_fit();
  }

  // The uses left of hash (0 for one never counted).
  std::uint64_t left(const records::HexDigest& hash) const {
    const std::size_t at = index_of(hash);
    return at == counts_.size() ? 0 : counts_[at].left;
  }
  // One use of hash done; true when it was its last.
  bool use(const records::HexDigest& hash) {
    const std::size_t at = index_of(hash);
    if (at == counts_.size() || counts_[at].left == 0)
      return false;
    return --counts_[at].left == 0;
  }

 private:
  struct Entry {
    records::HexDigest hash;
    std::uint64_t left = 0;
  };
  // The entry of hash, or the count of entries when there is none.
  std::size_t index_of(const records::HexDigest& hash) const {
    const auto at =
        std::lower_bound(counts_.begin(), counts_.end(), hash,
                         [](const Entry& e, const records::HexDigest& h) { return e.hash < h; });
    return at != counts_.end() && at->hash == hash ? static_cast<std::size_t>(at - counts_.begin())
                                                   : counts_.size();
  }
  std::vector<Entry> counts_;
};

// The writes of one file, at positions of their own (never the file's offset), hashing everything
// that goes through into digest (none: nothing is hashed). Small pieces are gathered in a write
// buffer, the caller's, kept from file to file (empty between them), so a run of small files
// allocates none; a piece of at least the buffer's size goes to the writer thread behind the step
// (write_behind.hpp) as it is, shared, so hashing the next piece and writing this one overlap.
class HashingWriter {
 public:
  HashingWriter(File& file, std::uint64_t at, std::size_t capacity, text::Sha256* digest,
                std::string& buffer, WriteBehind& behind)
      : file_(file),
        at_(at),
        capacity_(capacity),
        digest_(digest),
        buffer_(buffer),
        behind_(behind) {
    buffer_.clear();
    buffer_.reserve(capacity_);
  }

  // The next piece of the file, right after the last one.
  Status write(const SharedBytes& piece) {
    std::string_view bytes = *piece;
    if (digest_ != nullptr)
      digest_->update(bytes);
    if (bytes.size() >= capacity_) {
      if (auto s = flush(); !s)
        return s;
      const std::uint64_t offset = at_;
      at_ += bytes.size();
      return behind_.write(file_, offset, piece);
    }
    while (!bytes.empty()) {
      const std::size_t take = std::min(capacity_ - buffer_.size(), bytes.size());
      buffer_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buffer_.size() == capacity_) {
        if (auto s = flush(); !s)
          return s;
      }
    }
    return {};
  }

  // Passes over length bytes that are in the file already (written by a download, or kept).
  Status skip(std::uint64_t length) {
    if (auto s = flush(); !s)
      return s;
    at_ += length;
    return {};
  }

  // The buffered bytes written, and every piece behind the step; the first failure.
  Status finish() {
    if (auto s = flush(); !s)
      return s;
    return behind_.drain();
  }

 private:
  Status flush() {
    if (buffer_.empty())
      return {};
    auto s = file_.write_all_at(at_, buffer_);
    at_ += buffer_.size();
    buffer_.clear();
    return s;
  }

  File& file_;
  std::uint64_t at_;  // where the buffer's bytes go
  std::size_t capacity_;
  text::Sha256* digest_;
  std::string& buffer_;
  WriteBehind& behind_;
};

// Feeds length bytes of part at offset to digest, piece_bytes at a time.
Status hash_placed(const File& part, std::uint64_t offset, std::uint64_t length,
                   std::uint64_t piece_bytes, text::Sha256& digest) {
  std::string piece;
  while (length > 0) {
    platform::size_for_overwrite(piece, static_cast<std::size_t>(std::min(length, piece_bytes)));
    if (auto s = part.read_exact_at(offset, piece); !s)
      return s;
    digest.update(piece);
    offset += piece.size();
    length -= piece.size();
  }
  return {};
}

class ApplyRun {
 public:
  ApplyRun(const InstallRun& run, std::optional<PlanReading> planned)
      : run_(run),
        planned_(std::move(planned)),
        install_dir_(run.context->install_dir),
        control_(*run.context->control),
        limits_(run.env.limits),
        groups_(
            limits_, run.env.now,
            [this](std::vector<FinishedFile>& group) { return flush_and_move(group); },
            [this](std::vector<FinishedFile>& group) { return record_group(group); },
            [this](std::vector<FinishedFile>& group) { adopt_group(group); }) {}

  Result<ApplyResult> run() {
    if (planned_ && planned_->sources) {
      index_ = std::move(planned_->index);
      sources_ = std::move(*planned_->sources);
    } else {
      index_ = load_index(install_dir_);
      sources_ = prepare_staging(install_dir_, *run_.manifest, index_, run_.plan.files_to_write);
    }
    planned_.reset();

    if (auto s =
            create_real_folders(install_dir_, std::filesystem::path(meta_folder_name) /
                                                  staging_folder_name / staged_files_folder_name);
        !s) {
      return fail(std::move(s.error()));
    }
    // This thread's handles, and the flush thread's own (for the file system flush, the target
    // folders and the moves out of the staging files folder).
    if (auto s = open_handles(folders_, files_dir_); !s)
      return fail(std::move(s.error()));
    if (auto s = open_handles(move_folders_, move_files_dir_); !s)
      return fail(std::move(s.error()));
    if (auto s = remove_stray_staging(); !s)
      return fail(std::move(s.error()));

    uses_ = UseCounts(*run_.manifest, run_.plan.files_to_write);
    // Files already in place without a record: their verified chunks are sources before any
    // file is written, and a whole one is only recorded.
    // A file whose folder is missing is not there either: no look-up of its own.
    placed_.assign(run_.plan.files_to_write.size(), 0);
    for (std::size_t n = 0; n < run_.plan.files_to_write.size(); ++n) {
      const records::FileEntry& file = run_.manifest->files[run_.plan.files_to_write[n]];
      if (auto folder = folders_->find(split_manifest_path(file.path).first);
          folder && *folder == nullptr) {
        continue;
      }
      if (auto target = install_path(install_dir_, file.path)) {
        placed_[n] =
            check_placed_file(*target, file, index_, limits_.max_chunk_bytes, sources_) ? 1 : 0;
      }
    }

    ApplyResult result;
    for (std::size_t n = 0; n < run_.plan.files_to_write.size(); ++n) {
      const records::FileEntry& file = run_.manifest->files[run_.plan.files_to_write[n]];
      if (auto s = write_file(file, n, result); !s) {
        // What is finished stays finished: the groups are placed and recorded before the error
        // ends the step (a failure there changes nothing of the answer).
        (void)groups_.drain();
        return fail(std::move(s.error()));
      }
    }
    if (auto s = groups_.drain(); !s)
      return fail(std::move(s.error()));
    result.files_written = run_.plan.files_to_write.size();
    return result;
  }

 private:
  // A folder cache of the install folder and a handle of the staging files folder.
  Status open_handles(std::optional<FolderCache>& folders, platform::Dir& files_dir) {
    auto opened = FolderCache::open(install_dir_, limits_.apply_open_folders);
    if (!opened)
      return fail(std::move(opened.error()));
    folders.emplace(std::move(*opened));
    auto files = folders->root().walk(
        fmt::format("{}/{}/{}", meta_folder_name, staging_folder_name, staged_files_folder_name));
    if (!files)
      return fail(std::move(files.error()));
    files_dir = std::move(*files);
    return {};
  }

  Status remove_stray_staging() {
    std::unordered_set<std::string> keep;
    for (const std::size_t i : run_.plan.files_to_write) {
      if (auto p = staged_file_path(install_dir_, run_.manifest->files[i]))
        keep.insert(p->filename().string());
    }
    auto names = files_dir_.list();
    if (!names)
      return fail(std::move(names.error()));
    for (auto& name : *names) {
      if (!keep.contains(name))
        (void)files_dir_.remove_file(name);  // a sub-folder stays; failures are ignored
      else
        left_staged_.insert(std::move(name));
    }
    return {};
  }

  // One use of a hash done: its memory copy goes after the last use, and its staged file after
  // the file holding that use is placed. A hash whose bytes came from the board's memory has no
  // staged file (this run downloaded it once and the board kept it; the plan downloads no chunk
  // an earlier run staged), so nothing is removed for it.
  void count_use(const records::HexDigest& hash, std::vector<records::HexDigest>& last_uses,
                 bool maybe_staged = true) {
    if (uses_.use(hash)) {
      board_release(*run_.board, hash);
      if (maybe_staged)
        last_uses.push_back(hash);
    }
  }

  struct ChunkBytes {
    SharedBytes bytes;
    bool reused = false;
    bool placed = false;       // no bytes: a download wrote them to their place in the file
    bool from_memory = false;  // the board's memory copy: never staged
  };

  // The chunk's bytes from the board: its memory copy, else its staged file when one may be
  // there. A chunk on the download list that has not arrived yet has none, so its staged name is
  // not opened in vain.
  ChunkBytes from_board(const records::Chunk& chunk, const std::filesystem::path& staged) {
    if (auto copy = board_take(*run_.board, chunk.h))
      return ChunkBytes{std::move(copy), false, false, true};
    if (run_.board->listed().contains(chunk.h) && !run_.board->is_ready(chunk.h))
      return {};
    return ChunkBytes{load_chunk_bytes(nullptr, staged, chunk, limits_)};
  }

  // The chunk's bytes at its ChunkSources place. A place in a staged file that waits in a group
  // may have been moved by the group's flush meanwhile: it is then read at the file's target, at
  // the same offset (the staged name is looked at first, so a move between the two reads is no
  // miss).
  std::optional<std::string> read_source(const records::Chunk& chunk) {
    const auto found = sources_.find(chunk.h);
    if (!found || found->length != chunk.s || chunk.s > limits_.max_chunk_bytes)
      return std::nullopt;
    if (auto bytes = read_chunk_at(found->file, found->offset, chunk))
      return bytes;
    if (found->root != SourceRoot::staged_files)
      return std::nullopt;
    const records::FileEntry* moved = groups_.staged_file(found->file.filename().string());
    if (moved == nullptr)
      return std::nullopt;
    auto target = install_path(install_dir_, moved->path);
    if (!target)
      return std::nullopt;
    return read_chunk_at(*target, found->offset, chunk);
  }

  // The bytes of chunk k of the file being written, or word that they were placed there.
  Result<ChunkBytes> chunk_bytes(const records::Chunk& chunk, std::size_t k) {
    auto staged = chunk_stage_path(install_dir_, chunk.h);
    if (!staged)
      return fail(std::move(staged.error()));
    if (auto b = from_board(chunk, *staged); b.bytes)
      return b;

    if (auto b = read_source(chunk))
      return ChunkBytes{std::make_shared<const std::string>(std::move(*b)), true};

    if (run_.board->listed().contains(chunk.h)) {
      auto ready = board_wait(*run_.board, chunk.h, control_);
      if (!ready)
        return fail(std::move(ready.error()));
      if (*ready) {
        if (assembly_is_placed(run_.board->assembly(), k))
          return ChunkBytes{nullptr, false, true};
        if (auto b = from_board(chunk, *staged); b.bytes)
          return b;
      }
    }

    auto fetched = async::run_to_end<std::string>(
        run_.executor, fetch_chunk(run_.context, chunk, new_counter(), nullptr, 0, run_.env),
        "download task");
    if (!fetched)
      return fail(std::move(fetched.error()));
    return ChunkBytes{std::make_shared<const std::string>(std::move(*fetched)), false};
  }

  // Starts the reads ahead of the chunks of file, from index resumed on, that will come from files
  // on disk: not intact in its ".part" already, not on the download list, with a place of their
  // bytes (at a staged file's target too, for one its group may move meanwhile). Only for a file
  // with two or more of them: a single read has nothing to overlap with.
  void read_ahead(const records::FileEntry& file, std::size_t resumed,
                  const std::vector<char>& present, std::optional<ReuseAhead>& reuse) {
    std::vector<std::pair<std::size_t, ReuseRead>> reads;
    for (std::size_t k = resumed; k < file.chunks.size(); ++k) {
      const records::Chunk& chunk = file.chunks[k];
      if (present[k] != 0 || run_.board->listed().contains(chunk.h) ||
          chunk.s > limits_.max_chunk_bytes) {
        continue;
      }
      const auto found = sources_.find(chunk.h);
      auto staged = chunk_stage_path(install_dir_, chunk.h);
      if (!found || found->length != chunk.s || !staged)
        continue;
      ReuseRead read{chunk, std::move(*staged), {{found->file, found->offset}}};
      if (found->root == SourceRoot::staged_files) {
        if (const auto* moved = groups_.staged_file(found->file.filename().string())) {
          if (auto target = install_path(install_dir_, moved->path))
            read.places.push_back({std::move(*target), found->offset});
        }
      }
      reads.emplace_back(k, std::move(read));
    }
    if (reads.size() < 2)
      return;
    reuse.emplace(run_.env.blocking, run_.board->budget(), limits_);
    for (auto& [k, read] : reads)
      reuse->add(k, std::move(read));
  }

  Status write_file(const records::FileEntry& file, std::size_t n, ApplyResult& result) {
    if (control_.cancelled())
      return fail(async::cancelled_error());
    if (auto s = groups_.hand_on_when_due(); !s)
      return s;
    if (placed_[n] != 0) {
      FinishedFile done{&file, {}, {}};
      for (const auto& chunk : file.chunks) {
        run_.counters.apply_bytes->fetch_add(chunk.s);
        count_use(chunk.h, done.last_uses);
      }
      return groups_.add(std::move(done));
    }

    const auto staged = staged_file_name(file);
    const std::string assembly = staged ? *staged : fmt::format("{}.tmp", n);
    // Files of equal content share their staged name: the earlier one moves first.
    if (groups_.holds(assembly)) {
      if (auto s = groups_.drain(); !s)
        return s;
    }

    // A name the staging folder did not hold at the start is made new (and so empty): no look at
    // its length. One taken meanwhile by anything else is opened as it is and resumed.
    bool fresh = !left_staged_.contains(assembly);
    auto opened = files_dir_.open_file(
        assembly, {.access = platform::Access::read_write,
                   .create = fresh ? platform::Create::exclusive : platform::Create::if_missing});
    if (!opened && fresh && opened.error().os_code() == EEXIST) {
      fresh = false;
      opened = files_dir_.open_file(assembly, {.access = platform::Access::read_write,
                                               .create = platform::Create::if_missing});
    }
    if (!opened)
      return fail(std::move(opened.error()));
    File part = std::move(*opened);
    std::uint64_t length = 0;
    if (!fresh) {
      auto info = part.stat();
      if (!info)
        return fail(std::move(info.error()));
      length = info->size;
    }

    // Resume: every whole chunk already there and intact, leading or placed further on by a
    // download before a kill; the leading ones are hashed into the file's digest at once.
    text::Sha256 digest;
    std::vector<char> present(file.chunks.size(), 0);
    std::uint64_t lead = 0;  // bytes of the leading intact chunks
    std::size_t resumed = 0;
    std::uint64_t kept = 0;
    {
      std::string piece;
      std::uint64_t offset = 0;
      for (std::size_t k = 0; k < file.chunks.size(); ++k) {
        const records::Chunk& chunk = file.chunks[k];
        if (chunk.s > limits_.max_chunk_bytes || offset > length || chunk.s > length - offset)
          break;
        platform::size_for_overwrite(piece, static_cast<std::size_t>(chunk.s));
        if (auto s = part.read_exact_at(offset, piece); !s)
          return s;
        if (records::HexDigest::of(piece) == chunk.h) {
          present[k] = 1;
          kept += chunk.s;
          if (resumed == k) {
            digest.update(piece);
            lead += chunk.s;
            ++resumed;
          }
        }
        offset += chunk.s;
      }
    }
    if (kept > 0) {
      log::log_line(
          fmt::format("launcher: resume {} at {} of {} bytes", file.path, kept, file.size));
    }
    // Nothing intact: the file starts empty. Otherwise every byte that is not kept is written
    // again below, so only a tail beyond the file's size is cut.
    if (kept == 0 && length != 0) {
      if (auto s = part.truncate(0); !s)
        return s;
    } else if (length > file.size) {
      if (auto s = part.truncate(file.size); !s)
        return s;
    }
    // The places a download may fill at once: chunks no other use needs, on the download list.
    std::vector<AssemblyPlace> places;
    {
      std::uint64_t offset = 0;
      for (std::size_t k = 0; k < file.chunks.size(); ++k) {
        const records::Chunk& chunk = file.chunks[k];
        if (k >= resumed) {
          const bool single = uses_.left(chunk.h) == 1;
          if (present[k] != 0 || (single && run_.board->listed().contains(chunk.h)))
            places.push_back({chunk.h, k, offset, chunk.s, present[k] != 0});
          // A place in this ".part" that is not intact is no source for anyone.
          if (present[k] == 0 &&
              sources_.is_at(chunk.h, SourceRoot::staged_files, assembly, offset)) {
            sources_.erase(chunk.h);
          }
        }
        offset += chunk.s;
      }
    }
    Assembly& placing = run_.board->assembly();
    AssemblyScope open_for_placing(placing);
    // A file of one chunk whose hash is the file's: its content is that chunk's verified bytes, so
    // its digest is known without hashing them again (every chunk the apply step writes, and every
    // placed one, was checked against its hash). The digest of any other file is made from its
    // bytes in order and compared at the end.
    const bool digest_known = file.chunks.size() == 1 && file.chunks[0].h == file.sha256;
    text::Sha256* const feed = digest_known ? nullptr : &digest;
    assembly_open(placing, part, std::move(places), feed, resumed);
    // The chunks to come from files on disk are read and checked ahead, several at once.
    std::optional<ReuseAhead> reuse;
    read_ahead(file, resumed, present, reuse);

    // Whatever ends the file, nothing is written behind it once it is let go.
    struct DrainOnExit {
      WriteBehind& behind;
      ~DrainOnExit() { (void)behind.drain(); }
    } drain_on_exit{behind_};
    HashingWriter writer(part, lead, limits_.apply_write_buffer, feed, write_buffer_, behind_);
    FinishedFile finished{&file, assembly, {}};
    for (std::size_t k = 0; k < resumed; ++k) {
      run_.counters.apply_bytes->fetch_add(file.chunks[k].s);
      count_use(file.chunks[k].h, finished.last_uses);
    }
    std::uint64_t offset = lead;
    for (std::size_t k = resumed; k < file.chunks.size(); ++k) {
      const records::Chunk& chunk = file.chunks[k];
      if (auto s = wait_while_paused(control_); !s)
        return s;
      bool placed = assembly_is_placed(placing, k);
      bool maybe_staged = true;
      if (!placed) {
        std::optional<ReusedBytes> read = reuse ? reuse->take(k) : std::nullopt;
        Result<ChunkBytes> bytes =
            read ? Result<ChunkBytes>(ChunkBytes{std::move(read->bytes), read->reused})
                 : chunk_bytes(chunk, k);
        if (!bytes)
          return fail(std::move(bytes.error()).wrap("chunk of {}", file.path));
        maybe_staged = !bytes->from_memory;
        placed = bytes->placed || !assembly_claim(placing, k);
        if (!placed) {
          if (auto s = writer.write(bytes->bytes); !s)
            return s;
          assembly_digested(placing, k);
          if (bytes->reused)
            ++result.chunks_reused;
        }
      }
      if (placed) {
        // Written once by its download, and passed over. Its download fed it to the digest when
        // the digest was at it; otherwise (placed out of order, or kept from before) it is read
        // back from the page cache to hash the file in order.
        if (auto s = writer.skip(chunk.s); !s)
          return s;
        if (!digest_known && assembly_must_digest(placing, k)) {
          if (auto s = hash_placed(part, offset, chunk.s, limits_.apply_write_buffer, digest); !s)
            return s;
          assembly_digested(placing, k);
          ++result.chunks_read_back;
        }
      }
      offset += chunk.s;
      run_.counters.apply_bytes->fetch_add(chunk.s);
      count_use(chunk.h, finished.last_uses, maybe_staged);
    }
    reuse.reset();
    if (auto s = writer.finish(); !s)
      return s;
    assembly_close(placing);
    // Not flushed here: the group's flush makes it durable before it is moved and recorded.
    if (auto s = part.close(); !s)
      return s;

    if (!digest_known && records::HexDigest(digest.finish()) != file.sha256) {
      (void)files_dir_.remove_file(assembly);
      return fail(Error("hash-mismatch", ErrorKind::hash_mismatch).wrap("verify {}", file.path));
    }
    // Until its move, later files may copy its chunks from the staged file.
    add_sources(file, SourceRoot::staged_files, assembly);
    return groups_.add(std::move(finished));
  }

  // The file's chunks that a later file still uses, found at their offsets in the file of that
  // name below root. A chunk past its last use is never asked for again, so it gets no entry (for
  // files of one chunk each, most files add none, and their name is not kept).
  void add_sources(const records::FileEntry& file, SourceRoot root, std::string_view name) {
    std::optional<ChunkSources::FileId> at;
    std::uint64_t offset = 0;
    for (const auto& chunk : file.chunks) {
      if (uses_.left(chunk.h) > 0) {
        if (!at && !(at = sources_.add_file(root, name)))
          return;
        sources_.replace(chunk.h, *at, offset, chunk.s);
      }
      offset += chunk.s;
    }
  }

  // On the flush thread: the group made durable with one file system flush, then each file moved
  // into place in order (up to the first failure) and the staged chunks of its last uses
  // removed, and then the folders the moves changed made durable, so that a record never vouches
  // for a move a power cut can undo. Touches only the flush thread's own handles and the group.
  Status flush_and_move(std::vector<FinishedFile>& group) {
    if (auto s = move_folders_->root().sync_file_system(); !s)
      return s;
    Status moved;
    std::unordered_set<std::string_view> folders;
    for (auto& finished : group) {
      auto mtime = place(finished);
      if (!mtime) {
        moved = fail(std::move(mtime.error()));
        break;
      }
      finished.moved = true;
      finished.mtime = *mtime;
      folders.insert(split_manifest_path(finished.file->path).first);
      remove_staged_chunks(finished.last_uses);
    }
    if (auto s = sync_folders(folders); !s) {
      for (auto& finished : group)
        finished.moved = false;  // in place, but not durably: no record
      return s;
    }
    return moved;
  }

  // Each folder a file was moved into or found in, and each folder the moves made a folder in.
  Status sync_folders(const std::unordered_set<std::string_view>& folders) {
    std::unordered_set<std::string> all;
    for (const std::string_view folder : folders)
      all.emplace(folder);
    for (auto& made_in : move_folders_->take_made_in())
      all.insert(std::move(made_in));
    for (const auto& folder : all) {
      auto dir = move_folders_->find(folder);
      if (!dir)
        return fail(std::move(dir.error()));
      if (*dir == nullptr)
        return fail(ErrorKind::io, "sync {}/{}: no such folder", install_dir_.string(), folder);
      if (auto s = (*dir)->sync(); !s)
        return s;
    }
    return {};
  }

  // On the flush thread, right after the flush: the moved files' records written with one write
  // and one journal flush, in order. The journal's own name is made durable once per run (the
  // first append may have made the file).
  Status record_group(std::vector<FinishedFile>& group) {
    std::vector<IndexRecord> records;
    records.reserve(group.size());
    for (const auto& finished : group) {
      if (!finished.moved)
        break;
      const records::FileEntry& file = *finished.file;
      records.push_back(
          IndexRecord{file.path, IndexEntry{file.size, finished.mtime, file.sha256.hex()}});
    }
    if (records.empty())
      return {};
    if (auto s = append_index_records(install_dir_, records); !s)
      return s;
    if (!journal_named_) {
      if (auto s = platform::sync_folder(meta_dir(install_dir_)); !s)
        return s;
      journal_named_ = true;
    }
    run_.counters.apply_files->fetch_add(records.size());
    return {};
  }

  // On this thread, for each recorded group: the chunks its moved files hold that later files
  // still use are found at their targets from now on.
  void adopt_group(std::vector<FinishedFile>& group) {
    for (const auto& finished : group) {
      if (!finished.moved)
        break;
      add_sources(*finished.file, SourceRoot::install, finished.file->path);
    }
  }

  // Moves one finished file to its target (unless it is there already) and reads its last-write
  // time by the index rule.
  Result<std::uint64_t> place(const FinishedFile& finished) {
    const records::FileEntry& file = *finished.file;
    auto target = install_path(install_dir_, file.path);
    if (!target)
      return fail(std::move(target.error()));
    const auto [folder_path, name] = split_manifest_path(file.path);
    auto folder = move_folders_->ensure(folder_path);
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
    auto renamed = move_files_dir_.rename(assembly, dir, name);
    if (renamed)
      return {};
    auto there = dir.stat_entry(name);
    if (!there || !*there)
      return renamed;
    if (auto s = with_file_locked_context(dir.remove_file(name), target); !s)
      return s;
    return move_files_dir_.rename(assembly, dir, name);
  }

  void remove_staged_chunks(const std::vector<records::HexDigest>& hashes) {
    if (hashes.empty())
      return;
    if (!move_chunks_dir_) {
      auto opened = move_folders_->root().walk(fmt::format(
          "{}/{}/{}", meta_folder_name, staging_folder_name, staged_chunks_folder_name));
      if (!opened)
        return;  // nothing staged to remove
      move_chunks_dir_ = std::move(*opened);
    }
    for (const auto& hash : hashes) {
      if (hash.valid())
        (void)move_chunks_dir_.remove_file(hash.hex());  // no such file is fine
    }
  }

  const InstallRun& run_;
  std::optional<PlanReading> planned_;
  const std::filesystem::path install_dir_;
  const TaskControl& control_;
  const EngineLimits& limits_;
  LocalIndex index_;
  // The write buffer every file is assembled through, in turn, and the writer thread behind it.
  std::string write_buffer_;
  WriteBehind behind_{limits_};
  ChunkSources sources_;
  UseCounts uses_;
  std::vector<char> placed_;
  std::optional<FolderCache> folders_;
  platform::Dir files_dir_;
  // The staging files folder's names kept at the start (".part" files to resume).
  std::unordered_set<std::string> left_staged_;
  // The flush thread's (see flush_and_move).
  std::optional<FolderCache> move_folders_;
  platform::Dir move_files_dir_;
  platform::Dir move_chunks_dir_;
  bool journal_named_ = false;  // the journal's name made durable in its folder
  // Last: its running flush is joined before the folders it syncs are closed.
  SyncGroups groups_;
};

}  // namespace

SharedBytes load_chunk_bytes(SharedBytes board_copy, const std::filesystem::path& staged,
                             const records::Chunk& chunk, const EngineLimits& limits) {
  if (board_copy)
    return board_copy;
  // Staged chunks are written without a flush of their own: a torn one fails the checks below
  // and is fetched again.
  auto bytes = platform::read_file(staged, limits.max_chunk_bytes);
  if (!bytes || bytes->size() != chunk.s || records::HexDigest::of(*bytes) != chunk.h) {
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*bytes));
}

Status with_file_locked_context(Status removal, const std::filesystem::path& file) {
  if (removal)
    return removal;
  return fail(std::move(removal.error())
                  .wrap("file-locked: {}", file.string())
                  .with_kind(ErrorKind::file_locked));
}

Result<ApplyResult> apply_staged(const InstallRun& run, std::optional<PlanReading> planned) {
  // Nothing to write (a no-op run): no index, chunk sources or staging folder is needed.
  if (run.plan.files_to_write.empty())
    return ApplyResult{};
  return ApplyRun(run, std::move(planned)).run();
}

}  // namespace quarvel::install
