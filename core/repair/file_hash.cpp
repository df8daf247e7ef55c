// Hashing game files for the repair scan: one reader (a helper thread, or the scan thread itself)
// and one hasher meet on the parts of one read buffer.
#include "core/repair/file_hash.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/install/pacing.hpp"
#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::repair {
namespace {

// A read-ahead nap doubles while no part of the buffer frees up (a paused scan), up to this.
constexpr std::chrono::microseconds kMaxReaderNap{10'000};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_reading(const std::filesystem::path& file) {
  File f(std::fopen(file.c_str(), "rb"));
  // Unbuffered: each read goes straight into the caller's buffer, without a copy through stdio's.
  if (f)
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

// How a piece ends its file: more follows, the file's end, or a failure (the file is missing, has
// another length, cannot be opened or read, or holds more than its length).
enum class PieceEnd { more, end, failed };

// Reads one file's pieces: acquire() hands out a buffer part (null: stop reading), emit(length,
// end) passes a piece on (false: stop). mtime is set before the first piece is emitted. A file
// that fails emits one empty piece that says so. Returns false when told to stop.
template <typename Acquire, typename Emit>
bool read_file_pieces(const FileCheck& check, std::size_t part_bytes, std::uint64_t& mtime,
                      Acquire acquire, Emit emit) {
  auto fail_file = [&] {
    char* part = acquire();
    return part != nullptr && emit(part, 0, PieceEnd::failed);
  };
  if (!check.file)
    return fail_file();
  std::error_code ec;
  const auto size = std::filesystem::file_size(*check.file, ec);
  if (ec || size != check.size)
    return fail_file();  // missing, unreadable or another length: not read at all
  const auto last_write = platform::last_write_time_ns(*check.file);
  if (!last_write)
    return fail_file();
  mtime = *last_write;
  const File f = open_for_reading(*check.file);
  if (!f)
    return fail_file();
  std::uint64_t read = 0;
  for (;;) {
    char* part = acquire();
    if (part == nullptr)
      return false;
    // One byte past the length tells a file that grew apart (saturating at the largest count).
    const std::uint64_t remaining = check.size - std::min(check.size, read);
    const std::uint64_t allowed = remaining == UINT64_MAX ? remaining : remaining + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(part_bytes, allowed));
    const std::size_t length = std::fread(part, 1, want, f.get());
    read += length;
    PieceEnd end = PieceEnd::more;
    if (read > check.size)
      end = PieceEnd::failed;
    else if (length < want)
      end = std::ferror(f.get()) != 0 ? PieceEnd::failed : PieceEnd::end;
    if (!emit(part, length, end))
      return false;
    if (end != PieceEnd::more)
      return true;
  }
}

// The hashing side of one file: a fresh digest fed piece by piece, and the verdict at its end.
class FileDigester {
 public:
  explicit FileDigester(const std::function<void(std::uint64_t)>& on_piece) : on_piece_(on_piece) {}

  // Returns the digest once the piece ends the file (none for a failed file).
  std::optional<std::optional<std::string>> add(const char* bytes, std::size_t length,
                                                PieceEnd end) {
    if (end == PieceEnd::failed) {
      digest_ = text::Sha256();
      return std::optional<std::string>();
    }
    if (length > 0) {
      digest_.update(bytes, length);
      on_piece_(length);
    }
    if (end == PieceEnd::end)
      return std::optional<std::string>(digest_.finish_hex());
    return std::nullopt;
  }

 private:
  const std::function<void(std::uint64_t)>& on_piece_;
  text::Sha256 digest_;
};

// Reading and hashing in turn on this thread.
Status hash_in_turn(std::span<const FileCheck> files, std::span<char> buffer,
                    const install::TaskControl& control,
                    const std::function<void(std::uint64_t)>& on_piece,
                    const std::function<void(std::size_t, std::optional<FileDigest>)>& on_file) {
  Status gate;
  FileDigester digester(on_piece);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::uint64_t mtime = 0;
    std::optional<std::optional<std::string>> verdict;
    const bool went_on = read_file_pieces(
        files[i], buffer.size(), mtime,
        [&]() -> char* {
          gate = install::wait_while_paused(control);
          return gate ? buffer.data() : nullptr;
        },
        [&](const char* part, std::size_t length, PieceEnd end) {
          verdict = digester.add(part, length, end);
          return true;
        });
    if (!went_on)
      return gate;
    on_file(i, *verdict ? std::optional<FileDigest>(FileDigest{mtime, std::move(**verdict)})
                        : std::nullopt);
  }
  return {};
}

// The parts of the read buffer between the reader (the helper thread) and the hasher (the scan
// thread). Part p % parts holds piece p; the reader publishes a piece by raising produced
// (release) and reuses a part once consumed has passed it (acquire), so each part, its piece
// record and the file times written before it belong to one side at a time.
class ReadAheadRing {
 public:
  struct Piece {
    std::size_t file = 0;
    std::size_t length = 0;
    PieceEnd end = PieceEnd::more;
  };

  ReadAheadRing(std::span<char> buffer, std::size_t parts, std::size_t files)
      : parts_(std::clamp<std::size_t>(parts, 2, std::max<std::size_t>(buffer.size(), 2))),
        part_bytes_(buffer.size() / parts_),
        memory_(buffer.data()),
        pieces_(parts_),
        mtimes_(files) {}

  // The helper thread's body.
  void read_all(std::span<const FileCheck> files, std::chrono::microseconds nap) {
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const bool went_on = read_file_pieces(
          files[i], part_bytes_, mtimes_[i], [&] { return free_part(next, nap); },
          [&](char*, std::size_t length, PieceEnd end) {
            pieces_[next % parts_] = {i, length, end};
            produced_.store(++next, std::memory_order_release);
            produced_.notify_one();
            return true;
          });
      if (!went_on)
        return;
    }
  }

  // Waits for piece p (the hasher's next one).
  const Piece& wait_for_piece(std::uint64_t p) {
    for (;;) {
      const std::uint64_t now = produced_.load(std::memory_order_acquire);
      if (now > p)
        return pieces_[p % parts_];
      produced_.wait(now, std::memory_order_acquire);
    }
  }
  const char* part(std::uint64_t p) const { return memory_ + (p % parts_) * part_bytes_; }
  std::uint64_t mtime(std::size_t file) const { return mtimes_[file]; }
  void done_with(std::uint64_t p) { consumed_.store(p + 1, std::memory_order_release); }
  void stop() { stop_.store(true, std::memory_order_release); }

 private:
  char* free_part(std::uint64_t p, std::chrono::microseconds nap) {
    while (p - consumed_.load(std::memory_order_acquire) >= parts_) {
      if (stop_.load(std::memory_order_acquire))
        return nullptr;
      std::this_thread::sleep_for(nap);
      nap = std::min(nap * 2, kMaxReaderNap);
    }
    if (stop_.load(std::memory_order_acquire))
      return nullptr;
    return memory_ + (p % parts_) * part_bytes_;
  }

  const std::size_t parts_;
  const std::size_t part_bytes_;
  char* const memory_;
  std::vector<Piece> pieces_;
  std::vector<std::uint64_t> mtimes_;
  std::atomic<std::uint64_t> produced_{0};
  std::atomic<std::uint64_t> consumed_{0};
  std::atomic<bool> stop_{false};
};

Status hash_read_ahead(std::span<const FileCheck> files, std::span<char> buffer,
                       const install::TaskControl& control,
                       const std::function<void(std::uint64_t)>& on_piece,
                       const std::function<void(std::size_t, std::optional<FileDigest>)>& on_file,
                       const install::EngineLimits& limits) {
  ReadAheadRing ring(buffer, limits.scan_read_ahead_slots, files.size());
  std::jthread reader;
  try {
    reader = std::jthread([&] { ring.read_all(files, limits.scan_reader_nap); });
  } catch (const std::system_error&) {
    // No thread to be had: read and hash in turn.
    return hash_in_turn(files, buffer, control, on_piece, on_file);
  }
  // Stops and joins the reader on every way out.
  struct StopReader {
    ReadAheadRing& ring;
    std::jthread& thread;
    ~StopReader() {
      ring.stop();
      if (thread.joinable())
        thread.join();
    }
  } stop_reader{ring, reader};

  FileDigester digester(on_piece);
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (;;) {
      if (auto gate = install::wait_while_paused(control); !gate)
        return gate;
      const ReadAheadRing::Piece piece = ring.wait_for_piece(p);
      auto verdict = digester.add(ring.part(p), piece.length, piece.end);
      ring.done_with(p++);
      if (!verdict)
        continue;
      on_file(i, *verdict
                     ? std::optional<FileDigest>(FileDigest{ring.mtime(i), std::move(**verdict)})
                     : std::nullopt);
      break;
    }
  }
  return {};
}

}  // namespace

Status hash_files(std::span<const FileCheck> files, const install::TaskControl& control,
                  const std::function<void(std::uint64_t)>& on_piece,
                  const std::function<void(std::size_t, std::optional<FileDigest>)>& on_file,
                  const install::EngineLimits& limits) {
  // One buffer for every file, not value-initialised: zeroing it would cost more than hashing a
  // small file.
  const std::size_t bytes = std::max<std::size_t>(limits.scan_read_buffer, 2);
  const std::unique_ptr<char[]> memory(new char[bytes]);
  const std::span<char> buffer(memory.get(), bytes);
  if (limits.scan_read_ahead && files.size() > 0)
    return hash_read_ahead(files, buffer, control, on_piece, on_file, limits);
  return hash_in_turn(files, buffer, control, on_piece, on_file);
}

}  // namespace quarvel::repair
