// The Dir handle on POSIX: openat with O_NOFOLLOW, statx and the mount-root test, listing by
// descriptor, unlinkat, renameat, mkdirat, fchmod, the replacement of a file by descriptor, the
// folder flush and syncfs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/platform/dir.hpp"
#include "core/platform/entry_info_posix.hpp"
#include "core/platform/files.hpp"

namespace quarvel::platform {
namespace {

// Carries out folder operations relative to an open descriptor, so renaming the folder's path does
// not redirect them. Methods that take an entry name accept a single component only, copy it into
// a NUL-terminated string for the system call and turn errno into an Error naming the full
// subject. open, open_dir and walk return handles that own their own descriptors, and replace_file
// is composed of open_file, rename and remove_file on the same handle. The subject path serves
// messages; the calls here go through the descriptor.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
// AT_NO_AUTOMOUNT keeps a mere look at an entry from triggering a mount on it.
constexpr unsigned kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_MNT_ID;

Error invalid_name(std::string_view what, std::string_view folder, std::string_view name) {
  return Error::format(ErrorKind::invalid, "{} {}/{}", what, folder, name)
      .caused_by("not a single name");
}

// Whether the entry described by entry (looked up in the folder parent_fd, or parent_fd itself
// when self) is the root of a mount. The kernel says so directly (STATX_ATTR_MOUNT_ROOT); an older
// one is asked for the mount ids of the entry and the folder above it, and failing that for their
// devices (a bind mount of the same file system keeps the device, so this is the last resort).
bool is_mount_root(const struct statx& entry, int parent_fd, bool self) {
  // The mask tells whether the attribute is supported at all; without this test, a clear bit could
  // mean either "not a root" or "unknown".
  if ((entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct statx parent {};
  // For the folder itself the comparison needs the folder above, hence ".."; for an entry,
  // parent_fd already is the folder above and is described through the empty path.
  const int rc = self ? ::statx(parent_fd, "..", kStatxFlags, kStatxMask, &parent)
                      : ::statx(parent_fd, "", kStatxFlags | AT_EMPTY_PATH, kStatxMask, &parent);
  // When the parent cannot be read, the entry counts as an ordinary one and no error is raised.
  if (rc != 0)
    return false;
  // Ids are comparable only if the kernel filled in both. An entry with mount id 31 in a folder
  // with id 28 is a mount root.
  if ((entry.stx_mask & STATX_MNT_ID) != 0 && (parent.stx_mask & STATX_MNT_ID) != 0)
    return entry.stx_mnt_id != parent.stx_mnt_id;
  return entry.stx_dev_major != parent.stx_dev_major || entry.stx_dev_minor != parent.stx_dev_minor;
}

// Linux reports a link met by O_DIRECTORY | O_NOFOLLOW as ENOTDIR; callers are told ELOOP, so
// "it is a link" reads the same from every handle call.
int no_follow_errno(int error, int at_fd, const char* name) {
  struct stat st {};
  // Only ENOTDIR is ambiguous, so only then is the entry looked at again. If that look fails or
  // finds no link, the original error stands; the second look affects the reported code, not what
  // was opened.
  if (error == ENOTDIR && ::fstatat(at_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return error;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // Avoids a double slash: "/" and "a" give "/a", and "/srv" and "a" give "/srv/a".
  if (out.empty() || out.back() != '/')
    out += '/';
  out += name;
  return out;
}

}  // namespace

bool is_single_name(std::string_view name) {
  // The explicit length of 2 brings the NUL into the search set. A name with a NUL inside would
  // otherwise be cut short by c_str() and mean another entry.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string Dir::subject_of(std::string_view name) const {
  return joined(subject_, name);
}

Result<Dir> Dir::open(const std::filesystem::path& path, bool follow_link) {
  const int flags = kDirFlags | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = retry_eintr([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) {
    const int error = follow_link ? errno : no_follow_errno(errno, AT_FDCWD, path.c_str());
    return fail(os_error("open folder", path.string(), error));
  }
  return Dir(UniqueFd(fd), path.string());
}

Result<EntryInfo> Dir::stat() const {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH describes the descriptor itself, so no name is looked up.
  if (::statx(fd_.get(), "", kStatxFlags | AT_EMPTY_PATH, kStatxMask, &sx) != 0)
    return fail(os_error("stat", subject_, errno));
  EntryInfo info = detail::entry_info(sx);
  info.mount_root = is_mount_root(sx, fd_.get(), true);
  return info;
}

Result<std::optional<EntryInfo>> Dir::stat_entry(std::string_view name) const {
  if (!is_single_name(name))
    return fail(invalid_name("stat", subject_, name));
  const std::string n(name);
  struct statx sx {};
  if (::statx(fd_.get(), n.c_str(), kStatxFlags, kStatxMask, &sx) != 0) {
    // A missing entry is an answer, not a failure; other errors are still reported.
    if (errno == ENOENT)
      return std::nullopt;
    return fail(os_error("stat", subject_of(name), errno));
  }
  EntryInfo info = detail::entry_info(sx);
  // The flags describe a link itself and not its target, so mount_root simply stays false for it.
  if (info.type != EntryType::link)
    info.mount_root = is_mount_root(sx, fd_.get(), false);
  return info;
}

Result<Dir> Dir::open_dir(std::string_view name) const {
  if (!is_single_name(name))
    return fail(invalid_name("open folder", subject_, name));
  const std::string n(name);
  const int fd =
      retry_eintr([&] { return ::openat(fd_.get(), n.c_str(), kDirFlags | O_NOFOLLOW); });
  if (fd < 0) {
    const int error = no_follow_errno(errno, fd_.get(), n.c_str());
    return fail(os_error("open folder", subject_of(name), error));
  }
  return Dir(UniqueFd(fd), subject_of(name));
}

Result<Dir> Dir::walk(std::string_view relative) const {
  if (relative.starts_with('/')) {
    return fail(Error::format(ErrorKind::invalid, "open folder {}", relative)
                    .caused_by("not a relative path"));
  }
  // Opening "." gives the walk a descriptor of its own, so the result can be closed independently
  // of this handle, even when relative is empty.
  const int fd = retry_eintr([&] { return ::openat(fd_.get(), ".", kDirFlags); });
  if (fd < 0)
    return fail(os_error("open folder", subject_, errno));
  Dir here(UniqueFd(fd), subject_);
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    // Drops the part and its slash: "a//b" yields "a", then an empty part that is skipped, then
    // "b". Without a slash the rest is the last part.
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (part.empty() || part == ".")
      continue;
    // Refused when it is reached, so the components before it have already been opened by then.
    if (part == "..") {
      return fail(Error::format(ErrorKind::invalid, "open folder {}", here.subject_of(part))
                      .caused_by("a parent step"));
    }
    auto next = here.open_dir(part);
    if (!next)
      return next;
    // The move assignment closes the previous folder's descriptor, so a deep path does not pile up
    // open descriptors.
    here = std::move(*next);
  }
  return here;
}

Result<File> Dir::open_file(std::string_view name, const OpenOptions& options) const {
  if (!is_single_name(name))
    return fail(invalid_name("open", subject_, name));
  const std::string n(name);
  const int fd = retry_eintr([&] {
    return ::openat(fd_.get(), n.c_str(), detail::open_flags(options),
                    static_cast<mode_t>(options.mode & 07777));
  });
  // A negative fd is passed on too: from_open turns it into the error and applies the checks on
  // the opened file otherwise.
  return File::from_open(fd, subject_of(name), options);
}

Result<std::vector<std::string>> Dir::list() const {
  // A descriptor of its own: the stream takes it over and reads from the start.
  const int fd = retry_eintr([&] { return ::openat(fd_.get(), ".", kDirFlags); });
  if (fd < 0)
    return fail(os_error("list", subject_, errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // On failure fdopendir has not taken the descriptor, so it must be closed here, and errno is
    // saved first because close may change it.
    const int error = errno;
    ::close(fd);
    return fail(os_error("list", subject_, error));
  }
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(stream);
  // A listing that broke off is dropped whole, so callers don't take a partial one for complete.
  if (error != 0)
    return fail(os_error("list", subject_, error));
  std::sort(names.begin(), names.end());
  return names;
}

Status Dir::remove_file(std::string_view name) const {
  if (!is_single_name(name))
    return fail(invalid_name("remove", subject_, name));
  const std::string n(name);
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0)
    return fail(os_error("remove", subject_of(name), errno));
  return {};
}

Status Dir::remove_folder(std::string_view name) const {
  if (!is_single_name(name))
    return fail(invalid_name("remove folder", subject_, name));
  const std::string n(name);
  if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0)
    return fail(os_error("remove folder", subject_of(name), errno));
  return {};
}

Status Dir::rename(std::string_view name, const Dir& to, std::string_view to_name) const {
  if (!is_single_name(name))
    return fail(invalid_name("rename", subject_, name));
  if (!is_single_name(to_name))
    return fail(invalid_name("rename to", to.subject_, to_name));
  const std::string from(name);
  const std::string target(to_name);
  // Each name is resolved in its own folder's descriptor. A move to another file system fails with
  // EXDEV; there is no fallback to copying.
  if (::renameat(fd_.get(), from.c_str(), to.fd_.get(), target.c_str()) != 0) {
    return fail(
        os_error("rename", subject_of(name), errno).wrap("rename to {}", to.subject_of(to_name)));
  }
  return {};
}

Status Dir::make_folder(std::string_view name, unsigned mode) const {
  if (!is_single_name(name))
    return fail(invalid_name("create folder", subject_, name));
  const std::string n(name);
  if (::mkdirat(fd_.get(), n.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
    return fail(os_error("create folder", subject_of(name), errno));
  return {};
}

Result<Dir> Dir::make_or_open_folder(std::string_view name, unsigned mode) const {
  // Creating first and accepting EEXIST leaves no gap between a check and the creation. A folder
  // that already existed keeps its mode, since mode matters only to mkdirat.
  if (auto made = make_folder(name, mode); !made && made.error().os_code() != EEXIST)
    return fail(std::move(made.error()));
  return open_dir(name);
}

Status Dir::set_mode(unsigned mode) const {
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) != 0)
    return fail(os_error("set mode of", subject_, errno));
  return {};
}

Status Dir::replace_file(std::string_view name, std::string_view bytes, unsigned mode) const {
  if (!is_single_name(name))
    return fail(invalid_name("write", subject_, name));
  const OpenOptions create{
      .access = Access::write, .create = Create::exclusive, .mode = mode, .exact_mode = true};
  std::string temp;
  Result<File> file = fail(ErrorKind::io, "write {}", subject_of(name));
  // Only a taken temporary name is worth another try with a new name; any other error ends the
  // loop at once.
  for (int attempt = 0; attempt < atomic_write_temp_tries; ++attempt) {
    temp = next_atomic_write_temp_name(name);
    file = open_file(temp, create);
    if (file || file.error().os_code() != EEXIST)
      break;
  }
  if (!file) {
    if (file.error().os_code() == EEXIST)
      return fail(Error::format(ErrorKind::io, "write {}", subject_of(name))
                      .caused_by("failed to allocate temp file")
                      .caused_by(std::generic_category().message(EEXIST)));
    return fail(std::move(file.error()).wrap("write {}", subject_of(name)));
  }
  Status done = file->write_all(bytes);
  // The data must be on disk before the rename. Otherwise a power loss could leave name pointing
  // at an empty or partial file.
  if (done)
    done = file->sync_data();
  // Closing before the rename lets a delayed write error surface while the old file is still in
  // place.
  if (done)
    done = file->close();
  // The rename comes last, so a reader opening name gets either the old content or the complete
  // new one.
  if (done)
    done = rename(temp, *this, name);
  // The rename is the final step, so on any failure the temporary file is still under its own name
  // and is removed.
  if (!done) {
    static_cast<void>(remove_file(temp));  // best effort: the failure below is what counts
    return fail(std::move(done.error()).wrap("write {}", subject_of(name)));
  }
  return {};
}

Status Dir::sync() const {
  const int error = fsync_fd(fd_.get());
  // Some file systems cannot sync a folder at all (EINVAL); there is nothing more to flush then.
  if (error != 0 && error != EINVAL)
    return fail(os_error("sync folder", subject_, error));
  return {};
}

Status Dir::sync_file_system() const {
  if (retry_eintr([&] { return ::syncfs(fd_.get()); }) != 0)
    return fail(os_error("sync file system of", subject_, errno));
  return {};
}

}  // namespace quarvel::platform
