// The package's temporary file and the install by rename, on real files and a running program.
#include "core/update/package_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/spawn_child.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::update {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(PackageFile, IsOwnerOnlyBesideTheTargetAndRemovedWhenDropped) {
  TempFolder tmp;
  const auto target = tmp / "quarvel-launcher";
  testing::write_text(target, "old");
  {
    auto file = PackageFile::create_beside(target);
    ASSERT_TRUE(file) << file.error().full_text();
    EXPECT_EQ(file->path().parent_path(), tmp.path());
    EXPECT_EQ(stat_of(file->path()).st_mode & 07777, 0600u);
    ASSERT_TRUE(file->write("new"));
    EXPECT_EQ(names_in(tmp.path()).size(), 2u);
  }
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"quarvel-launcher"});
  EXPECT_EQ(testing::read_text(target), "old");
}

// The program file may be running: it is replaced by rename, never opened for writing (which the
// system refuses for a running program).
TEST(PackageFile, ReplacesARunningProgramAndKeepsItsMode) {
  TempFolder tmp;
  const auto target = tmp / "prog";
  fs::copy_file("/bin/sleep", target);
  ::chmod(target.c_str(), 0750);
  const auto old_inode = stat_of(target).st_ino;
  const pid_t pid = testing::spawn_child({target.string(), "60"});
  // Wait (bounded) until the child runs the copied program, so the file is busy.
  bool busy = false;
  for (int i = 0; i < 500 && !busy; ++i) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    busy = fd < 0 && errno == ETXTBSY;
    if (fd >= 0)
      ::close(fd);
    if (!busy)
      ::usleep(10'000);
  }
  EXPECT_TRUE(busy) << "the running program's file refuses writers";

  ASSERT_TRUE(check_install_target(target));
  auto file = PackageFile::create_beside(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("#!/bin/sh\nexit 0\n"));
  const auto installed = file->install_over(target);
  EXPECT_TRUE(installed) << installed.error().full_text();
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  EXPECT_EQ(testing::read_text(target), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0750u);
  EXPECT_NE(stat_of(target).st_ino, old_inode);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"prog"});
}

TEST(PackageFile, OnlyARegularFileIsATarget) {
  TempFolder tmp;
  testing::write_text(tmp / "file", "x");
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "file", tmp / "link");
  EXPECT_TRUE(check_install_target(tmp / "file"));
  for (const char* name : {"folder", "link", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(check_install_target(tmp / name));
  }
}

}  // namespace
}  // namespace quarvel::update
