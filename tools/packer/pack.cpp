// The release packer: the folder walk, chunking and compression on a pool of threads, the
// manifest and the channel index.
#include "tools/packer/pack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/base/constants.hpp"
#include "core/json/writer.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/records/channel_index.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::packer {
namespace {

Status write_out(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return fail(os_error("create folder", file.parent_path().string(), ec.value()));
  return platform::write_file_atomic(file, bytes, {.sync_folder = false});
}

// One reusable compression context per thread; the output is the same as a fresh context's.
class Compressor {
 public:
  Compressor() : context_(ZSTD_createCCtx()) {}
  ~Compressor() { ZSTD_freeCCtx(context_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // bytes as one frame into out (its capacity kept for the next call).
  Status compress(std::string_view bytes, int level, std::string& out) {
    if (context_ == nullptr)
      return fail(ErrorKind::other, "zstd: no compression context");
    out.resize(ZSTD_compressBound(bytes.size()));
    const std::size_t n =
        ZSTD_compressCCtx(context_, out.data(), out.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(n))
      return fail(ErrorKind::other, "zstd: {}", ZSTD_getErrorName(n));
    out.resize(n);
    return {};
  }

 private:
  ZSTD_CCtx* context_;
};

std::string now_iso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

struct ListedFile {
  std::string path;  // '/'-separated, relative to the release folder
  std::uint64_t size = 0;
};

// The release's regular files with their sizes, in byte order of their paths.
Result<std::vector<ListedFile>> list_files(const std::filesystem::path& input) {
  std::vector<ListedFile> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(input, ec), end;
  if (ec)
    return fail(os_error("list", input.string(), ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec)
      return fail(os_error("list", input.string(), ec.value()));
    const auto status = it->symlink_status(ec);
    if (ec)
      return fail(os_error("stat", it->path().string(), ec.value()));
    if (std::filesystem::is_directory(status))
      continue;
    std::string path = it->path().lexically_relative(input).generic_string();
    if (!std::filesystem::is_regular_file(status))
      return fail(ErrorKind::invalid, "not a regular file in the release: {}", path);
    if (!text::is_safe_manifest_path(path))
      return fail(ErrorKind::invalid, "unsafe path in the release: {}", path);
    const std::uint64_t size = it->file_size(ec);
    if (ec)
      return fail(os_error("stat", it->path().string(), ec.value()));
    out.push_back(ListedFile{std::move(path), size});
  }
  std::sort(out.begin(), out.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
  return out;
}

// Reads exactly size bytes at offset into out; a file that ends sooner fails.
Status read_piece(int fd, const std::filesystem::path& file, std::uint64_t offset,
                  std::uint64_t size, std::string& out) {
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error("read", file.string(), errno));
    }
    if (n == 0)
      return fail(ErrorKind::invalid, "file changed while it was packed: {}", file.string());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Whether target is a regular file of size bytes: a chunk stored before is kept. A file of another
// size (cut short by a crash before the sync, or compressed at another level) is written again,
// so the manifest's stored size is always the served file's.
bool stored_already(const std::filesystem::path& target, std::uint64_t size) {
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

// One chunk of one file: the pool's unit of work.
struct Piece {
  std::size_t file = 0;   // index into the listing
  std::size_t index = 0;  // the chunk's place in its file
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What the pool shares: the pieces, the manifest's entries they fill in, the chunks already
// claimed for writing, and the whole-file hashes of files of more than one chunk, fed in order.
class PackJob {
 public:
  PackJob(const PackOptions& options, const std::vector<ListedFile>& files,
          records::Manifest& manifest)
      : options_(options), files_(files), manifest_(manifest) {
    manifest_.files.resize(files.size());
    whole_.resize(files.size());
    fed_.assign(files.size(), 0);
    for (std::size_t f = 0; f < files.size(); ++f) {
      records::FileEntry& entry = manifest_.files[f];
      entry.path = files[f].path;
      entry.size = files[f].size;
      const std::uint64_t count = (files[f].size + options.chunk_size - 1) / options.chunk_size;
      entry.chunks.resize(static_cast<std::size_t>(count));
      if (count > 1)
        whole_[f] = std::make_unique<text::Sha256>();
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t offset = k * options.chunk_size;
        pieces_.push_back(Piece{f, static_cast<std::size_t>(k), offset,
                                std::min(options.chunk_size, files[f].size - offset)});
      }
    }
  }

  // Runs the pool to the end; the first failure in the files' order, if any.
  Status run(unsigned threads) {
    threads =
        std::max(1u, std::min<unsigned>(
                         threads, static_cast<unsigned>(std::max<std::size_t>(1, pieces_.size()))));
    {
      std::vector<std::jthread> pool;
      pool.reserve(threads);
      for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([this] { work(); });
    }
    if (failure_)
      return fail(std::move(failure_->second));
    for (std::size_t f = 0; f < files_.size(); ++f) {
      records::FileEntry& entry = manifest_.files[f];
      if (entry.chunks.empty())
        entry.sha256 = records::HexDigest::of("");
      else if (entry.chunks.size() == 1)
        entry.sha256 = entry.chunks.front().h;  // the whole file is its one chunk
      else
        entry.sha256 = records::HexDigest(whole_[f]->finish());
    }
    return {};
  }

  std::uint64_t chunks() const { return claimed_.size(); }
  std::uint64_t chunks_written() const { return written_.load(); }

 private:
  void work() {
    Compressor compressor;
    std::string raw;
    std::string stored;
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= pieces_.size() || stopped_.load())
        return;
      Status s;
      try {
        s = one(pieces_[i], compressor, raw, stored);
      } catch (...) {
        // A hash or an allocation that throws ends this piece, not the process.
        s = fail(escaped_error("pack a chunk", std::current_exception()));
      }
      // A piece given up because another one failed first leaves that failure to be reported.
      if (!s && s.error().kind() != ErrorKind::cancelled) {
        std::lock_guard lock(mutex_);
        if (!failure_ || failure_->first > i)
          failure_.emplace(i, std::move(s.error()));
        stopped_.store(true);
        fed_cv_.notify_all();
      }
    }
  }

  Status one(const Piece& piece, Compressor& compressor, std::string& raw, std::string& stored) {
    const std::filesystem::path source = options_.input / files_[piece.file].path;
    {
      platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd)
        return fail(os_error("open", source.string(), errno));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        return fail(os_error("stat", source.string(), errno));
      if (static_cast<std::uint64_t>(st.st_size) != files_[piece.file].size)
        return fail(ErrorKind::invalid, "file changed while it was packed: {}", source.string());
      if (Status s = read_piece(fd.get(), source, piece.offset, piece.length, raw); !s)
        return s;
    }
    if (Status s = feed_whole(piece, raw); !s)
      return s;
    records::Chunk chunk{records::HexDigest::of(raw), piece.length, 0};
    if (Status s = compressor.compress(raw, options_.level, stored); !s)
      return s;
    chunk.z = stored.size();
    if (claim(chunk.h)) {
      const auto target = chunk_file(options_.output, chunk.h);
      if (!stored_already(target, stored.size())) {
        if (Status s = make_folder(target.parent_path()); !s)
          return s;
        // Not flushed here: one sync of the file system covers every chunk before the manifest.
        if (Status s = platform::write_file_atomic(target, stored,
                                                   {.sync_folder = false, .sync_data = false});
            !s) {
          return s;
        }
        written_.fetch_add(1);
      }
    }
    manifest_.files[piece.file].chunks[piece.index] = std::move(chunk);
    return {};
  }

  // Adds the piece to its file's whole hash once every earlier piece of the file is in. Pieces
  // are taken in order, so the earlier ones are held by running threads and the wait ends.
  Status feed_whole(const Piece& piece, std::string_view raw) {
    text::Sha256* whole = whole_[piece.file].get();
    if (whole == nullptr)
      return {};
    {
      std::unique_lock lock(mutex_);
      fed_cv_.wait(lock, [&] { return fed_[piece.file] == piece.index || stopped_.load(); });
      if (fed_[piece.file] != piece.index)
        return fail(ErrorKind::cancelled, "packing stopped");
    }
    // Only this thread is at this file's next place, so it hashes without the lock.
    whole->update(raw);
    std::lock_guard lock(mutex_);
    ++fed_[piece.file];
    fed_cv_.notify_all();
    return {};
  }

  // Whether this thread is the first to see the chunk hash (and so the one that stores it).
  bool claim(const records::HexDigest& hash) {
    std::lock_guard lock(mutex_);
    return claimed_.insert(hash).second;
  }

  Status make_folder(const std::filesystem::path& folder) {
    {
      std::lock_guard lock(mutex_);
      if (folders_.contains(folder.string()))
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return fail(os_error("create folder", folder.string(), ec.value()));
    std::lock_guard lock(mutex_);
    folders_.insert(folder.string());
    return {};
  }

  const PackOptions& options_;
  const std::vector<ListedFile>& files_;
  records::Manifest& manifest_;  // each piece fills its own chunk slot
  std::vector<Piece> pieces_;    // in the files' order, each file's chunks in order
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> written_{0};
  std::vector<std::unique_ptr<text::Sha256>> whole_;  // files of more than one chunk

  std::mutex mutex_;
  std::condition_variable fed_cv_;
  std::vector<std::size_t> fed_;                                         // guarded by mutex_
  std::unordered_set<records::HexDigest, text::HexDigestHash> claimed_;  // guarded by mutex_
  std::set<std::string> folders_;                                        // guarded by mutex_
  std::optional<std::pair<std::size_t, Error>> failure_;  // guarded by mutex_; lowest piece
};

unsigned thread_count(unsigned asked) {
  if (asked != 0)
    return asked;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::filesystem::path chunk_file(const std::filesystem::path& root,
                                 const records::HexDigest& hash) {
  const std::string hex = hash.hex();
  return root / "chunks" / hex.substr(0, 2) / fmt::format("{}.zst", hex);
}

Result<PackResult> pack_release(const PackOptions& options) {
  if (options.chunk_size == 0 || options.chunk_size > constants::max_outside_bytes)
    return fail(ErrorKind::invalid, "chunk size {} out of range", options.chunk_size);
  auto files = list_files(options.input);
  if (!files)
    return fail(std::move(files.error()));

  PackResult result;
  records::Manifest& m = result.manifest;
  m.schema = records::manifest_schema;
  m.game = std::string(records::manifest_game);
  m.channel = options.channel;
  m.platform = options.platform;
  m.version = options.version;
  m.created = options.created.empty() ? now_iso() : options.created;
  m.notes = options.notes;
  PackJob job(options, *files, m);
  if (auto s = job.run(thread_count(options.threads)); !s)
    return fail(std::move(s.error()));
  result.chunks = job.chunks();
  result.chunks_written = job.chunks_written();
  std::uint64_t build_size = 0;
  for (const records::FileEntry& entry : m.files)
    build_size += entry.size;
  // The chunk files reach the disk before a manifest names them.
  if (result.chunks_written > 0) {
    auto root = platform::Dir::open(options.output);
    if (!root)
      return fail(std::move(root.error()));
    if (auto s = root->sync_file_system(); !s)
      return fail(std::move(s.error()));
  }
  m.exe = !options.exe.empty() ? options.exe : (m.files.empty() ? "game" : m.files.front().path);

  result.manifest_text = records::write_manifest_text(m);
  if (auto check = records::validate_manifest(result.manifest_text); !check)
    return fail(std::move(check.error()).wrap("packed manifest"));
  result.manifest_sha256 = text::sha256_hex(result.manifest_text);

  const std::filesystem::path release = options.output / options.channel / options.platform;
  if (auto s = write_out(release / "current.json", result.manifest_text); !s)
    return fail(std::move(s.error()));
  std::string packed;
  if (auto s = Compressor().compress(result.manifest_text, options.level, packed); !s)
    return fail(std::move(s.error()));
  if (auto s = write_out(release / "current.json.zst", packed); !s)
    return fail(std::move(s.error()));

  records::ChannelIndex index;
  const std::filesystem::path channels = options.output / "channels.json";
  if (std::filesystem::exists(channels)) {
    auto text = platform::read_file(channels, constants::max_outside_bytes);
    if (!text)
      return fail(std::move(text.error()));
    auto read = records::parse_channels_json(*text);
    if (!read)
      return fail(std::move(read.error()).wrap("parse channels.json"));
    index = std::move(*read);
  }
  index.channels[options.channel][options.platform] =
      records::ChannelEntry{m.version, build_size, m.created, result.manifest_sha256};
  json::Ordered doc = json::Ordered::object();
  json::Ordered all = json::Ordered::object();
  for (const auto& [channel, platforms] : index.channels) {
    json::Ordered by_platform = json::Ordered::object();
    for (const auto& [platform, e] : platforms) {
      by_platform[platform] = json::Ordered{{"version", e.version},
                                            {"size", e.size},
                                            {"created", e.created},
                                            {"manifest_sha256", e.manifest_sha256}};
    }
    all[channel] = std::move(by_platform);
  }
  doc["channels"] = std::move(all);
  if (auto s = write_out(channels, json::write_pretty(doc)); !s)
    return fail(std::move(s.error()));
  return result;
}

}  // namespace quarvel::packer
