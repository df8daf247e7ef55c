// The restart: the program started again in place of this process, with the path and arguments
// saved at start.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/log/log.hpp"
#include "shell/gtk_shell.hpp"

namespace quarvel::shell {

namespace {

// Every descriptor above standard error closes when the new program starts.
void descriptors_close_on_exec() {
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) {
      fds.push_back(fd);
    }
  }
  for (int fd : fds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

}  // namespace

Status GtkShell::restart() {
  check_thread("restart");
  log::flush_log();
  descriptors_close_on_exec();
  std::vector<char*> argv;
  for (std::string& a : identity_.arguments) {
    argv.push_back(a.data());
  }
  if (argv.empty()) {
    argv.push_back(const_cast<char*>(identity_.path.c_str()));
  }
  argv.push_back(nullptr);
  execv(identity_.path.c_str(), argv.data());
  Error e = os_error("restart: start", identity_.path.string(), errno);
  log::log_line("launcher: " + e.full_text());
  return fail(std::move(e));
}

}  // namespace quarvel::shell
