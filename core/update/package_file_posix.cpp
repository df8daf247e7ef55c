// The package's temporary file on POSIX: O_EXCL creation, fchmod, fsync, rename, folder sync.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/platform/files.hpp"
#include "core/update/package_file.hpp"

namespace quarvel::update {
namespace {

constexpr int max_name_tries = 32;
std::atomic<unsigned> name_counter{0};

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

}  // namespace

Status check_install_target(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0)
    return fail(os_error("inspect install target", target.string(), errno));
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::invalid, "install target {} is not a regular file", target.string());
  return {};
}

Result<PackageFile> PackageFile::create_beside(const std::filesystem::path& target) {
  const auto folder = folder_of(target);
  for (int i = 0; i < max_name_tries; ++i) {
    const auto name = "." + target.filename().string() + ".update." + std::to_string(::getpid()) +
                      "." + std::to_string(name_counter++);
    auto path = folder / name;
    const int fd = platform::retry_eintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) {
      // The umask may have narrowed the mode; owner-only is what is wanted, exactly.
      ::fchmod(fd, 0600);
      return PackageFile(std::move(path), platform::UniqueFd(fd));
    }
    if (errno != EEXIST)
      return fail(os_error("create package file", path.string(), errno));
  }
  return fail(ErrorKind::io, "create package file beside {}: no free name", target.string());
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), done_(other.done_) {
  other.done_ = true;
}

PackageFile::~PackageFile() {
  discard();
}

void PackageFile::discard() {
  if (done_)
    return;
  fd_.reset();
  ::unlink(path_.c_str());
  done_ = true;
}

Status PackageFile::write(std::string_view bytes) {
  if (const int e = platform::write_all(fd_.get(), bytes); e != 0)
    return fail(os_error("write package file", path_.string(), e));
  return {};
}

Status PackageFile::install_over(const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return fail(os_error("inspect install target", target.string(), errno));
  if (::fchmod(fd_.get(), st.st_mode & 07777) != 0)
    return fail(os_error("set mode of package file", path_.string(), errno));
  if (const int e = platform::fsync_fd(fd_.get()); e != 0)
    return fail(os_error("flush package file", path_.string(), e));
  if (const int e = fd_.close(); e != 0)
    return fail(os_error("close package file", path_.string(), e));
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return fail(os_error("replace " + target.string() + " by", path_.string(), errno));
  done_ = true;
  if (auto synced = platform::sync_folder(folder_of(target)); !synced)
    return fail(std::move(synced.error()).wrap("install {}", target.string()));
  return {};
}

}  // namespace quarvel::update
