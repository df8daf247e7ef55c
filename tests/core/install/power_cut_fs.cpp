// A file system for the power-cut test: every operation passed through to a backing folder, and
// beside it the durable image a power cut would leave on the strict model: a file's bytes (and
// its last-write time and mode) only as they were at its last fsync or fdatasync, a folder's
// entries (create, rename, unlink) only as they were at its last fsync, everything as it is at a
// flush of the whole file system. The kernel never passes syncfs to an ordinary FUSE server, so
// the engine's child carries each one here on purpose (syncfs_carrier.cpp) as a getxattr of the
// name kSyncfsName on a folder of the mount; this server answers it by making everything durable.
//
//   power_cut_fs BACKING MOUNTPOINT IMAGE EVENTS READY [CUT_LABEL CUT_COUNT CUT_MARKER]
//
// What BACKING holds when it starts counts as durable. Every operation that changes what is
// durable is an event, written to EVENTS as "label<TAB>path" (labels: kLabels). With a cut, the
// image stops changing right after the CUT_COUNT-th event of CUT_LABEL, and CUT_MARKER is made
// (the test then kills the engine). READY is made once the mount stands. On unmount (or SIGTERM)
// the durable image is written to IMAGE, with the last-write times it had when it was made
// durable, and the server exits 0; it exits 3 when the mount cannot be made (no /dev/fuse, no
// right to mount) and 2 for bad usage. One thread serves every request, so the image needs no
// lock.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kSyncfsName = "user.power_cut.syncfs";

// What a durable entry names.
enum class Kind : char { file = 'f', folder = 'd', link = 'l' };

struct DurableFile {
  std::string bytes;
  struct timespec mtime {};
  mode_t mode = 0644;
};

struct Entry {
  std::uint64_t id = 0;
  Kind kind = Kind::file;
  std::string link;  // a link's target
};

struct State {
  int root = -1;  // the backing folder
  std::FILE* events = nullptr;
  std::string cut_label;
  long cut_count = 0;
  std::string cut_marker;
  std::map<std::string, long> counted;
  bool frozen = false;

  // Node ids, so that a backing inode number used again after a removal names a new node.
  std::unordered_map<ino_t, std::uint64_t> live;
  std::uint64_t next_id = 1;
  std::uint64_t root_id = 0;
  std::unordered_map<std::uint64_t, DurableFile> files;
  std::unordered_map<std::uint64_t, std::map<std::string, Entry>> folders;
  // The path of each open handle (files by descriptor, folders by their listing's descriptor),
  // kept up to date by renames: FUSE names no path for an operation on an open handle.
  std::unordered_map<int, std::string> open_paths;
};

State g;

// A FUSE path ("/a/b") as a path below the backing folder ("a/b", "." for the root).
std::string rel(const char* path) {
  while (*path == '/')
    ++path;
  return *path == '\0' ? std::string(".") : std::string(path);
}

std::uint64_t id_of(ino_t ino) {
  auto [it, added] = g.live.try_emplace(ino, g.next_id);
  if (added)
    ++g.next_id;
  return it->second;
}

void forget(ino_t ino) {
  g.live.erase(ino);
}

// The content, time and mode of the open file or the file at a backing path, made durable.
void capture_file(std::uint64_t id, int fd) {
  DurableFile out;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return;
  out.mtime = st.st_mtim;
  out.mode = st.st_mode & 07777;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0)
      break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  g.files[id] = std::move(out);
}

void capture_file_at(const std::string& path) {
  const int fd = ::openat(g.root, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    capture_file(id_of(st.st_ino), fd);
  ::close(fd);
}

// The entries of the folder at a backing path, made durable; with deep, everything below it too.
void capture_folder(const std::string& path, bool deep) {
  const int fd = ::openat(g.root, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = id_of(st.st_ino);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::map<std::string, Entry> entries;
  std::vector<std::string> below;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    const std::string child = path == "." ? name : path + "/" + name;
    struct stat cs {};
    if (::fstatat(g.root, child.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    Entry entry{id_of(cs.st_ino), Kind::file, {}};
    if (S_ISDIR(cs.st_mode)) {
      entry.kind = Kind::folder;
    } else if (S_ISLNK(cs.st_mode)) {
      entry.kind = Kind::link;
      char target[4096];
      const ssize_t n = ::readlinkat(g.root, child.c_str(), target, sizeof target);
      entry.link.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (!S_ISREG(cs.st_mode)) {
      continue;
    }
    if (deep)
      below.push_back(child);
    entries.emplace(name, std::move(entry));
  }
  ::closedir(dir);
  g.folders[id] = std::move(entries);
  for (const auto& child : below) {
    struct stat cs {};
    if (::fstatat(g.root, child.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISDIR(cs.st_mode))
      capture_folder(child, true);
    else if (S_ISREG(cs.st_mode))
      capture_file_at(child);
  }
}

void capture_everything() {
  capture_folder(".", true);
}

// An operation that changed what is durable: logged, counted, and the image frozen after the
// chosen one.
void event(const char* label, const std::string& path) {
  if (g.events != nullptr) {
    std::fprintf(g.events, "%s\t%s\n", label, path.c_str());
    std::fflush(g.events);
  }
  if (g.frozen || g.cut_label != label)
    return;
  if (++g.counted[label] == g.cut_count) {
    g.frozen = true;
    if (std::FILE* marker = std::fopen(g.cut_marker.c_str(), "w"))
      std::fclose(marker);
  }
}

bool in_meta(const std::string& path) {
  return path == ".pmh" || path.starts_with(".pmh/");
}
bool in_staging(const std::string& path) {
  return path.starts_with(".pmh/staging/") || path == ".pmh/staging";
}

// The label of a file's flush, a rename and a removal, by what the engine keeps there.
const char* file_flush_label(const std::string& path) {
  if (path == ".pmh/index.log")
    return "journal";
  return in_meta(path) ? "meta-file" : "file";
}
const char* rename_label(const std::string& to) {
  if (to == ".pmh/index.json" || to == ".pmh/installed.json")
    return "commit";
  return in_meta(to) ? "meta-rename" : "move";
}
const char* removal_label(const std::string& path) {
  if (in_staging(path))
    return "staging-removal";
  return in_meta(path) ? "meta-removal" : "removal";
}

void renamed(const std::string& from, const std::string& to) {
  for (auto& [fd, path] : g.open_paths) {
    if (path == from)
      path = to;
    else if (path.starts_with(from + "/"))
      path = to + path.substr(from.size());
  }
}

std::string path_of(int fd) {
  const auto found = g.open_paths.find(fd);
  return found == g.open_paths.end() ? std::string("(unknown)") : found->second;
}

int errno_or(int rc) {
  return rc < 0 ? -errno : rc;
}

// The backing inode at a path, if any.
bool inode_at(const std::string& path, struct stat& st) {
  return ::fstatat(g.root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// --- the operations, passed through -------------------------------------------------------------

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi != nullptr)
    return errno_or(::fstat(static_cast<int>(fi->fh), st));
  return errno_or(::fstatat(g.root, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int op_readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlinkat(g.root, rel(path).c_str(), buffer, size - 1);
  if (n < 0)
    return -errno;
  buffer[n] = '\0';
  return 0;
}

int op_mkdir(const char* path, mode_t mode) {
  return errno_or(::mkdirat(g.root, rel(path).c_str(), mode));
}

int op_symlink(const char* target, const char* path) {
  return errno_or(::symlinkat(target, g.root, rel(path).c_str()));
}

int op_remove(const char* path, bool folder) {
  const std::string p = rel(path);
  struct stat st {};
  const bool known = inode_at(p, st);
  if (::unlinkat(g.root, p.c_str(), folder ? AT_REMOVEDIR : 0) != 0)
    return -errno;
  if (known && (folder || st.st_nlink <= 1))
    forget(st.st_ino);
  event(removal_label(p), p);
  return 0;
}
int op_unlink(const char* path) {
  return op_remove(path, false);
}
int op_rmdir(const char* path) {
  return op_remove(path, true);
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  const std::string f = rel(from);
  const std::string t = rel(to);
  struct stat source {};
  struct stat replaced {};
  const bool had_source = inode_at(f, source);
  const bool replacing = (flags & RENAME_EXCHANGE) == 0 && inode_at(t, replaced);
  if (::renameat2(g.root, f.c_str(), g.root, t.c_str(), flags) != 0)
    return -errno;
  if (replacing && !(had_source && replaced.st_ino == source.st_ino) &&
      (S_ISDIR(replaced.st_mode) || replaced.st_nlink <= 1))
    forget(replaced.st_ino);
  renamed(f, t);
  event(rename_label(t), f + " -> " + t);
  return 0;
}

int op_link(const char* from, const char* to) {
  return errno_or(::linkat(g.root, rel(from).c_str(), g.root, rel(to).c_str(), 0));
}

int op_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != nullptr)
    return errno_or(::fchmod(static_cast<int>(fi->fh), mode));
  return errno_or(::fchmodat(g.root, rel(path).c_str(), mode, 0));
}

int op_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != nullptr)
    return errno_or(::fchown(static_cast<int>(fi->fh), uid, gid));
  return errno_or(::fchownat(g.root, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != nullptr)
    return errno_or(::ftruncate(static_cast<int>(fi->fh), size));
  const int fd = ::openat(g.root, rel(path).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  const int rc = errno_or(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}

int op_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  if (fi != nullptr)
    return errno_or(::futimens(static_cast<int>(fi->fh), times));
  return errno_or(::utimensat(g.root, rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int op_open(const char* path, struct fuse_file_info* fi) {
  const int fd = ::openat(g.root, rel(path).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  g.open_paths[fd] = rel(path);
  return 0;
}

int op_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int fd = ::openat(g.root, rel(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0)
    return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  g.open_paths[fd] = rel(path);
  return 0;
}

int op_read(const char*, char* buffer, size_t size, off_t at, struct fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, at);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* bytes, size_t size, off_t at, struct fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), bytes, size, at);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* out) {
  return errno_or(::fstatvfs(g.root, out));
}

int op_release(const char*, struct fuse_file_info* fi) {
  g.open_paths.erase(static_cast<int>(fi->fh));
  ::close(static_cast<int>(fi->fh));
  return 0;
}

// A file's flush: its content, time and mode as they are now become durable.
// (The backing folder itself is not flushed: the image is this server's, in memory.)
int op_fsync(const char*, int, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return -errno;
  const std::string p = path_of(fd);
  if (!g.frozen) {
    // The handle may be open for writing only: the same file is opened again to read it.
    const std::string again = "/proc/self/fd/" + std::to_string(fd);
    const int reader = ::open(again.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
      capture_file(id_of(st.st_ino), reader);
      ::close(reader);
    }
  }
  event(file_flush_label(p), p);
  return 0;
}

int op_opendir(const char* path, struct fuse_file_info* fi) {
  const int fd = ::openat(g.root, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return -errno;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(dir);
  g.open_paths[fd] = rel(path);
  return 0;
}

int op_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
               enum fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buffer, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
      break;
  }
  return 0;
}

int op_releasedir(const char*, struct fuse_file_info* fi) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  g.open_paths.erase(::dirfd(dir));
  ::closedir(dir);
  return 0;
}

// A folder's flush: its entries as they are now become durable.
int op_fsyncdir(const char*, int, struct fuse_file_info* fi) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  const std::string p = path_of(::dirfd(dir));
  if (!g.frozen)
    capture_folder(p, false);
  event("folder", p);
  return 0;
}

// The carried syncfs (see the top): everything becomes durable. Any other name has no value.
int op_getxattr(const char* path, const char* name, char*, size_t) {
  if (std::strcmp(name, kSyncfsName) != 0)
    return -ENODATA;
  if (!g.frozen)
    capture_everything();
  event("syncfs", rel(path));
  return 0;
}

int op_listxattr(const char*, char*, size_t) {
  return 0;
}

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->nullpath_ok = 1;
  cfg->hard_remove = 1;  // an open file removed is gone at once, never renamed to a hidden name
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;  // every write reaches this server as it is made
  return nullptr;
}

// --- the image
// ------------------------------------------------------------------------------------

bool write_image(const std::string& at, std::uint64_t folder_id, int depth) {
  if (depth > 64)
    return false;
  const auto found = g.folders.find(folder_id);
  if (found == g.folders.end())
    return true;  // made durable by its parent only: an empty folder
  for (const auto& [name, entry] : found->second) {
    const std::string path = at + "/" + name;
    switch (entry.kind) {
      case Kind::folder:
        if (::mkdir(path.c_str(), 0755) != 0 || !write_image(path, entry.id, depth + 1))
          return false;
        break;
      case Kind::link:
        if (::symlink(entry.link.c_str(), path.c_str()) != 0)
          return false;
        break;
      case Kind::file: {
        // Named durably but never flushed: empty.
        const auto file = g.files.find(entry.id);
        const DurableFile empty;
        const DurableFile& content = file == g.files.end() ? empty : file->second;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
          return false;
        std::size_t done = 0;
        while (done < content.bytes.size()) {
          const ssize_t n = ::write(fd, content.bytes.data() + done, content.bytes.size() - done);
          if (n <= 0) {
            ::close(fd);
            return false;
          }
          done += static_cast<std::size_t>(n);
        }
        ::fchmod(fd, content.mode);
        if (file != g.files.end()) {
          const struct timespec times[2] = {content.mtime, content.mtime};
          ::futimens(fd, times);
        }
        ::close(fd);
        break;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 9) {
    std::fprintf(stderr,
                 "usage: power_cut_fs BACKING MOUNTPOINT IMAGE EVENTS READY "
                 "[CUT_LABEL CUT_COUNT CUT_MARKER]\n");
    return 2;
  }
  const std::string mountpoint = argv[2];
  const std::string image = argv[3];
  g.root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.root < 0) {
    std::perror("power_cut_fs: backing folder");
    return 2;
  }
  g.events = std::fopen(argv[4], "w");
  if (argc == 9) {
    g.cut_label = argv[6];
    g.cut_count = std::strtol(argv[7], nullptr, 10);
    g.cut_marker = argv[8];
  }
  struct stat root {};
  ::fstat(g.root, &root);
  g.root_id = id_of(root.st_ino);
  capture_everything();

  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.init = op_init;
  ops.create = op_create;
  ops.utimens = op_utimens;

  char name[] = "power_cut_fs";
  char opt[] = "-o";
  char options[] = "fsname=powercut,subtype=powercut,auto_unmount";
  char* fuse_argv[] = {name, opt, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr || fuse_mount(fs, mountpoint.c_str()) != 0) {
    std::fprintf(stderr, "power_cut_fs: cannot mount %s\n", mountpoint.c_str());
    return 3;
  }
  fuse_set_signal_handlers(fuse_get_session(fs));
  if (std::FILE* ready = std::fopen(argv[5], "w"))
    std::fclose(ready);
  const int looped = fuse_loop(fs);
  fuse_remove_signal_handlers(fuse_get_session(fs));
  fuse_unmount(fs);
  fuse_destroy(fs);

  ::mkdir(image.c_str(), 0755);
  const bool written = write_image(image, g.root_id, 0);
  if (g.events != nullptr)
    std::fclose(g.events);
  if (!written)
    std::fprintf(stderr, "power_cut_fs: cannot write the image to %s\n", image.c_str());
  std::fflush(stderr);
  // No exit handlers: the image is written, and the library's own allocations are the kernel's
  // to take back.
  std::_Exit(written && looped >= 0 ? 0 : 1);
}
