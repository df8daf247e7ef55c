// The install folder's lock on POSIX: flock on ".pmh/lock", never opened through a link.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/install/install_lock.hpp"
#include "core/install/layout.hpp"

namespace quarvel::install {

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstallLock::~InstallLock() {
  if (fd_ >= 0)
    ::close(fd_);  // closing the last descriptor releases the lock
}

Result<InstallLock> lock_install_folder(const std::filesystem::path& install_dir) {
  if (auto s = create_meta_dir(install_dir); !s)
    return fail(std::move(s.error()));
  const std::filesystem::path file = meta_dir(install_dir) / lock_file_name;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(os_error("open", file.string(), errno));
  InstallLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK) {
      return fail(ErrorKind::busy, "install folder {} is in use by another launcher",
                  install_dir.string());
    }
    return fail(os_error("lock", file.string(), errno));
  }
  return lock;
}

}  // namespace quarvel::install
