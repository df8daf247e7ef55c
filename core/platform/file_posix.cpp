// The File handle on POSIX: open, fstat, pread, the write loops, truncate, flushes and the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/platform/entry_info_posix.hpp"
#include "core/platform/file.hpp"
#include "core/platform/process.hpp"

namespace quarvel::platform {
namespace {

// One pread or pwrite call at most this many bytes, so huge buffers go in steps the kernel takes.
constexpr std::size_t kMaxIoStep = std::size_t{1} << 30;

}  // namespace

namespace detail {

// Gives the flags for both File::open and FileBatch::read_all, so a change here reaches both.
// O_NONBLOCK keeps the open from waiting when the path names a FIFO with no peer, and O_NOCTTY
// keeps a terminal from becoming the process's controlling one.
int open_flags(const OpenOptions& options) {
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (options.access) {
    case Access::read:
      flags |= O_RDONLY;
      break;
    case Access::write:
      flags |= O_WRONLY;
      break;
    case Access::read_write:
      flags |= O_RDWR;
      break;
  }
  if (options.create == Create::if_missing)
    flags |= O_CREAT;
  if (options.create == Create::exclusive)
    flags |= O_CREAT | O_EXCL;
  if (options.truncate)
    flags |= O_TRUNC;
  if (options.append)
    flags |= O_APPEND;
  if (!options.follow_link)
    flags |= O_NOFOLLOW;
  return flags;
}

}  // namespace detail

// Wraps fd in a File first, so that each later failure return drops the handle with it. The checks
// run on the open handle, not the path, so a rename in between cannot swap in another file.
Result<File> File::from_open(int fd, std::string subject, const OpenOptions& options) {
  if (fd < 0)
    return fail(os_error("open", subject, errno));
  File file(UniqueFd(fd), std::move(subject));
  if (options.regular_only) {
    struct stat st {};
    if (::fstat(file.fd_.get(), &st) != 0)
      return fail(os_error("open", file.subject_, errno));
    if (!S_ISREG(st.st_mode)) {
      return fail(Error::format(ErrorKind::io, "open {}", file.subject_)
                      .caused_by("not a regular file")
                      .with_os_code(EINVAL));
    }
  }
  // With Create::if_missing this also resets the mode of a file that was already there. For
  // example, mode 0666 under umask 022 is created as 0644, and the fchmod makes it 0666.
  if (options.exact_mode && options.create != Create::never) {
    // The open's mode is less the umask; the caller asked for these bits exactly.
    if (::fchmod(file.fd_.get(), static_cast<mode_t>(options.mode & 07777)) != 0)
      return fail(os_error("set the mode of", file.subject_, errno));
  }
  return file;
}

Result<File> File::open(const std::filesystem::path& path, const OpenOptions& options) {
  const int fd = retry_eintr([&] {
    return ::open(path.c_str(), detail::open_flags(options),
                  static_cast<mode_t>(options.mode & 07777));
  });
  return from_open(fd, path.string(), options);
}

Result<EntryInfo> File::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0)
    return fail(os_error("stat", subject_, errno));
  return detail::entry_info(st);
}

// One pread, which leaves the handle's position alone. It may give fewer bytes than asked for, and
// 0 means end of file as long as out is not empty.
Result<std::size_t> File::read_at(std::uint64_t offset, std::span<char> out) const {
  const ssize_t n = retry_eintr([&] {
    return ::pread(fd_.get(), out.data(), std::min(out.size(), kMaxIoStep),
                   static_cast<off_t>(offset));
  });
  if (n < 0)
    return fail(os_error("read", subject_, errno));
  return static_cast<std::size_t>(n);
}

// Repeats read_at until out is full, so short reads and buffers above kMaxIoStep are covered. On
// failure the front of out may already be overwritten; an empty out succeeds without a read.
Status File::read_exact_at(std::uint64_t offset, std::span<char> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_at(offset + done, out.subspan(done));
    if (!n)
      return fail(std::move(n.error()));
    if (*n == 0)
      return fail(ErrorKind::io, "read {}: unexpected end of file", subject_);
    done += *n;
  }
  return {};
}

Result<std::string> File::read_all(std::uint64_t max_bytes) const {
  auto info = stat();
  if (!info)
    return fail(std::move(info.error()));
  if (info->type != EntryType::file)
    return fail(Error::format(ErrorKind::io, "read {}", subject_).caused_by("not a regular file"));
  auto too_large = [&] {
    return fail(Error::format(ErrorKind::too_large, "read {}", subject_)
                    .caused_by(fmt::format("larger than {} bytes", max_bytes)));
  };
  if (info->size > max_bytes)
    return too_large();
  // Room for one byte past the bound: reading it proves the file is larger than allowed, however
  // it changed since the fstat above.
  const std::uint64_t limit = max_bytes + 1;
  std::string out;
  // The extra byte lets a file of the reported size end without growing the buffer: 100 bytes get
  // room for 101, the first read gives 100 and the next, asking for 1, gives 0.
  size_for_overwrite(out, static_cast<std::size_t>(std::min<std::uint64_t>(info->size + 1, limit)));
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read into no room gives 0 and would
    // pass for the end of the file. With a reported size of 0 and a large bound, the buffer goes
    // 1, 16384, 32768 and so on up to limit.
    if (used == out.size()) {
      if (used >= limit)
        return too_large();
      // Longer than fstat said (it grew, or a kernel file reporting 0): grow in steps.
      const std::uint64_t grown =
          std::min<std::uint64_t>(limit, std::max<std::uint64_t>(used * 2, 16 * 1024));
      size_for_overwrite(out, static_cast<std::size_t>(grown));
    }
    auto n = read_at(used, std::span<char>(out).subspan(used));
    if (!n)
      return fail(std::move(n.error()));
    if (*n == 0)
      break;
    used += *n;
  }
  if (used > max_bytes)
    return too_large();
  out.resize(used);
  return out;
}

Status File::write_all(std::string_view bytes) {
  // The qualified name is needed: inside this class a plain write_all would find the member. The
  // error comes back as a value, not through errno.
  if (const int error = platform::write_all(fd_.get(), bytes); error != 0)
    return fail(os_error("write", subject_, error));
  return {};
}

// Writes at offset without moving the handle's position. On a handle opened with append, Linux's
// pwrite adds at the end whatever the offset. A failure can leave the earlier part written.
Status File::write_all_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] {
      return ::pwrite(fd_.get(), bytes.data(), std::min(bytes.size(), kMaxIoStep),
                      static_cast<off_t>(offset));
    });
    if (n < 0)
      return fail(os_error("write", subject_, errno));
    if (n == 0)  // a file that takes nothing must not spin the loop
      return fail(os_error("write", subject_, EIO));
    // Text and offset advance together: if 4 of 10 bytes at offset 100 are taken, the next call
    // writes the other 6 at 104.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// A single write that may take only part of bytes; the caller must look at the count and deal with
// the rest.
Result<std::size_t> File::write_once(std::string_view bytes) {
  const ssize_t n = retry_eintr([&] { return ::write(fd_.get(), bytes.data(), bytes.size()); });
  if (n < 0)
    return fail(os_error("write", subject_, errno));
  return static_cast<std::size_t>(n);
}

Status File::truncate(std::uint64_t size) {
  if (retry_eintr([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); }) != 0)
    return fail(os_error("truncate", subject_, errno));
  return {};
}

Status File::set_mode(unsigned mode) {
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) != 0)
    return fail(os_error("set mode of", subject_, errno));
  return {};
}

// Moves the position write_once starts from; read_at and write_all_at carry their own offsets and
// ignore it.
Status File::seek(std::uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(os_error("seek", subject_, errno));
  return {};
}

// Only a hint that starts the disk work early: its result is dropped and it makes nothing durable,
// so sync_data or sync is still needed.
void File::start_writeback(std::uint64_t offset, std::uint64_t length) const noexcept {
#if defined(SYNC_FILE_RANGE_WRITE)
  // The system call takes a length of 0 as "to the end of the file", so an empty range must not
  // reach it.
  if (length > 0)
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

// fdatasync may skip metadata that reading the data back does not need, such as the modification
// time; sync flushes that too.
Status File::sync_data() {
  if (retry_eintr([&] { return ::fdatasync(fd_.get()); }) != 0)
    return fail(os_error("flush", subject_, errno));
  return {};
}

Status File::sync() {
  if (const int error = fsync_fd(fd_.get()); error != 0)
    return fail(os_error("flush", subject_, error));
  return {};
}

// The flock belongs to the open file description, so a second open of the same file conflicts even
// within this process. It is advisory and goes when the last descriptor of that description is
// closed.
Result<bool> File::try_lock_exclusive() {
  if (retry_eintr([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) == 0)
    return true;
  // Only a lock held elsewhere gives false; other failures are errors, so a caller can tell "busy"
  // from "cannot lock".
  if (errno == EWOULDBLOCK)
    return false;
  return fail(os_error("lock", subject_, errno));
}

// Some file systems report a failed write only at close, so a caller that wrote should check this
// result.
Status File::close() {
  if (const int error = fd_.close(); error != 0)
    return fail(os_error("close", subject_, error));
  return {};
}

}  // namespace quarvel::platform
