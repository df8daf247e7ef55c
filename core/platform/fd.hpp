// Owned file descriptors and the write loop, shared by every POSIX file writer of the launcher.
#pragma once

#include <cerrno>
#include <string_view>
#include <utility>

namespace quarvel::platform {

// An owned descriptor, closed with the object unless closed or released first. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes now and returns 0 or the errno value. Linux releases the descriptor even when close
  // reports EINTR, so that is no failure.
  int close();

 private:
  int fd_ = -1;
};

// Calls call() again while it fails with EINTR; returns its last result.
template <typename Call>
auto retry_eintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR)
      return result;
  }
}

// Writes all of bytes across short writes and interruptions. Returns 0 or the errno value (EIO
// when the descriptor takes nothing, so a broken file never spins the loop).
int write_all(int fd, std::string_view bytes);

// fsync, across interruptions. Returns 0 or the errno value.
int fsync_fd(int fd);

}  // namespace quarvel::platform
