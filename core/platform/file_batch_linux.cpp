// FileBatch on Linux's io_uring (liburing): two submissions per batch, each waited for whole: the
// opens, then the reads each followed by its close; between them each handle is looked at by a
// plain fstat on the calling thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/platform/entry_info_posix.hpp"
#include "core/platform/file_batch.hpp"

#if defined(QUARVEL_HAVE_IO_URING)
#include <liburing.h>
#endif

namespace quarvel::platform {

#if defined(QUARVEL_HAVE_IO_URING)

namespace {

// The thread checker sees neither the ring's memory, which the library maps by a direct system
// call, nor the kernel's closes: a ring mapped where an ended thread's was, or a handle number that
// another thread's open got back, looks like a race. Under it there is no ring, and callers take
// their own path of plain calls, as on a kernel without one.
#if defined(__SANITIZE_THREAD__)
constexpr bool checker_sees_the_ring = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool checker_sees_the_ring = false;
#else
constexpr bool checker_sees_the_ring = true;
#endif
#else
constexpr bool checker_sees_the_ring = true;
#endif

}  // namespace

struct FileBatch::Ring {
  io_uring ring{};
  bool broken = false;
  // Per item of the batch being read:
  std::vector<int> fds;
  std::vector<char> to_read;
  std::vector<char> close_queued;
  std::vector<char> closed;

  ~Ring() { io_uring_queue_exit(&ring); }

  io_uring_sqe* entry() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr)
      broken = true;  // never so: the ring holds two entries per item
    return sqe;
  }

  // Submits what is queued and takes every completion (each carries its number in user_data, and
  // step records its result), waiting for all of them. A submission the kernel refuses, or sends
  // only in part, breaks the ring: what it did send is still taken, so no request outlives this.
  // Gives how many were sent: negative when none was.
  template <typename Step>
  int run(unsigned queued, Step&& step) {
    if (broken || queued == 0)
      return 0;
    const int submitted = io_uring_submit_and_wait(&ring, queued);
    if (submitted < 0 || static_cast<unsigned>(submitted) != queued)
      broken = true;
    for (unsigned taken = 0; submitted > 0 && taken < static_cast<unsigned>(submitted);) {
      io_uring_cqe* cqe = nullptr;
      const int waited = io_uring_wait_cqe(&ring, &cqe);
      if (waited == -EINTR)
        continue;
      if (waited != 0) {
        broken = true;
        return submitted;
      }
      step(io_uring_cqe_get_data64(cqe), cqe->res);
      io_uring_cqe_seen(&ring, cqe);
      ++taken;
    }
    return submitted;
  }
};

std::optional<FileBatch> FileBatch::create(std::size_t files) {
  if (files == 0 || !checker_sees_the_ring)
    return std::nullopt;
  auto ring = std::make_unique<Ring>();
  // Two entries an item: its read and its close go in together. An entry the kernel refuses at
  // once (a path too long) must not hold back the ones after it: kernels without that flag (before
  // 5.18) give no ring.
  if (io_uring_queue_init(static_cast<unsigned>(2 * files), &ring->ring, IORING_SETUP_SUBMIT_ALL) !=
      0)
    return std::nullopt;
  ring->fds.assign(files, -1);
  ring->to_read.assign(files, 0);
  ring->close_queued.assign(files, 0);
  ring->closed.assign(files, 0);
  return FileBatch(std::move(ring), files);
}

bool FileBatch::read_all(std::span<Item> items) {
  Ring& r = *ring_;
  if (r.broken)
    return false;
  if (items.size() > capacity_)
    items = items.first(capacity_);
  OpenOptions options;
  options.follow_link = true;
  const int flags = detail::open_flags(options);

  unsigned queued = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].found = Item::Found::not_opened;
    items[i].length = 0;
    r.fds[i] = -1;
    r.to_read[i] = 0;
    r.close_queued[i] = 0;
    r.closed[i] = 0;
    if (items[i].path == nullptr || items[i].path[0] == '\0')
      continue;  // no path opens nothing
    if (io_uring_sqe* sqe = r.entry()) {
      // By name in its folder: no walk from the root for every file.
      const int at = items[i].folder != nullptr ? items[i].folder->fd_.get() : AT_FDCWD;
      io_uring_prep_openat(sqe, at, items[i].path, flags, 0);
      io_uring_sqe_set_data64(sqe, i);
      ++queued;
    }
  }
  r.run(queued, [&](std::uint64_t i, int res) {
    if (res >= 0) {
      r.fds[i] = res;
      items[i].found = Item::Found::other;
    }
  });

  // Not through the ring: the kernel always hands a ring's metadata request to a worker thread of
  // its own, so this thread would sleep until the workers are done, and a batch of small files
  // would cost more in wake-ups than the look itself.
  for (std::size_t i = 0; i < items.size() && !r.broken; ++i) {
    if (r.fds[i] < 0)
      continue;
    struct stat st {};
    if (::fstat(r.fds[i], &st) != 0)
      continue;
    Item& item = items[i];
    item.info = detail::entry_info(st);
    r.to_read[i] = item.info.type == EntryType::file && item.info.size == item.size &&
                   item.into.size() > item.size;
  }

  queued = 0;
  for (std::size_t i = 0; i < items.size() && !r.broken; ++i) {
    if (r.fds[i] < 0)
      continue;
    if (r.to_read[i]) {
      io_uring_sqe* sqe = r.entry();
      if (sqe == nullptr)
        break;
      io_uring_prep_read(sqe, r.fds[i], items[i].into.data(),
                         static_cast<unsigned>(items[i].size + 1), 0);
      // The close follows whatever the read gives (a short read would cut a plain link).
      sqe->flags |= IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(sqe, i);
      ++queued;
      items[i].found = Item::Found::read_failed;  // until the read's result says otherwise
    }
    if (io_uring_sqe* sqe = r.entry()) {
      io_uring_prep_close(sqe, r.fds[i]);
      io_uring_sqe_set_data64(sqe, items.size() + i);  // closes are numbered after the items
      r.close_queued[i] = 1;
      ++queued;
    }
  }
  const int sent = r.run(queued, [&](std::uint64_t n, int res) {
    if (n >= items.size()) {
      r.closed[n - items.size()] = 1;
      return;
    }
    if (res >= 0) {
      items[n].found = Item::Found::read;
      items[n].length = static_cast<std::size_t>(res);
    }
  });
  // A handle whose close never went to the ring is closed here. One whose close was sent but not
  // seen done (a ring that broke half-way, never so in practice) is left open rather than closed
  // twice: its number may be another file's by now.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (r.fds[i] >= 0 && !r.closed[i] && (!r.close_queued[i] || sent < 0))
      ::close(r.fds[i]);
    r.fds[i] = -1;
  }
  return !r.broken;
}

#else  // no ring library in this build

struct FileBatch::Ring {};

std::optional<FileBatch> FileBatch::create(std::size_t) {
  return std::nullopt;
}

bool FileBatch::read_all(std::span<Item>) {
  return false;
}

#endif

FileBatch::FileBatch(std::unique_ptr<Ring> ring, std::size_t capacity)
    : ring_(std::move(ring)), capacity_(capacity) {}
FileBatch::~FileBatch() = default;
FileBatch::FileBatch(FileBatch&&) noexcept = default;
FileBatch& FileBatch::operator=(FileBatch&&) noexcept = default;

}  // namespace quarvel::platform
