// The file system flush of the engine's child, carried on to the power-cut test's file system.
//
// The kernel never passes syncfs to an ordinary FUSE server, so a flush the engine makes of the
// whole file system (platform::Dir::sync_file_system) would never reach power_cut_fs and its
// durable image would miss it. This definition takes the place of the C library's syncfs in the
// child (the executable's own symbol comes first): the real flush is made, and then a getxattr of
// the name power_cut_fs answers tells that server to make everything durable as well. On any other
// file system the getxattr only finds no such name. The engine's code is not changed for it.
#include <errno.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" int syncfs(int fd) noexcept {
  const long flushed = ::syscall(SYS_syncfs, fd);
  if (flushed == 0) {
    const int kept = errno;
    (void)::fgetxattr(fd, "user.power_cut.syncfs", nullptr, 0);
    errno = kept;
  }
  return static_cast<int>(flushed);
}
