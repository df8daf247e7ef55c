// File and folder operations on POSIX: the atomic write, owner-only creation, bounded reads,
// lstat predicates, last-write times, free space and folder sync.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/platform/dir.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::platform {

namespace {

constexpr mode_t kNewFileMode = 0644;        // less the umask
constexpr mode_t kOwnerOnlyFileMode = 0600;  // forced, whatever the umask
constexpr mode_t kOwnerOnlyFolderMode = 0700;
constexpr mode_t kParentFolderMode = 0777;  // less the umask
constexpr mode_t kPermissionBits = 0777;
// Temporary names are ".{name}.tmp.{pid}.{counter}"; a name taken by a stale file of an earlier
// process moves on to the next counter value, this many times.
constexpr int kTempNameTries = atomic_write_temp_tries;
// Longer target names are replaced by kFallbackTempName so that the temporary name stays below
// the file systems' 255-byte limit.
constexpr std::size_t kMaxTempBaseName = 200;
constexpr std::string_view kFallbackTempName = "state";
// The probe buffer of read_file, for data beyond the size that fstat reported.
constexpr std::size_t kReadProbe = 16 * 1024;
// One write call at most this many bytes (Linux caps a write a little below 2 GiB anyway).

// One process-wide counter, so concurrent writes in this process never pick the same name; the
// process id keeps processes apart.
std::atomic<std::uint64_t> temp_counter{0};

std::string temp_base_name(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.size() > kMaxTempBaseName || !text::is_valid_utf8(name)) {
    return std::string(kFallbackTempName);
  }
  return name;
}

// The folder name in parent: made by mkdirat with mode when missing, then opened without following
// a link. An existing folder is no error (mkdirat may also say EACCES or EROFS for one, so what
// counts is whether a folder opens there now); a link there fails with ELOOP, anything else with
// ENOTDIR. subject names the folder in messages.
Result<Dir> made_and_opened(const Dir& parent, const std::string& name, mode_t mode,
                            const std::string& subject) {
  auto made = parent.make_folder(name, mode);
  auto opened = parent.open_dir(name);
  if (opened)
    return opened;
  if (opened.error().os_code() == ELOOP) {
    return fail(Error::format(ErrorKind::io, "create folder {}", subject)
                    .caused_by("a link in the folder's place is not followed")
                    .with_os_code(ELOOP));
  }
  // The make's own failure when it made nothing, else why the entry there is no folder.
  Error& why = (!made && made.error().os_code() != EEXIST) ? made.error() : opened.error();
  if (why.os_code() == 0)
    return fail(std::move(why));  // a name the handles refuse without an OS call
  return fail(os_error("create folder", subject, why.os_code()));
}

// The folder at path, opened as a handle, every missing folder on the way made first: the deepest
// existing one is opened as the path names it (links among the existing folders followed), and
// each missing one is made by mkdirat in its opened parent with the default mode and opened
// without following a link, so what is made is always the folder that was made.
Result<Dir> open_making_parents(const std::filesystem::path& folder) {
  auto opened = Dir::open(folder, /*follow_link=*/true);
  if (opened || opened.error().os_code() != ENOENT || !folder.has_relative_path() ||
      !folder.has_filename()) {
    return opened;
  }
  std::filesystem::path parent = folder.parent_path();
  if (parent.empty())
    parent = ".";
  auto above = open_making_parents(parent);
  if (!above)
    return above;
  return made_and_opened(*above, folder.filename().string(), kParentFolderMode, folder.string());
}

// Removes a temporary file after a failure; its own failure changes nothing about the error.
void discard(const std::filesystem::path& file) {
  ::unlink(file.c_str());
}

}  // namespace

std::string next_atomic_write_temp_name(std::string_view target_name) {
  return fmt::format(".{}.tmp.{}.{}", temp_base_name(std::filesystem::path(target_name)),
                     static_cast<unsigned long>(::getpid()), temp_counter.fetch_add(1));
}

bool is_atomic_write_temp_name(std::string_view name, std::string_view target_name) {
  const auto digits = [&name]() {
    std::size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9')
      ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  const auto skip = [&name](std::string_view text) {
    if (!name.starts_with(text))
      return false;
    name.remove_prefix(text.size());
    return true;
  };
  return skip(".") && skip(target_name) && skip(".tmp.") && digits() && skip(".") && digits() &&
         name.empty();
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  return write_file_atomic(
      target, [&](const PieceSink& put) { (void)put(bytes); }, options);
}

struct AtomicFile::State {
  std::string subject;  // the target, for messages
  std::filesystem::path target;
  std::filesystem::path folder;
  std::filesystem::path temp;
  AtomicWriteOptions options;
  UniqueFd file;
  std::optional<Error> failure;  // the first one; the temporary file is gone then
  std::uint64_t written = 0;
  std::uint64_t sent_on = 0;  // the bytes from the start already sent on to the disk
  bool flushed = false;       // nothing written since the last flush
  bool renamed = false;

  ~State() {
    if (!renamed && !failure && !temp.empty()) {
      file.reset();
      discard(temp);
    }
  }

  // The failure of step what on the temporary file: the file goes, and the error stays for every
  // later call.
  Error failed(std::string_view what, int error) {
    file.reset();
    discard(temp);
    failure = os_error(what, temp.string(), error).wrap("write {}", subject);
    return *failure;
  }
};

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target,
                                      const AtomicWriteOptions& options) {
  auto state = std::make_unique<State>();
  state->subject = target.string();
  state->target = target;
  state->options = options;
  const std::string& subject = state->subject;
  if (!target.has_filename()) {
    return fail(Error::format(ErrorKind::io, "write {}", subject).caused_by("not a file name"));
  }
  state->folder = target.parent_path();
  if (state->folder.empty())
    state->folder = ".";

  // The mode the new file takes: forced owner-only, or the existing target's, or the default.
  std::optional<mode_t> mode;
  if (options.owner_only) {
    mode = kOwnerOnlyFileMode;
  } else if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & kPermissionBits;
  }

  const std::string base = temp_base_name(target);
  const auto pid = static_cast<unsigned long>(::getpid());
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameTries && fd < 0; ++attempt) {
    state->temp =
        state->folder / fmt::format(".{}.tmp.{}.{}", base, pid, temp_counter.fetch_add(1));
    fd = retry_eintr([&] {
      return ::open(state->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    options.owner_only ? kOwnerOnlyFileMode : kNewFileMode);
    });
    if (fd < 0 && errno != EEXIST) {
      const int error = errno;
      const std::string temp = state->temp.string();
      state->temp.clear();  // not made: nothing to remove
      return fail(os_error("create temporary file", temp, error).wrap("write {}", subject));
    }
  }
  if (fd < 0) {
    state->temp.clear();
    return fail(Error::format(ErrorKind::io, "write {}", subject)
                    .caused_by("failed to allocate temp file")
                    .caused_by(std::generic_category().message(EEXIST)));
  }
  state->file = UniqueFd(fd);
  if (mode && ::fchmod(state->file.get(), *mode) != 0)
    return fail(state->failed("set the mode of", errno));
  return AtomicFile(std::move(state));
}

AtomicFile::AtomicFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
AtomicFile::AtomicFile(AtomicFile&&) noexcept = default;
AtomicFile& AtomicFile::operator=(AtomicFile&&) noexcept = default;
AtomicFile::~AtomicFile() = default;

Status AtomicFile::write(std::string_view bytes) {
  State& s = *state_;
  if (s.failure)
    return fail(*s.failure);
  if (const int error = write_all(s.file.get(), bytes); error != 0)
    return fail(s.failed("write", error));
  s.written += bytes.size();
  s.flushed = false;
#if defined(SYNC_FILE_RANGE_WRITE)
  // Started, not waited for: a failure shows at the flush.
  if (s.options.sync_data && s.options.writeback_bytes > 0 &&
      s.written - s.sent_on >= s.options.writeback_bytes) {
    (void)::sync_file_range(s.file.get(), static_cast<off_t>(s.sent_on),
                            static_cast<off_t>(s.written - s.sent_on), SYNC_FILE_RANGE_WRITE);
    s.sent_on = s.written;
  }
#endif
  return {};
}

Status AtomicFile::flush() {
  State& s = *state_;
  if (s.failure)
    return fail(*s.failure);
  if (s.options.sync_data && !s.flushed) {
    if (const int error = fsync_fd(s.file.get()); error != 0)
      return fail(s.failed("flush", error));
  }
  s.flushed = true;
  return {};
}

Status AtomicFile::commit() && {
  State& s = *state_;
  if (auto flushed = flush(); !flushed)
    return flushed;
  if (const int error = s.file.close(); error != 0)
    return fail(s.failed("close", error));

  // rename replaces the target in one step; the old file stays until the new one is in place.
  if (::rename(s.temp.c_str(), s.target.c_str()) != 0)
    return fail(s.failed("rename", errno));
  s.renamed = true;
  if (s.options.sync_folder) {
    if (auto synced = platform::sync_folder(s.folder); !synced) {
      return fail(std::move(synced.error()).wrap("write {}", s.subject));
    }
  }
  return {};
}

Status write_file_atomic(const std::filesystem::path& target, const PieceProducer& produce,
                         const AtomicWriteOptions& options) {
  auto file = AtomicFile::create(target, options);
  if (!file)
    return fail(std::move(file.error()));
  Status written;
  produce([&](std::string_view piece) {
    if (written)
      written = file->write(piece);
    return static_cast<bool>(written);
  });
  if (!written)
    return written;
  return std::move(*file).commit();
}

Status create_owner_only_folder(const std::filesystem::path& folder) {
  const std::string subject = folder.string();
  if (folder.empty()) {
    return fail(Error::format(ErrorKind::io, "create folder {}", subject).caused_by("empty path"));
  }
  // "a/b/" names the folder "a/b": its parents are created with the default mode, not b itself.
  std::filesystem::path last = folder;
  while (!last.has_filename() && last.has_relative_path())
    last = last.parent_path();
  if (!last.has_relative_path()) {
    return fail(
        Error::format(ErrorKind::io, "create folder {}", subject).caused_by("not a folder name"));
  }
  std::filesystem::path parent_path = last.parent_path();
  if (parent_path.empty())
    parent_path = ".";
  auto parent = open_making_parents(parent_path);
  if (!parent)
    return fail(std::move(parent.error()));
  auto dir = made_and_opened(*parent, last.filename().string(), kOwnerOnlyFolderMode, subject);
  if (!dir)
    return fail(std::move(dir.error()));
  auto info = dir->stat();
  if (!info)
    return fail(std::move(info.error()));
  // mkdir's mode is less the umask, and an existing folder may be open to others: set it exactly,
  // on the folder that was opened.
  if ((info->mode & 07777) != kOwnerOnlyFolderMode) {
    if (auto tightened = dir->set_mode(kOwnerOnlyFolderMode); !tightened)
      return fail(os_error("make owner-only", subject, tightened.error().os_code()));
  }
  return {};
}

Status create_file_exclusive(const std::filesystem::path& file, std::string_view bytes,
                             unsigned mode) {
  const std::string subject = file.string();
  const int fd = retry_eintr([&] {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode & 07777));
  });
  if (fd < 0)
    return fail(os_error("create", subject, errno));
  UniqueFd handle(fd);
  auto failed = [&](std::string_view what, int error) {
    discard(file);  // this call created it, so it is ours to remove
    return fail(os_error(what, subject, error));
  };
  // The open's mode is less the umask; the caller asked for this mode exactly.
  if (::fchmod(handle.get(), static_cast<mode_t>(mode & 07777)) != 0) {
    return failed("set the mode of", errno);
  }
  if (const int error = write_all(handle.get(), bytes); error != 0)
    return failed("write", error);
  if (const int error = handle.close(); error != 0)
    return failed("close", error);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& file, std::uint64_t max_bytes) {
  const std::string subject = file.string();
  // O_NONBLOCK: a FIFO in place of the file must not hang the open; it is refused below.
  const int fd = retry_eintr(
      [&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0)
    return fail(os_error("read", subject, errno));
  UniqueFd handle(fd);
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0)
    return fail(os_error("read", subject, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(Error::format(ErrorKind::io, "read {}", subject).caused_by("not a regular file"));
  }
  auto too_large = [&] {
    return fail(Error::format(ErrorKind::too_large, "read {}", subject)
                    .caused_by(fmt::format("larger than {} bytes", max_bytes)));
  };
  const auto reported = static_cast<std::uint64_t>(st.st_size);
  if (reported > max_bytes)
    return too_large();

  std::string out;
  size_for_overwrite(out, static_cast<std::size_t>(reported));
  std::size_t used = 0;
  char probe[kReadProbe];
  for (;;) {
    if (used < out.size()) {
      const ssize_t n = ::read(handle.get(), out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return fail(os_error("read", subject, errno));
      }
      if (n == 0)
        break;
      used += static_cast<std::size_t>(n);
      continue;
    }
    // The file is longer than fstat said (it grew, or it is a kernel file of size 0): read on in
    // small pieces, never more than one byte past the bound.
    const std::uint64_t room = max_bytes - used;
    const std::size_t want = room >= kReadProbe ? kReadProbe : static_cast<std::size_t>(room) + 1;
    const ssize_t n = ::read(handle.get(), probe, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error("read", subject, errno));
    }
    if (n == 0)
      break;
    if (static_cast<std::uint64_t>(n) > room)
      return too_large();
    out.append(probe, static_cast<std::size_t>(n));
    used = out.size();
  }
  out.resize(used);
  return out;
}

bool is_real_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> last_write_time_ns(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return std::nullopt;
  if (st.st_mtim.tv_sec < 0)
    return 0;
  // Unsigned arithmetic, as the index's rule is defined; it wraps only past the year 2554.
  const std::uint64_t ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000U +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return index_time_ns(ns);
}

namespace {

FileTimes times_of(const struct stat& st) {
  FileTimes out;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    out.mtime_ns = index_time_ns(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000U +
                                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
  return out;
}

}  // namespace

std::optional<FileTimes> file_times(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return std::nullopt;
  return times_of(st);
}

FolderTimes::FolderTimes() = default;

FolderTimes::~FolderTimes() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::optional<FileTimes> FolderTimes::get(std::string_view folder, std::string_view name) {
  if (!tried_ || folder != folder_) {
    if (fd_ >= 0)
      ::close(fd_);
    folder_.assign(folder);
    // O_PATH: the folder is only a place to look up names, as the path walk of a stat uses it.
    fd_ = retry_eintr([&] { return ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    tried_ = true;
  }
  if (fd_ < 0)
    return std::nullopt;
  const std::string file(name);
  struct stat st {};
  if (::fstatat(fd_, file.c_str(), &st, 0) != 0)
    return std::nullopt;
  return times_of(st);
}

std::uint64_t index_time_ns(std::uint64_t ns) {
  return ns - ns % 100;
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    return fail(os_error("free space of", path.string(), errno));
  }
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder) {
  const std::string subject = folder.string();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr)
    return fail(os_error("list", subject, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr)
      break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0)
    return fail(os_error("list", subject, read_errno));
  return names;
}

Result<std::filesystem::path> read_link(const std::filesystem::path& path) {
  // A link target is at most PATH_MAX bytes; a longer answer means the buffer was cut short.
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0)
    return fail(os_error("read link", path.string(), errno));
  if (static_cast<std::size_t>(n) >= target.size())
    return fail(
        Error::format(ErrorKind::io, "read link {}", path.string()).caused_by("target too long"));
  target.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(target);
}

Status sync_folder(const std::filesystem::path& folder) {
  const std::string subject = folder.string();
  const int fd = retry_eintr(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0)
    return fail(os_error("sync folder", subject, errno));
  UniqueFd handle(fd);
  const int error = fsync_fd(handle.get());
  // Some file systems cannot sync a folder at all (EINVAL); there is nothing more to flush then.
  if (error != 0 && error != EINVAL)
    return fail(os_error("sync folder", subject, error));
  return {};
}

}  // namespace quarvel::platform
