// The apply step: staging clean-up, use counts, and per file the resume, the chunks by their
// source order, the verification, the move into place and the journal record.
#include "core/install/apply_step.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "core/async/join.hpp"
#include "core/install/chunk_fetch.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/pacing.hpp"
#include "core/install/plan.hpp"
#include "core/log/log.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {
namespace {

using platform::UniqueFd;

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(os_error("open", path.string(), errno));
  return UniqueFd(fd);
}

// Exactly size bytes at offset, or an error (a short file is an error too).
Status read_exact(int fd, const std::filesystem::path& path, std::uint64_t offset, char* out,
                  std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error("read", path.string(), errno));
    }
    if (n == 0)
      return fail(ErrorKind::io, "read {}: unexpected end of file", path.string());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all(int fd, const std::filesystem::path& path, const char* data, std::size_t size) {
  if (const int error = platform::write_all(fd, std::string_view(data, size)); error != 0)
    return fail(os_error("write", path.string(), error));
  return {};
}

// A write buffer in front of one file, hashing everything that goes through it.
class HashingWriter {
 public:
  HashingWriter(int fd, std::filesystem::path path, std::size_t capacity, text::Sha256& digest)
      : fd_(fd), path_(std::move(path)), capacity_(capacity), digest_(digest) {
    buffer_.reserve(capacity_);
  }

  Status write(std::string_view bytes) {
    digest_.update(bytes);
    while (!bytes.empty()) {
      const std::size_t room = capacity_ - buffer_.size();
      if (buffer_.empty() && bytes.size() >= capacity_)
        return write_all(fd_, path_, bytes.data(), bytes.size());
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
    auto s = write_all(fd_, path_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return s;
  }

 private:
  int fd_;
  std::filesystem::path path_;
  std::size_t capacity_;
  text::Sha256& digest_;
  std::string buffer_;
};

// Bytes at a ChunkSources place, when they are there and hash to h.
std::optional<std::string> read_chunk_source(const ChunkSource& source,
                                             const records::Chunk& chunk) {
  auto fd = open_file(source.file, O_RDONLY);
  if (!fd)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(chunk.s), '\0');
  if (!read_exact(fd->get(), source.file, source.offset, bytes.data(), bytes.size()))
    return std::nullopt;
  if (text::sha256_hex(bytes) != chunk.h)
    return std::nullopt;
  return bytes;
}

// The folder part of a manifest path ("a/b/c" gives "a/b"), as a relative path.
std::filesystem::path manifest_parent(std::string_view manifest_path) {
  const std::size_t slash = manifest_path.rfind('/');
  std::filesystem::path out;
  if (slash == std::string_view::npos)
    return out;
  std::string_view rest = manifest_path.substr(0, slash);
  while (!rest.empty()) {
    const std::size_t next = rest.find('/');
    out /= rest.substr(0, next);
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
  }
  return out;
}

class ApplyRun {
 public:
  explicit ApplyRun(const ApplyInputs& in)
      : in_(in),
        install_dir_(in.context->install_dir),
        control_(*in.context->control),
        limits_(in.env.limits) {}

  Result<ApplyResult> run() {
    const LocalIndex index = load_index(install_dir_);
    sources_ = prepare_staging(install_dir_, in_.manifest, index);

    const std::filesystem::path files_dir = staged_files_dir(install_dir_);
    if (auto s =
            create_real_folders(install_dir_, std::filesystem::path(meta_folder_name) /
                                                  staging_folder_name / staged_files_folder_name);
        !s) {
      return fail(std::move(s.error()));
    }
    if (auto s = remove_stray_staging(files_dir); !s)
      return fail(std::move(s.error()));

    for (const std::size_t i : in_.files_to_write) {
      for (const auto& chunk : in_.manifest.files[i].chunks)
        ++uses_[chunk.h];
    }

    ApplyResult result;
    for (std::size_t n = 0; n < in_.files_to_write.size(); ++n) {
      const records::FileEntry& file = in_.manifest.files[in_.files_to_write[n]];
      if (auto s = write_file(file, n, files_dir, result); !s)
        return fail(std::move(s.error()));
      ++result.files_written;
    }
    return result;
  }

 private:
  Status remove_stray_staging(const std::filesystem::path& files_dir) {
    std::unordered_set<std::string> keep;
    for (const std::size_t i : in_.files_to_write) {
      if (auto p = staged_file_path(install_dir_, in_.manifest.files[i]))
        keep.insert(p->filename().string());
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(files_dir, ec);
    if (ec)
      return fail(os_error("list", files_dir.string(), ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec)
        break;
      const std::string name = it->path().filename().string();
      if (!keep.contains(name))
        ::unlink(it->path().c_str());  // a sub-folder stays; failures are ignored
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

  Status write_file(const records::FileEntry& file, std::size_t n,
                    const std::filesystem::path& files_dir, ApplyResult& result) {
    if (control_.cancelled())
      return fail(ErrorKind::cancelled, "cancelled");
    const std::filesystem::path assembly =
        staged_file_path(install_dir_, file).value_or(files_dir / fmt::format("{}.tmp", n));

    auto fd = open_file(assembly, O_RDWR | O_CREAT | O_NOFOLLOW);
    if (!fd)
      return fail(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
      return fail(os_error("stat", assembly.string(), errno));
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

    // Resume: the leading chunks that are already there and intact.
    text::Sha256 digest;
    std::uint64_t done = 0;
    std::size_t resumed = 0;
    std::string piece;
    for (const auto& chunk : file.chunks) {
      if (chunk.s > limits_.max_chunk_bytes || chunk.s > length - done)
        break;
      piece.resize(static_cast<std::size_t>(chunk.s));
      if (auto s = read_exact(fd->get(), assembly, done, piece.data(), piece.size()); !s)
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
    if (::ftruncate(fd->get(), static_cast<off_t>(done)) != 0)
      return fail(os_error("truncate", assembly.string(), errno));
    if (::lseek(fd->get(), static_cast<off_t>(done), SEEK_SET) < 0)
      return fail(os_error("seek", assembly.string(), errno));

    HashingWriter writer(fd->get(), assembly, limits_.apply_write_buffer, digest);
    std::vector<std::string> last_uses;
    for (std::size_t k = 0; k < resumed; ++k) {
      in_.apply_bytes->fetch_add(file.chunks[k].s);
      count_use(file.chunks[k].h, last_uses);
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
      count_use(chunk.h, last_uses);
    }
    if (auto s = writer.flush(); !s)
      return s;
    // Flushed to the disk before it is moved into place and recorded as current.
    if (::fdatasync(fd->get()) != 0)
      return fail(os_error("flush", assembly.string(), errno));
    fd->reset();

    if (digest.finish_hex() != file.sha256) {
      ::unlink(assembly.c_str());
      return fail(ErrorKind::hash_mismatch, "hash-mismatch");
    }

    auto target = install_path(install_dir_, file.path);
    if (!target)
      return fail(std::move(target.error()));
    if (auto s = create_real_folders(install_dir_, manifest_parent(file.path)); !s)
      return s;
    if (auto s = move_into_place(assembly, *target); !s)
      return s;

    const auto mtime = platform::last_write_time_ns(*target);
    if (!mtime)
      return fail(ErrorKind::io, "stat {}", target->string());
    if (auto s = append_index_record(install_dir_, file.path,
                                     IndexEntry{file.size, *mtime, file.sha256});
        !s) {
      return s;
    }

    std::uint64_t offset = 0;
    for (const auto& chunk : file.chunks) {
      sources_[chunk.h] = ChunkSource{*target, offset, chunk.s};
      offset += chunk.s;
    }
    for (const auto& hash : last_uses) {
      if (auto staged = chunk_stage_path(install_dir_, hash))
        ::unlink(staged->c_str());
    }
    in_.apply_files->fetch_add(1);
    return {};
  }

  static Status move_into_place(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0)
      return {};
    const int rename_errno = errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0)
      return fail(os_error("rename", to.string(), rename_errno));
    Status removal;
    if (::unlink(to.c_str()) != 0)
      removal = fail(os_error("remove", to.string(), errno));
    if (auto s = with_file_locked_context(std::move(removal), to); !s)
      return s;
    if (::rename(from.c_str(), to.c_str()) != 0)
      return fail(os_error("rename", to.string(), errno));
    return {};
  }

  const ApplyInputs& in_;
  const std::filesystem::path install_dir_;
  const TaskControl& control_;
  const EngineLimits& limits_;
  ChunkSources sources_;
  std::map<std::string, std::uint64_t, std::less<>> uses_;
};

}  // namespace

SharedBytes load_chunk_bytes(SharedBytes board_copy, const std::filesystem::path& staged,
                             const records::Chunk& chunk, const EngineLimits& limits) {
  if (board_copy)
    return board_copy;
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
  return ApplyRun(inputs).run();
}

}  // namespace quarvel::install
