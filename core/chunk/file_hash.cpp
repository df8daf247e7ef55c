// Hashing a file for the repair scan: inline for small files, with a read-ahead thread for large
// ones.
#include "core/chunk/file_hash.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/install/pacing.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::chunk {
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

// How a piece ended the reading: more follows, the end of the file, or a failure (a read error or
// more than the allowed bytes).
enum class PieceEnd { more, end, failed };

// Reads the next piece into buffer, never past max_bytes + 1 bytes in total (read counts them).
PieceEnd read_piece(std::FILE* f, char* buffer, std::size_t capacity, std::uint64_t max_bytes,
                    std::uint64_t& read, std::size_t& length) {
  // One byte past max_bytes tells a longer file apart (saturating at the largest count).
  const std::uint64_t remaining = max_bytes - std::min(max_bytes, read);
  const std::uint64_t allowed = remaining == UINT64_MAX ? remaining : remaining + 1;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, allowed));
  length = std::fread(buffer, 1, want, f);
  read += length;
  if (read > max_bytes)
    return PieceEnd::failed;
  if (length < want)
    return std::ferror(f) != 0 ? PieceEnd::failed : PieceEnd::end;
  return PieceEnd::more;
}

// The small-file path: one buffer, read and hashed in turn on this thread.
Result<std::optional<std::string>> hash_inline(std::FILE* f, std::span<char> buffer,
                                               std::uint64_t max_bytes,
                                               const install::TaskControl& control,
                                               const std::function<void(std::uint64_t)>& on_piece,
                                               const install::EngineLimits& limits) {
  text::Sha256 digest;
  std::uint64_t read = 0;
  for (;;) {
    if (auto gate = install::wait_while_paused(control, limits); !gate)
      return fail(std::move(gate.error()));
    std::size_t length = 0;
    const PieceEnd end = read_piece(f, buffer.data(), buffer.size(), max_bytes, read, length);
    if (end == PieceEnd::failed)
      return std::optional<std::string>();
    if (length > 0) {
      digest.update(buffer.data(), length);
      on_piece(length);
    }
    if (end == PieceEnd::end)
      return std::optional<std::string>(digest.finish_hex());
  }
}

// The parts of the read buffer with one reader (the helper thread) and one hasher (the caller).
// Slot i % slots holds piece i; the reader publishes a piece by raising produced (release) and
// reuses a slot once consumed has passed it (acquire), so each slot belongs to one side at a time.
class ReadAheadRing {
 public:
  ReadAheadRing(std::span<char> buffer, std::size_t slots)
      : slots_(std::clamp<std::size_t>(slots, 2, std::max<std::size_t>(buffer.size(), 2))),
        slot_bytes_(buffer.size() / slots_),
        memory_(buffer.data()),
        pieces_(slots_) {}

  // The helper thread's body.
  void read_all(std::FILE* f, std::uint64_t max_bytes, std::chrono::microseconds nap) {
    std::uint64_t read = 0;
    for (std::uint64_t i = 0;; ++i) {
      auto wait = nap;
      while (i - consumed_.load(std::memory_order_acquire) >= slots_) {
        if (stop_.load(std::memory_order_acquire))
          return;
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, kMaxReaderNap);
      }
      if (stop_.load(std::memory_order_acquire))
        return;
      Piece& piece = pieces_[i % slots_];
      piece.end = read_piece(f, slot(i), slot_bytes_, max_bytes, read, piece.length);
      produced_.store(i + 1, std::memory_order_release);
      produced_.notify_one();
      if (piece.end != PieceEnd::more)
        return;
    }
  }

  // Waits for piece i (the caller's next one).
  void wait_for_piece(std::uint64_t i) {
    for (;;) {
      const std::uint64_t now = produced_.load(std::memory_order_acquire);
      if (now > i)
        return;
      produced_.wait(now, std::memory_order_acquire);
    }
  }
  const char* piece_bytes(std::uint64_t i) { return slot(i); }
  std::size_t piece_length(std::uint64_t i) const { return pieces_[i % slots_].length; }
  PieceEnd piece_end(std::uint64_t i) const { return pieces_[i % slots_].end; }
  void done_with(std::uint64_t i) { consumed_.store(i + 1, std::memory_order_release); }
  void stop() { stop_.store(true, std::memory_order_release); }

 private:
  struct Piece {
    std::size_t length = 0;
    PieceEnd end = PieceEnd::more;
  };
  char* slot(std::uint64_t i) { return memory_ + (i % slots_) * slot_bytes_; }

  const std::size_t slots_;
  const std::size_t slot_bytes_;
  char* const memory_;
  std::vector<Piece> pieces_;
  std::atomic<std::uint64_t> produced_{0};
  std::atomic<std::uint64_t> consumed_{0};
  std::atomic<bool> stop_{false};
};

Result<std::optional<std::string>> hash_read_ahead(
    std::FILE* f, std::span<char> buffer, std::uint64_t max_bytes,
    const install::TaskControl& control, const std::function<void(std::uint64_t)>& on_piece,
    const install::EngineLimits& limits) {
  ReadAheadRing ring(buffer, limits.scan_read_ahead_slots);
  std::jthread reader;
  try {
    reader = std::jthread([&] { ring.read_all(f, max_bytes, limits.scan_reader_nap); });
  } catch (const std::system_error&) {
    return hash_inline(f, buffer, max_bytes, control, on_piece, limits);  // no thread to be had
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

  text::Sha256 digest;
  for (std::uint64_t i = 0;; ++i) {
    if (auto gate = install::wait_while_paused(control, limits); !gate)
      return fail(std::move(gate.error()));
    ring.wait_for_piece(i);
    const PieceEnd end = ring.piece_end(i);
    if (end == PieceEnd::failed)
      return std::optional<std::string>();
    if (const std::size_t length = ring.piece_length(i); length > 0) {
      digest.update(ring.piece_bytes(i), length);
      on_piece(length);
    }
    ring.done_with(i);
    if (end == PieceEnd::end)
      return std::optional<std::string>(digest.finish_hex());
  }
}

}  // namespace

FileHasher::FileHasher(const install::EngineLimits& limits)
    : limits_(limits),
      // Not value-initialised: zeroing the buffer would cost more than hashing a small file.
      buffer_(new char[std::max<std::size_t>(limits.scan_read_buffer, 2)]) {}

Result<std::optional<std::string>> FileHasher::hash(
    const std::filesystem::path& file, std::uint64_t max_bytes, const install::TaskControl& control,
    const std::function<void(std::uint64_t)>& on_piece) {
  File f = open_for_reading(file);
  if (!f)
    return std::optional<std::string>();
  const std::span<char> buffer(buffer_.get(), std::max<std::size_t>(limits_.scan_read_buffer, 2));
  if (max_bytes >= limits_.scan_read_ahead_from)
    return hash_read_ahead(f.get(), buffer, max_bytes, control, on_piece, limits_);
  return hash_inline(f.get(), buffer, max_bytes, control, on_piece, limits_);
}

}  // namespace quarvel::chunk
