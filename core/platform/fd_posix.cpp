// Owned descriptors and the write loop on POSIX.
#include <unistd.h>

#include <algorithm>

#include "core/platform/fd.hpp"

namespace quarvel::platform {
namespace {

// Bound on one write call, so a huge buffer is written in steps the kernel accepts whole.
constexpr std::size_t max_write_step = std::size_t{1} << 30;

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0)
    return 0;
  if (::close(fd) != 0 && errno != EINTR)
    return errno;
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, std::min(left, max_write_step));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (n == 0)
      return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_fd(int fd) {
  return retry_eintr([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

}  // namespace quarvel::platform
