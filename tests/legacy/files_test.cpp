// The clean-up's file helpers on real files: the predicates on every kind of entry, the listing,
// and the atomic write's folder creation, kept mode and untouched target on failure.
#include "legacy/files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// A bound Unix socket at path; closed at the end of the scope.
class Socket {
 public:
  // The socket opens in the initialiser list, then the body binds it. Neither step throws on
  // failure: the result is kept in bound_, which a test must check before it relies on the entry
  // being there.
  explicit Socket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The braces above zero the whole address and the copy stops one byte short of the array, so
    // the path stays terminated. The array holds about a hundred bytes, hence the need for a short
    // path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Socket() {
    // Closing the descriptor does not delete the socket's entry from the folder.
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(LegacyFiles, PredicatesNeverFollowALinkAndTakeOnlyRegularFilesAndFolders) {
  TempFolder t;
  write_text(t / "file", "x");
  std::filesystem::create_directory(t / "folder");
  std::filesystem::create_symlink(t / "file", t / "file-link");
  std::filesystem::create_directory_symlink(t / "folder", t / "folder-link");
  std::filesystem::create_symlink(t / "missing", t / "dangling");
  // Fatal on failure: with no FIFO there, its row below would still pass, as a missing path also
  // answers false twice.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0) << "fifo";
  // Unix socket paths are short; bind inside the folder with a short name.
  Socket socket(t / "s");
  // Same reason as for the FIFO: an unbound socket leaves no entry, and its row would then prove
  // nothing.
  ASSERT_TRUE(socket.bound()) << "socket";
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool file;
    bool dir;
  };
  // Each row gives the expected answers of is_real_file and is_real_dir. The rows with a trailing
  // / matter most: the system resolves "folder-link/" to the folder itself, even for lstat, so a
  // predicate that passes the path on unchanged would answer true there. The plain folder with a
  // trailing / must still count as a folder.
  const std::vector<Case> cases = {
      {"regular file", t / "file", true, false},
      {"folder", t / "folder", false, true},
      {"link to a file", t / "file-link", false, false},
      {"link to a folder", t / "folder-link", false, false},
      {"link to a folder, trailing /", (t / "folder-link").string() + "/", false, false},
      {"folder, trailing /", (t / "folder").string() + "/", false, true},
      {"dangling link", t / "dangling", false, false},
      {"FIFO", t / "fifo", false, false},
      {"socket", t / "s", false, false},
      {"character device", "/dev/null", false, false},
      {"missing", t / "missing", false, false},
      {"empty path", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both checks are non-fatal, so one wrong row does not hide the rows after it.
    EXPECT_EQ(is_real_file(c.path), c.file) << "is_real_file";
    EXPECT_EQ(is_real_dir(c.path), c.dir) << "is_real_dir";
  }
}

TEST(LegacyFiles, ListingGivesFullPathsOfARealFolderOnly) {
  TempFolder t;
  std::filesystem::create_directory(t / "d");
  write_text(t / "d" / "a", "1");
  std::filesystem::create_directory(t / "d" / "sub");
  std::filesystem::create_symlink("/etc", t / "d" / "link");
  std::filesystem::create_directory_symlink(t / "d", t / "d-link");

  auto listed = list_dir_paths(t / "d");
  // A folder is read in no particular order, so the paths are sorted before they are compared with
  // a fixed list.
  std::ranges::sort(listed);
  // The link to /etc appears as one entry with nothing from below it, and "sub" appears as itself.
  EXPECT_EQ(listed,
            (std::vector<std::filesystem::path>{t / "d" / "a", t / "d" / "link", t / "d" / "sub"}))
      << "entries, links listed but not followed";
  // Whatever is not a real folder gives an empty list, the same answer as an empty folder; the
  // caller gets no error to tell them apart.
  EXPECT_TRUE(list_dir_paths(t / "d-link").empty()) << "a link to a folder lists nothing";
  EXPECT_TRUE(list_dir_paths((t / "d-link").string() + "/").empty()) << "nor with a trailing /";
  EXPECT_TRUE(list_dir_paths(t / "missing").empty()) << "missing";
  EXPECT_TRUE(list_dir_paths(t / "d" / "a").empty()) << "a file";
}

// Returns the permission bits alone: a regular file's 0100640 masked with 07777 gives 0640. If
// stat fails, the check is reported and the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(LegacyFiles, AtomicWriteCreatesFoldersKeepsTheModeAndLeavesNoTemporaryFile) {
  TempFolder t;
  const auto target = t / "a" / "b" / "record.json";
  ASSERT_TRUE(write_file_atomic(target, "one")) << "into missing folders";
  EXPECT_EQ(read_text(target), "one");

  // 0640 differs from the 0644 or 0600 a new file commonly gets, so the mode check below fails if
  // the replacing file does not take over the old mode.
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  ASSERT_TRUE(write_file_atomic(target, "two")) << "over an existing file";
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(mode_of(target), 0640u) << "the existing target's mode is kept";

  // A temporary file left beside the target would show up here as a second path.
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
    EXPECT_EQ(e.path(), target) << "only the target is left";
  }
}

TEST(LegacyFiles, AFailedAtomicWriteNeverRemovesTheTarget) {
  TempFolder t;
  // A folder in the target's place: the rename cannot replace it, and it must survive whole.
  const auto target = t / "record.json";
  std::filesystem::create_directory(target);
  // The file inside makes the folder non-empty and lets the test see that its content survived.
  write_text(target / "inside", "keep");
  auto written = write_file_atomic(target, "new");
  ASSERT_FALSE(written) << "rename over a folder fails";
  EXPECT_EQ(read_text(target / "inside"), "keep") << "target untouched";
  std::size_t entries = 0;
  // Counts the top level of the temporary folder only: the target folder is the one entry, and a
  // leftover temporary file would make it two.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(t.path()))
    ++entries;
  EXPECT_EQ(entries, 1u) << "temporary file removed";

  write_text(t / "plain", "x");
  // Here the failure comes earlier: "plain" is a regular file, so no folder can be made or used at
  // that path.
  EXPECT_FALSE(write_file_atomic(t / "plain" / "record.json", "x")) << "a file as the folder";
}

}  // namespace
}  // namespace quarvel::legacy
