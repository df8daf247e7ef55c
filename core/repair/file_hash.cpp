// Hashing game files for the repair scan: scan threads that each take the next file and hash it
// whole, and the hand-back of their verdicts in file order.
#include "core/repair/file_hash.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/thread_task.hpp"
#include "core/install/pacing.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/file_batch.hpp"
#include "core/platform/files.hpp"
#include "core/repair/file_pieces.hpp"
#include "core/repair/read_ahead.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::repair {
namespace {

// The pause gate, without the token's lock while the task runs: the scan threads pass it for
// every small file, and one lock taken by all of them for each would cost more than the reads.
Status gate(const install::TaskControl& control) {
  if (!control.paused() && !control.cancelled())
    return {};
  return install::wait_while_paused(control);
}

// A file's verdict from the thread that hashed it until it is handed back. Written by that thread
// before ready is raised, read by the hand-back after; alone on its cache line, as neighbouring
// slots belong to other threads. The digest stays in its 32 bytes: no allocation per file.
struct alignas(64) Slot {
  text::Sha256Digest digest{};
  std::uint64_t mtime = 0;
  std::uint64_t hashed = 0;
  bool sound = false;
  std::atomic<bool> ready{false};
};

// The folders a scan thread reads its files from: the last two it met, kept open while its next
// files lie in them (a batch of small files often ends in the next folder). None after a failed
// open: the files in it fail without another try.
struct OpenFolders {
  struct Held {
    bool known = false;
    std::string key;    // the folder part of the files' paths, "" for the base itself
    platform::Dir dir;  // closed after a failed open
  };
  std::array<Held, 2> held;
  std::size_t last = 0;  // the one met last
};

// A file taken by a scan thread: its number and what ref_of gave for it.
struct Taken {
  std::size_t index = 0;
  FileRef ref;
};

// Where a file's path puts it: the folder part before its last '/' and its name after it.
struct Split {
  std::string_view folder;
  std::string_view name;
};
Split split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return {{}, path};
  // A file right under the root keeps the root as its folder.
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

// A scan thread's batch of small files read at once: each gets one of capacity equal parts of the
// thread's buffer, and fits when its length and one byte more fit a part. The ring is made when
// the first batch of two or more files is read; without one (none to be had, or it failed) the
// thread reads every file on its own.
struct Batch {
  Batch(std::size_t files, std::size_t buffer_bytes)
      : capacity(files < 2 ? 1 : files), part(files < 2 ? 0 : buffer_bytes / files) {
    taken.reserve(capacity);
  }

  bool fits(const FileRef& ref) const { return !no_ring && part > 0 && ref.size < part; }

  // Reads every taken file through the ring into its part; false when there is no ring. The files
  // of the first two folders the batch meets are opened by name in their folder's handle
  // (folder_of(key) gives it, or none when it does not open, and keeps the one it gave before),
  // others by their path below the base.
  template <typename FolderOf>
  bool read(const std::filesystem::path& base, FolderOf&& folder_of, std::span<char> buffer) {
    if (!ring && !no_ring) {
      ring = platform::FileBatch::create(capacity);
      no_ring = !ring;
    }
    if (!ring)
      return false;
    paths.resize(capacity);
    items.resize(capacity);
    std::array<std::string_view, 2> keys;
    std::array<const platform::Dir*, 2> folders{};
    std::size_t met = 0;
    for (std::size_t k = 0; k < taken.size(); ++k) {
      std::string& path = paths[k];
      path.clear();
      const std::string_view file = taken[k].ref.path;
      const Split where = split(file);
      items[k].folder = nullptr;
      if (!file.empty()) {
        const auto known = std::find(keys.begin(), keys.begin() + met, where.folder);
        if (known != keys.begin() + met) {
          items[k].folder = folders[known - keys.begin()];
        } else if (met < keys.size()) {
          keys[met] = where.folder;
          folders[met] = folder_of(where.folder);
          items[k].folder = folders[met++];
        }
      }
      if (items[k].folder != nullptr) {
        path.append(where.name);
      } else {
        // Below the base, as a folder handle would open it; no path opens nothing.
        if (!file.empty() && !base.empty())
          path.append(base.native()).push_back('/');
        path.append(file);
      }
      items[k].path = path.c_str();
      items[k].size = taken[k].ref.size;
      items[k].into = buffer.subspan(k * part, part);
    }
    if (ring->read_all(std::span(items).first(taken.size())))
      return true;
    // Kept until the thread ends (before its buffer goes): nothing is sent to it again.
    no_ring = true;
    return false;
  }

  // Whether the ring read taken file k shorter than its length.
  bool read_short(std::size_t k) const {
    const platform::FileBatch::Item& item = items[k];
    return !taken[k].ref.path.empty() && item.found == platform::FileBatch::Item::Found::read &&
           item.length < item.size;
  }

  const std::size_t capacity;
  const std::size_t part;
  std::vector<Taken> taken;
  std::vector<std::string> paths;
  std::vector<platform::FileBatch::Item> items;
  std::optional<platform::FileBatch> ring;
  bool no_ring = false;
};

// One scan: the files, the next one to take, the slots of the files taken and not yet handed back,
// and the first reason to stop. Every member function is called from any of the scan threads.
class Scan {
 public:
  Scan(const std::filesystem::path& base, std::size_t count, const RefOf& ref_of,
       const install::TaskControl& control, const std::function<void(std::uint64_t)>& on_piece,
       const OnFile& on_file, const install::EngineLimits& limits)
      : base_(base),
        count_(count),
        ref_of_(ref_of),
        control_(control),
        on_piece_(on_piece),
        on_file_(on_file),
        limits_(limits),
        slots_(std::max<std::size_t>(limits.scan_files_ahead, 1)) {}

  // One scan thread's body: files taken and hashed until none is left or the scan stops.
  void work() noexcept {
    try {
      const std::size_t bytes = std::max<std::size_t>(limits_.scan_read_buffer, 2);
      // Not value-initialised: zeroing it would cost more than hashing a small file.
      const std::unique_ptr<char[]> memory(new char[bytes]);
      const std::span<char> buffer(memory.get(), bytes);
      // After the buffer, so its thread is joined before the buffer goes.
      std::optional<ReadAhead> reader;
      text::Sha256 digest;
      OpenFolders folders;
      // After the buffer, as the ring writes into it.
      Batch batch(limits_.scan_batch_files, buffer.size());
      // A file taken while a batch was gathered that does not go into it: the next one done.
      std::optional<Taken> pending;
      for (;;) {
        Taken t;
        if (pending) {
          t = *pending;
          pending.reset();
        } else if (std::size_t i = 0; take(i)) {
          t = {i, ref_of_(i)};
        } else {
          break;
        }
        Status done;
        if (batch.fits(t.ref)) {
          // The small files right after it join it, as far as the window lets them be taken.
          batch.taken.assign(1, t);
          for (std::size_t j = 0; batch.taken.size() < batch.capacity && try_take(j);) {
            const Taken u{j, ref_of_(j)};
            if (!batch.fits(u.ref)) {
              pending = u;
              break;
            }
            batch.taken.push_back(u);
          }
          done = hash_batch(batch, folders, buffer, reader, digest);
        } else {
          done = hash_and_hand_back(t, folders, buffer, reader, digest);
        }
        if (!done) {
          stop(std::move(done.error()));
          return;
        }
      }
    } catch (...) {
      stop(std::current_exception());
    }
  }

  // What the scan ends with, once every thread has stopped.
  Status outcome() {
    if (exception_)
      std::rethrow_exception(exception_);
    if (failure_)
      return fail(std::move(*failure_));
    return {};
  }

 private:
  // Takes the next file into i, waiting while it lies scan_files_ahead or more past the oldest
  // file not handed back. False when no file is left or the scan stops (or is cancelled).
  bool take(std::size_t& i) {
    // A cancel that came after this thread's last gate: the hand-back has stopped for it, so a
    // thread that waited for the window here would wait for ever.
    if (control_.cancelled())
      stop(gate(control_).error());
    if (stopped_.load())
      return false;
    i = next_.fetch_add(1);
    if (i >= count_)
      return false;
    for (;;) {
      const std::uint64_t seen = wake_.load();
      if (stopped_.load())
        return false;
      if (i < handed_back_.load() + slots_.size())
        return true;
      waiters_.fetch_add(1);
      // A change of wake_ after seen was read ends this wait at once.
      wake_.wait(seen);
      waiters_.fetch_sub(1);
    }
  }

  // Takes the next file into i when it lies within the window, without waiting. False when it
  // does not, no file is left, or the scan stops.
  bool try_take(std::size_t& i) {
    if (stopped_.load() || control_.cancelled())
      return false;
    std::size_t n = next_.load();
    while (n < count_ && n < handed_back_.load() + slots_.size()) {
      if (next_.compare_exchange_weak(n, n + 1)) {
        i = n;
        return true;
      }
    }
    return false;
  }

  // One file read on its own, its verdict handed back. An error is the gate's (cancelled).
  Status hash_and_hand_back(const Taken& t, OpenFolders& folders, std::span<char> buffer,
                            std::optional<ReadAhead>& reader, text::Sha256& digest) {
    Slot& slot = slots_[t.index % slots_.size()];
    if (auto hashed = hash_one(t.ref, folders, buffer, reader, digest, slot); !hashed)
      return hashed;
    slot.ready.store(true);
    hand_back();
    return {};
  }

  // The batch's files read together through the ring, then hashed and handed back one by one,
  // each after the pause gate. A file that the ring found shorter than its length (a short read,
  // or it shrank) is read again on its own, which tells which; so is every file of a batch when
  // there is no ring (none to be had, or it failed). An error is the gate's (cancelled).
  Status hash_batch(Batch& batch, OpenFolders& folders, std::span<char> buffer,
                    std::optional<ReadAhead>& reader, text::Sha256& digest) {
    if (auto open = gate(control_); !open)
      return open;
    const bool read =
        batch.taken.size() > 1 &&
        batch.read(
            base_, [&](std::string_view key) { return folder_of(key, folders); }, buffer);
    for (std::size_t k = 0; k < batch.taken.size(); ++k) {
      const Taken& t = batch.taken[k];
      if (!read || batch.read_short(k)) {
        if (auto done = hash_and_hand_back(t, folders, buffer, reader, digest); !done)
          return done;
        continue;
      }
      Slot& slot = slots_[t.index % slots_.size()];
      slot.sound = false;
      slot.hashed = 0;
      if (auto go_on = gate(control_); !go_on)
        return go_on;
      // One byte more than its length: the file grew.
      const platform::FileBatch::Item& item = batch.items[k];
      if (!t.ref.path.empty() && item.found == platform::FileBatch::Item::Found::read &&
          item.length == item.size) {
        if (item.length > 0) {
          digest.update(item.into.data(), item.length);
          slot.hashed = item.length;
          on_piece_(item.length);
        }
        slot.digest = digest.finish();
        slot.mtime = platform::index_time_ns(item.info.mtime_ns);
        slot.sound = true;
      }
      slot.ready.store(true);
      hand_back();
    }
    return {};
  }

  // Reads and hashes one file into slot. An error is the gate's (cancelled).
  Status hash_one(const FileRef& ref, OpenFolders& folders, std::span<char> buffer,
                  std::optional<ReadAhead>& reader, text::Sha256& digest, Slot& slot) {
    slot.sound = false;
    slot.hashed = 0;
    if (auto open = gate(control_); !open)
      return open;
    if (ref.path.empty())
      return {};
    const Split where = split(ref.path);
    const platform::Dir* dir = folder_of(where.folder, folders);
    if (dir == nullptr)
      return {};
    const std::optional<CheckedFile> f = open_checked(*dir, where.name, ref.size);
    if (!f)
      return {};
    const std::size_t parts = std::max<std::size_t>(limits_.scan_read_ahead_slots, 2);
    bool ahead = limits_.scan_read_ahead && f->size >= buffer.size() / parts;
    if (ahead && !reader) {
      reader.emplace(buffer, parts);
      if (!reader->started()) {
        reader.reset();
        ahead = false;  // no thread to be had: this file is read in turn
      }
    }
    if (ahead)
      return hash_read_ahead(*f, *reader, digest, slot);
    return hash_in_turn(*f, buffer, digest, slot);
  }

  // The open folder of the folder part key, opened in place of the one met before the last when
  // it is not held already; none when it does not open.
  const platform::Dir* folder_of(std::string_view key, OpenFolders& folders) const {
    OpenFolders::Held* held = &folders.held[folders.last];
    if (!held->known || held->key != key) {
      folders.last = 1 - folders.last;
      held = &folders.held[folders.last];
    }
    if (!held->known || held->key != key) {
      held->known = true;
      held->key.assign(key);
      // The folder's links are followed, as a plain open of the file's path would.
      auto opened = key.empty() ? platform::Dir::open(base_.empty() ? "." : base_, true)
                                : platform::Dir::open(base_ / key, true);
      held->dir = opened ? std::move(*opened) : platform::Dir();
    }
    return held->dir ? &held->dir : nullptr;
  }

  // Reading and hashing in turn on this thread, in pieces of the whole buffer.
  Status hash_in_turn(const CheckedFile& f, std::span<char> buffer, text::Sha256& digest,
                      Slot& slot) {
    for (std::uint64_t offset = 0;;) {
      // The first piece passed the file's gate.
      if (offset > 0) {
        if (auto go_on = gate(control_); !go_on)
          return go_on;
      }
      const Piece piece = read_piece(f, offset, buffer);
      if (!add_piece(buffer.data(), piece, f, digest, slot))
        return {};
      offset += piece.length;
    }
  }

  // Hashing the pieces the read-ahead thread reads into the buffer's parts.
  Status hash_read_ahead(const CheckedFile& f, ReadAhead& reader, text::Sha256& digest,
                         Slot& slot) {
    reader.start(f);
    // On every way out, before f's handle closes.
    struct Finish {
      ReadAhead& reader;
      ~Finish() { reader.finish(); }
    } finish{reader};
    for (std::uint64_t p = 0;; ++p) {
      if (p > 0) {
        if (auto go_on = gate(control_); !go_on)
          return go_on;
      }
      const char* bytes = nullptr;
      const Piece piece = reader.wait_for_piece(p, bytes);
      const bool more = add_piece(bytes, piece, f, digest, slot);
      reader.done_with(p);
      if (!more)
        return {};
    }
  }

  // Feeds one piece to the digest; false once the file is done (its verdict in slot).
  bool add_piece(const char* bytes, const Piece& piece, const CheckedFile& f, text::Sha256& digest,
                 Slot& slot) {
    if (piece.end == PieceEnd::failed) {
      (void)digest.finish();  // starts over for the next file
      return false;
    }
    if (piece.length > 0) {
      digest.update(bytes, piece.length);
      slot.hashed += piece.length;
      on_piece_(piece.length);
    }
    if (piece.end == PieceEnd::more)
      return true;
    slot.digest = digest.finish();
    slot.mtime = f.mtime;
    slot.sound = true;
    return false;
  }

  // Hands back every verdict that is due, in file order. One thread at a time does it (whoever
  // finds the flag down); a thread that finds it up leaves its verdict to that one, which looks
  // at the next slot again after lowering the flag, so no verdict is left behind.
  void hand_back() {
    for (;;) {
      if (handing_back_.exchange(true))
        return;
      std::size_t due = handed_back_.load();
      const std::size_t first = due;
      {
        struct Lower {
          std::atomic<bool>& flag;
          ~Lower() { flag.store(false); }
        } lower{handing_back_};
        while (due < count_ && handing_back_open()) {
          Slot& slot = slots_[due % slots_.size()];
          if (!slot.ready.load())
            break;
          try {
            std::optional<FileDigest> digest;
            if (slot.sound)
              digest = FileDigest{slot.mtime, slot.digest};
            const std::uint64_t hashed = slot.hashed;
            slot.ready.store(false);
            on_file_(due, std::move(digest), hashed);
          } catch (...) {
            stop(std::current_exception());  // before the flag is lowered: no verdict follows
            return;
          }
          handed_back_.store(++due);
        }
      }
      if (due != first)
        wake_waiters();
      if (due >= count_ || !handing_back_open() || !slots_[due % slots_.size()].ready.load())
        return;
    }
  }

  // A stop or a cancel ends the hand-back, a cancel even before the threads meet it at a gate.
  bool handing_back_open() const { return !stopped_.load() && !control_.cancelled(); }

  void wake_waiters() {
    wake_.fetch_add(1);
    if (waiters_.load() > 0)
      wake_.notify_all();
  }

  // The first reason to stop wins; the threads waiting for a file to take are woken.
  void stop(Error why) {
    {
      const std::lock_guard lock(failure_mutex_);
      if (!failure_ && !exception_)
        failure_ = std::move(why);
    }
    stopped_.store(true);
    wake_waiters();
  }
  void stop(std::exception_ptr why) {
    {
      const std::lock_guard lock(failure_mutex_);
      if (!failure_ && !exception_)
        exception_ = std::move(why);
    }
    stopped_.store(true);
    wake_waiters();
  }

  const std::filesystem::path& base_;
  const std::size_t count_;
  const RefOf& ref_of_;
  const install::TaskControl& control_;
  const std::function<void(std::uint64_t)>& on_piece_;
  const OnFile& on_file_;
  const install::EngineLimits& limits_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> next_{0};         // the next file to take
  std::atomic<std::size_t> handed_back_{0};  // the files before it are handed back
  std::atomic<bool> handing_back_{false};
  std::atomic<std::uint64_t> wake_{0};  // raised when handed_back_ moves or the scan stops
  std::atomic<std::uint32_t> waiters_{0};
  std::atomic<bool> stopped_{false};
  std::mutex failure_mutex_;
  std::optional<Error> failure_;  // guarded by failure_mutex_
  std::exception_ptr exception_;  // guarded by failure_mutex_
};

std::size_t scan_threads(const install::EngineLimits& limits, std::size_t files) {
  std::size_t threads = std::max<std::size_t>(limits.scan_threads, 1);
  if (const unsigned cores = std::thread::hardware_concurrency(); cores > 0)
    threads = std::min<std::size_t>(threads, cores);
  return std::min(threads, files);
}

}  // namespace

Status hash_files(const std::filesystem::path& base, std::size_t count, const RefOf& ref_of,
                  const install::TaskControl& control,
                  const std::function<void(std::uint64_t)>& on_piece, const OnFile& on_file,
                  const install::EngineLimits& limits) {
  if (count == 0)
    return {};
  Scan scan(base, count, ref_of, control, on_piece, on_file, limits);
  const std::size_t threads = scan_threads(limits, count);
  std::vector<async::ThreadTask<void>> helpers;
  helpers.reserve(threads - 1);
  while (helpers.size() + 1 < threads) {
    auto helper = async::ThreadTask<void>::try_start([&scan] { scan.work(); }, "scan thread");
    if (!helper)
      break;  // fewer threads than asked: the ones there are take every file
    helpers.push_back(std::move(*helper));
  }
  scan.work();
  for (auto& helper : helpers)
    (void)helper.wait();  // the work reports through the scan; nothing escapes it
  return scan.outcome();
}

Status hash_files(std::span<const FileCheck> files, const install::TaskControl& control,
                  const std::function<void(std::uint64_t)>& on_piece, const OnFile& on_file,
                  const install::EngineLimits& limits) {
  // Each path as it stands (absolute, or relative to the working folder), below no base.
  const RefOf ref_of = [files](std::size_t i) {
    const FileCheck& check = files[i];
    return check.file ? FileRef{check.file->native(), check.size} : FileRef{{}, check.size};
  };
  return hash_files({}, files.size(), ref_of, control, on_piece, on_file, limits);
}

}  // namespace quarvel::repair
