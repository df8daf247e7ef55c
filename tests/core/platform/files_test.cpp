// Tests of the POSIX file layer on real files: the atomic write, owner-only and exclusive creation,
// bounded reads, the lstat predicates, last-write times, free space and folder sync.
#include "core/platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::read_text;
using quarvel::testing::TempFolder;
using quarvel::testing::write_text;

// Sets the process umask for the scope.
class ScopedUmask {
 public:
  // umask(2) returns the mask it replaces, so saving and setting are one call. The mask belongs to
  // the whole process, so without the restore every later test would create its files under it.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Changes the working folder for the scope.
class ScopedCwd {
 public:
  // The old folder is read in the initializer list, before the body changes it. If the change
  // throws, the destructor does not run, and the process is still in the old folder.
  explicit ScopedCwd(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Uses lstat, so a link would give its own mode and not that of its target. The mask 07777 drops
// the file type and keeps the permission, set-id and sticky bits. If lstat fails, the zeroed
// struct makes the result 0 after the failure is recorded.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "lstat " << path;
  return st.st_mode & 07777;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  // directory_iterator gives names in no fixed order, hence the sort. It also lists names that
  // start with a dot, so a leftover ".settings.json.tmp..." makes the callers' comparison with one
  // expected name fail.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

TEST(WriteFileAtomic, NewFileGetsContentAndDefaultMode) {
  TempFolder tmp;
  // Pins the mask, so that the expected mode does not depend on the shell that starts the test:
  // 0644 & ~022 stays 0644, while an inherited 077 would give 0600.
  ScopedUmask umask(022);
  const fs::path target = tmp / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}")) << "write";
  EXPECT_EQ(read_text(target), "{\"a\":1}") << "content";
  EXPECT_EQ(mode_of(target), 0644U) << "0644 less the umask";
  EXPECT_EQ(names_in(tmp.path()), Names{"settings.json"}) << "no temporary file left";
}

TEST(WriteFileAtomic, ReplacesContentAndKeepsTheTargetsMode) {
  struct Case {
    const char* name;
    mode_t existing;
    AtomicWriteOptions options;
    mode_t expected;
  };
  // The kept modes all differ from the 0644 a new file gets under the mask 022, so a write that
  // ignored the old mode would show. A 0444 target can still be replaced, because a rename needs
  // write permission on the folder and not on the file.
  const std::vector<Case> cases = {
      {"group-readable kept", 0640, {}, 0640},
      {"executable kept", 0755, {}, 0755},
      {"read-only kept", 0444, {}, 0444},
      {"kept without folder sync", 0604, {.owner_only = false, .sync_folder = false}, 0604},
      {"owner_only forces 0600", 0644, {.owner_only = true}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const fs::path target = tmp / "record.json";
    // The length matters: writing "new" over the first three bytes without replacing the rest
    // would read back as "new content that is longer than the new one".
    write_text(target, "old content that is longer than the new one");
    // chmod is not subject to the umask, so the file has exactly the mode of the case before the
    // write.
    ASSERT_EQ(::chmod(target.c_str(), c.existing), 0) << "set the old mode";
    ASSERT_TRUE(write_file_atomic(target, "new", c.options)) << "write";
    EXPECT_EQ(read_text(target), "new") << "content replaced whole";
    EXPECT_EQ(mode_of(target), c.expected) << "mode";
    EXPECT_EQ(names_in(tmp.path()), Names{"record.json"}) << "no temporary file left";
  }
}

TEST(WriteFileAtomic, OwnerOnlyIsForcedWhateverTheUmask) {
  TempFolder tmp;
  ScopedUmask umask(0277);  // would leave 0400 from a plain create
  const fs::path target = tmp / "session.json";
  ASSERT_TRUE(write_file_atomic(target, "secret", {.owner_only = true})) << "write";
  // Creating with 0600 under this mask gives 0600 & ~0277 = 0400, so 0600 here means that the mode
  // is set in its own right and not left to the create call.
  EXPECT_EQ(mode_of(target), 0600U) << "owner-only mode";
  EXPECT_EQ(read_text(target), "secret") << "content";
}

TEST(WriteFileAtomic, WritesEmptyAndLargeContent) {
  TempFolder tmp;
  const fs::path target = tmp / "blob";
  ASSERT_TRUE(write_file_atomic(target, "")) << "empty write";
  EXPECT_TRUE(fs::exists(target) && fs::file_size(target) == 0) << "empty file exists";
  // 5,242,897 bytes, an odd count, so the content does not divide evenly into buffers of any even
  // size and the last piece is a partial one.
  std::string large(5 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, and 251 does not divide 4096 or any other power of two. A
  // block that was lost, doubled or swapped would therefore change the bytes and fail the
  // comparison.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(write_file_atomic(target, large)) << "large write";
  EXPECT_EQ(read_text(target), large) << "large content";
}

TEST(WriteFileAtomic, PathWithoutFolderWritesInTheWorkingFolder) {
  TempFolder tmp;
  // Declared after tmp, so it is destroyed first: the process is back in its old folder before the
  // temporary one goes. A bare name has an empty parent_path(), and the write has to take that as
  // the current folder.
  ScopedCwd cwd(tmp.path());
  ASSERT_TRUE(write_file_atomic("plain.json", "x")) << "write";
  EXPECT_EQ(read_text(tmp / "plain.json"), "x") << "content in the working folder";
  EXPECT_EQ(names_in(tmp.path()), Names{"plain.json"}) << "no temporary file left";
}

TEST(WriteFileAtomic, NameThatIsNotUtf8) {
  TempFolder tmp;
  // In UTF-8 the byte E9 opens a sequence of three bytes, and the "." after it cannot continue
  // one. To the kernel a name is just bytes, so the file must appear under exactly these.
  const fs::path target = tmp / "caf\xE9.json";
  ASSERT_TRUE(write_file_atomic(target, "x")) << "write";
  EXPECT_EQ(read_text(target), "x") << "content";
  EXPECT_EQ(names_in(tmp.path()), Names{"caf\xE9.json"}) << "no temporary file left";
}

TEST(WriteFileAtomic, LinkIsReplacedAndItsFileLeftAlone) {
  TempFolder tmp;
  const fs::path real = tmp / "real.json";
  const fs::path link = tmp / "link.json";
  write_text(real, "linked");
  fs::create_symlink(real, link);
  // A rename puts the new file in the place of the link itself. Opening the link for writing would
  // instead have changed real.json, which the last check would show.
  ASSERT_TRUE(write_file_atomic(link, "new")) << "write";
  EXPECT_TRUE(is_real_file(link)) << "the link became a file";
  EXPECT_EQ(read_text(link), "new") << "new content";
  EXPECT_EQ(read_text(real), "linked") << "linked file untouched";
}

TEST(WriteFileAtomic, TargetThatIsAFolderFailsAndLeavesNothing) {
  TempFolder tmp;
  const fs::path target = tmp / "taken";
  fs::create_directory(target);
  write_text(target / "inside", "kept");
  // A file cannot be renamed over a folder, so this fails at the last step, when the temporary
  // file is already there. The check of the names below thus covers the clean-up and not just an
  // early refusal.
  const auto result = write_file_atomic(target, "x");
  ASSERT_FALSE(result) << "write over a folder fails";
  EXPECT_EQ(result.error().kind(), ErrorKind::io) << "kind";
  EXPECT_EQ(result.error().message(), "write " + target.string()) << "message names the target";
  EXPECT_EQ(names_in(tmp.path()), Names{"taken"}) << "temporary file removed";
  EXPECT_EQ(read_text(target / "inside"), "kept") << "folder untouched";
}

// The temporary file's name shows in the error of a rename that fails (a folder in the target's
// place): ".{name}.tmp.{pid}.{n}", name "state" for a name that is not UTF-8 or too long, and n one
// more on each call of this thread.
TEST(WriteFileAtomic, TemporaryNameTemplateFallbackAndSequence) {
  TempFolder tmp;
  struct Case {
    const char* name;
    std::string target;
    std::string shown;
  };
  // The 200 and 201 byte cases stand on either side of the limit. With 200 bytes the temporary
  // name takes 207 bytes plus the digits of pid and n; with 7 and 20 digits that is 234, still
  // within the 255 bytes Linux allows for a name.
  const Case cases[] = {
      {"a plain name", "taken.json", "taken.json"},
      {"a name that is not UTF-8", "caf\xE9", "state"},
      {"a name of 201 bytes", std::string(201, 'n'), "state"},
      {"a name of 200 bytes", std::string(200, 'n'), std::string(200, 'n')},
  };
  const std::string pid = std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = tmp / c.target;
    // The folder makes the final rename fail, and the text of that error is the one place where
    // the test can see the temporary name.
    fs::create_directory(target);
    std::vector<std::uint64_t> numbers;
    for (int call = 0; call < 2; ++call) {
      const auto result = write_file_atomic(target, "x");
      ASSERT_FALSE(result) << "a rename over a folder fails";
      const auto causes = result.error().causes();
      ASSERT_FALSE(causes.empty()) << result.error().full_text();
      const std::string prefix =
          fmt::format("rename {}/.{}.tmp.{}.", tmp.path().string(), c.shown, pid);
      ASSERT_TRUE(causes[0].starts_with(prefix)) << causes[0];
      // The prefix ends with the dot before n, so the rest starts with its digits. stoull stops at
      // the first character that is not a digit, so the text after the number needs no trimming.
      numbers.push_back(std::stoull(causes[0].substr(prefix.size())));
    }
    // Only the step is compared, not the values: earlier writes on this thread have already moved
    // the counter on, and how many there were depends on which tests ran.
    EXPECT_EQ(numbers[1], numbers[0] + 1) << "the sequence steps by one";
  }
}

TEST(WriteFileAtomic, MissingFolderFailsAndCreatesNothing) {
  TempFolder tmp;
  const auto result = write_file_atomic(tmp / "missing" / "file.json", "x");
  ASSERT_FALSE(result) << "write into a missing folder fails";
  EXPECT_EQ(result.error().kind(), ErrorKind::io) << "kind";
  EXPECT_NE(result.error().full_text().find("No such file or directory"), std::string::npos)
      << "OS text in the causes: " << result.error().full_text();
  EXPECT_TRUE(names_in(tmp.path()).empty()) << "nothing created";
}

// Runs check in a child process and returns its exit code; 77 means the child could not set up.
template <typename Check>
int run_in_child(Check check) {
  const pid_t child = ::fork();
  if (child < 0)
    return -1;
  // _exit ends the child without running destructors or exit handlers, so its copy of the caller's
  // TempFolder does not clean up the folder the parent still uses. A test assertion failing in the
  // child would not reach the parent, so checks report by exit code.
  if (child == 0)
    ::_exit(check());
  int status = 0;
  // A failed wait and a child killed by a signal both give -1, so a crash is not taken for one of
  // the check's own answers.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  // Only the low 8 bits of an exit code come through, so a check must return 0 to 255. The -1
  // above can then not be mistaken for a code from the child.
  return WEXITSTATUS(status);
}

// Kept apart from the small codes the checks use for their own failures. The two tests that need
// privileges turn it into a skip; the two that only set a file size limit let it fail.
constexpr int kChildCannotSetUp = 77;
constexpr uid_t kNobody = 65534;

TEST(WriteFileAtomic, ReadOnlyFolderFailsAndKeepsTheOldContent) {
  TempFolder tmp;
  const fs::path folder = tmp / "locked";
  fs::create_directory(folder);
  const fs::path target = folder / "file.json";
  write_text(target, "old");
  // Has to come after the target is written. Without the write bit no name can be added to the
  // folder, so not even the temporary file can be created.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0) << "make the folder read-only";
  // Root writes into read-only folders, so a root test drops to nobody in a child process.
  const bool root = ::geteuid() == 0;
  if (root) {
    // The search bit for others lets the child pass through this folder to the one below by name,
    // without being able to list it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0) << "let nobody reach the folder";
    // The owner bits of 0555 then apply to the child: it may read and search the folder but not
    // write to it, so a create fails with EACCES.
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0) << "give nobody the folder";
  }
  const int code = run_in_child([&] {
    // The order matters: setuid comes last, because once user 0 is given up the process may no
    // longer change its groups. Called as root it sets the real, effective and saved ids, so there
    // is no way back, which is why this runs in a child.
    if (root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return kChildCannotSetUp;
    }
    const auto result = write_file_atomic(target, "new");
    if (result)
      return 1;
    return result.error().kind() == ErrorKind::io &&
                   result.error().full_text().find(std::strerror(EACCES)) != std::string::npos
               ? 0
               : 2;
  });
  ::chmod(folder.c_str(), 0755);
  if (code == kChildCannotSetUp)
    GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_EQ(code, 0) << "child: 1 the write succeeded, 2 wrong error";
  EXPECT_EQ(read_text(target), "old") << "old content kept";
  EXPECT_EQ(names_in(folder), Names{"file.json"}) << "no temporary file";
}

// A full disk: a small tmpfs mounted in a private mount namespace of a child process (so nothing
// outlives the child), filled by the write. The error must say disk-full, never just io.
TEST(WriteFileAtomic, FullDiskFailsAsDiskFullAndKeepsTheOldContent) {
  TempFolder tmp;
  const fs::path mount_point = tmp / "small";
  fs::create_directory(mount_point);
  const int code = run_in_child([&] {
    // Three steps in a fixed order: a mount namespace of its own, then every mount in it made
    // private, then the tmpfs. Without the second step a system with shared mounts would pass the
    // tmpfs on to the namespace of the parent. A process without the privilege fails here, and the
    // test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return kChildCannotSetUp;
    }
    const fs::path target = mount_point / "index.json";
    // Three bytes fit easily in the 64 KiB, so a failure here is about the mount and not about
    // space. It gets its own code, since the later checks need this old content.
    if (!write_file_atomic(target, "old"))
      return 3;
    // 1 MiB is sixteen times the size of the tmpfs, so the space runs out in the middle of the
    // write, whatever the file system uses for itself.
    const auto result = write_file_atomic(target, std::string(1024 * 1024, 'n'));
    if (result)
      return 1;
    if (result.error().kind() != ErrorKind::disk_full)
      return 2;
    // Checked inside the child because the parent is in another mount namespace: there the folder
    // "small" is empty, and the tmpfs goes away with the child.
    if (read_text(target) != "old")
      return 4;
    if (names_in(mount_point) != Names{"index.json"})
      return 5;
    return 0;
  });
  if (code == kChildCannotSetUp)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(code, 0) << "child: 1 write succeeded, 2 kind not disk_full, 3 first write failed, "
                        "4 old content lost, 5 temporary file left";
}

// A write that fails half-way (the file size limit stops it after a few bytes, as a full disk
// would) keeps the old file and removes the temporary one. Run in a child process, so that the
// limit does not reach the test process.
TEST(WriteFileAtomic, FailureHalfWayKeepsTheOldContentAndRemovesTheTemporaryFile) {
  TempFolder tmp;
  const fs::path target = tmp / "index.json";
  write_text(target, "old content");
  const int code = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of a signal
    // Only the soft limit is lowered. A hard limit that is already finite cannot be raised to
    // infinity without privilege; setrlimit then fails and the child returns 77.
    const struct rlimit limit { .rlim_cur = 4, .rlim_max = RLIM_INFINITY };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return kChildCannotSetUp;
    // Of the 4096 bytes the first 4 are accepted as a short write, and the next attempt fails with
    // EFBIG. The failure thus comes when the temporary file already holds data.
    const auto result = write_file_atomic(target, std::string(4096, 'n'));
    if (result)
      return 1;
    const bool named = result.error().message() == "write " + target.string();
    const bool os_text = result.error().full_text().find(std::strerror(EFBIG)) != std::string::npos;
    // EFBIG counts as plain io. The kind disk_full is what the test on the full tmpfs expects, so
    // the two must not be merged.
    return named && os_text && result.error().kind() == ErrorKind::io ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "child: 77 no limit, 1 write succeeded, 2 wrong error";
  EXPECT_EQ(read_text(target), "old content") << "old content kept";
  EXPECT_EQ(names_in(tmp.path()), Names{"index.json"}) << "temporary file removed";
}

// A text written over a while: the target keeps its old content until the commit, which puts the
// whole new text in place (pieces sent on to the disk on the way); dropped without a commit, the
// target stays and the temporary file goes.
TEST(AtomicFile, StandsOnlyOnceCommitted) {
  TempFolder tmp;
  const fs::path target = tmp / "index.json";
  write_text(target, "old");
  const std::string piece(3000, 'p');
  // The dropped pass has to come first: it leaves "old" in place for the second pass. The other
  // way round, the target would already hold the new text and the checks for "old" would fail.
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "dropped");
    {
      // Five pieces of 3000 bytes make 15,000, more than three times the 4096 given here, and the
      // first 4096 end inside the second piece, not at the edge of one.
      auto file = AtomicFile::create(target, {.writeback_bytes = 4096});
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a file.
      ASSERT_TRUE(file) << file.error().full_text();
      for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(file->write(piece));
      EXPECT_EQ(read_text(target), "old") << "the target until the commit";
      EXPECT_EQ(names_in(tmp.path()).size(), 2u) << "the temporary file beside it";
      if (committed) {
        // commit is called on an rvalue and uses the file up, so nothing may be written through it
        // afterwards.
        ASSERT_TRUE(std::move(*file).commit());
      }
    }
    // The inner scope has ended and the AtomicFile is destroyed. On the dropped pass nothing else
    // has been called since the last write, so it is the destructor that must have removed the
    // temporary file.
    EXPECT_EQ(read_text(target), committed ? std::string(5 * piece.size(), 'p') : "old");
    EXPECT_EQ(names_in(tmp.path()), Names{"index.json"}) << "no temporary file left";
  }
}

// A write that fails: its error again from every later write and from the commit, the temporary
// file gone at once and the target as it was. Run in a child under a file size limit, as the
// half-way failure above.
TEST(AtomicFile, AFailedWriteIsTheAnswerFromThenOn) {
  TempFolder tmp;
  const fs::path target = tmp / "index.json";
  write_text(target, "old content");
  const int code = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit { .rlim_cur = 4, .rlim_max = RLIM_INFINITY };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return kChildCannotSetUp;
    // Works under the limit, because creating an empty file writes no data. Only the write below
    // runs into the 4 bytes.
    auto file = AtomicFile::create(target);
    if (!file)
      return 1;
    const auto first = file->write(std::string(4096, 'n'));
    if (first || first.error().message() != "write " + target.string())
      return 2;
    // Looked at before the commit and before the destructor, so the failed write itself must have
    // removed the temporary file.
    if (names_in(tmp.path()) != Names{"index.json"})
      return 3;
    // The full texts are compared, causes included, so a later call that failed for a reason of
    // its own, such as a closed file, would not pass as the first error.
    const auto again = file->write("x");
    const auto committed = std::move(*file).commit();
    if (again || committed || again.error().full_text() != first.error().full_text() ||
        committed.error().full_text() != first.error().full_text()) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "child: 77 no limit, 1 no file, 2 first write, 3 temporary file left, "
                        "4 later answers";
  EXPECT_EQ(read_text(target), "old content") << "old content kept";
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneCompleteFile) {
  TempFolder tmp;
  const fs::path target = tmp / "shared.json";
  // The two contents differ in letter and in length, so any mixture shows. For example, b written
  // over a without cutting it off would leave 50,000 b followed by 50,000 a, which equals neither.
  const std::string a(100'000, 'a');
  const std::string b(50'000, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 30; ++i) {
      if (!write_file_atomic(target, content, {.owner_only = false, .sync_folder = false})) {
        ++failures;
      }
    }
  };
  // std::cref hands over references, where std::thread would otherwise copy the strings. Both
  // strings outlive the joins below, which must come before the target is read.
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0) << "no write failed (temporary names never collide)";
  const std::string content = read_text(target);
  // Which writer came last is left to the scheduler, so either content is right.
  EXPECT_TRUE(content == a || content == b) << "one complete content";
  EXPECT_EQ(names_in(tmp.path()), Names{"shared.json"}) << "no temporary file left";
}

TEST(CreateOwnerOnlyFolder, CreatesParentsAndTheFolderOwnerOnly) {
  TempFolder tmp;
  // A plain create of the folder would give 0700 & ~0277 = 0500. The mask matters for the parents
  // too: a level left at 0777 & ~0277 = 0500 would keep an unprivileged user from making the next
  // one below it.
  ScopedUmask umask(0277);  // the folder must still come out as 0700
  const fs::path folder = tmp / "a" / "b" / "data";
  ASSERT_TRUE(create_owner_only_folder(folder)) << "create";
  EXPECT_TRUE(is_real_folder(tmp / "a" / "b")) << "parents created";
  EXPECT_EQ(mode_of(folder), 0700U) << "owner-only";
}

TEST(CreateOwnerOnlyFolder, TightensAnExistingFolder) {
  TempFolder tmp;
  const fs::path folder = tmp / "data";
  fs::create_directory(folder);
  write_text(folder / "settings.json", "kept");
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0) << "open the folder to others";
  ASSERT_TRUE(create_owner_only_folder(folder)) << "existing folder is no error";
  EXPECT_EQ(mode_of(folder), 0700U) << "tightened";
  EXPECT_EQ(read_text(folder / "settings.json"), "kept") << "content untouched";
}

TEST(CreateOwnerOnlyFolder, TrailingSeparatorNamesTheSameFolder) {
  TempFolder tmp;
  // A path that ends in a separator has an empty last element, so its parent_path() is ".../x/y"
  // and not ".../x". Taken as it stands, y would count as a parent and miss the owner-only mode.
  ASSERT_TRUE(create_owner_only_folder(tmp.path().string() + "/x/y/")) << "create";
  EXPECT_EQ(mode_of(tmp / "x" / "y"), 0700U) << "owner-only";
}

TEST(CreateOwnerOnlyFolder, RefusesFilesAndTheRoot) {
  TempFolder tmp;
  const fs::path file = tmp / "file";
  write_text(file, "kept");
  ::chmod(file.c_str(), 0644);
  const auto over_file = create_owner_only_folder(file);
  ASSERT_FALSE(over_file) << "a file is no folder";
  EXPECT_EQ(over_file.error().kind(), ErrorKind::io) << "kind";
  EXPECT_EQ(mode_of(file), 0644U) << "file mode untouched";
  EXPECT_FALSE(create_owner_only_folder(file / "below")) << "a file as a parent";
  // Handled like any other folder, "/" would be set to 0700 in a run as root, which would shut all
  // other users out of the system.
  EXPECT_FALSE(create_owner_only_folder("/")) << "root refused";
  EXPECT_FALSE(create_owner_only_folder("")) << "empty path refused";
}

TEST(CreateOwnerOnlyFolder, ALinkInTheFoldersPlaceIsRefusedAndWhatItLeadsToIsLeftAsItWas) {
  TempFolder tmp;
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);
  write_text(elsewhere / "kept", "kept");
  // A known mode that is not 0700, so that a chmod passing through the link would show in the
  // checks after the loop.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_directory_symlink(elsewhere, tmp / "linked");
  fs::create_directory_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_symlink(tmp / "missing-file", tmp / "dangling-file");
  for (const char* name : {"linked", "dangling", "dangling-file"}) {
    SCOPED_TRACE(name);
    const auto made = create_owner_only_folder(tmp / name);
    ASSERT_FALSE(made) << "a link is never the data folder";
    EXPECT_EQ(made.error().kind(), ErrorKind::io);
    // The same code open gives for a link under O_NOFOLLOW. A caller can tell this refusal from
    // other io errors by the code, without reading the text.
    EXPECT_EQ(made.error().os_code(), ELOOP);
    EXPECT_EQ(made.error().full_text(), fmt::format("create folder {}: a link in the folder's "
                                                    "place is not followed",
                                                    (tmp / name).string()));
    EXPECT_TRUE(fs::is_symlink(tmp / name)) << "the link stays";
  }
  EXPECT_EQ(mode_of(elsewhere), 0755U) << "the linked folder's mode is unchanged";
  EXPECT_EQ(names_in(elsewhere), Names{"kept"});
  EXPECT_FALSE(fs::exists(tmp / "nowhere")) << "nothing made where a dangling link points";
  EXPECT_FALSE(fs::exists(tmp / "missing-file"));
  // With a separator at the end the kernel resolves the link even for lstat, so "linked/" looks
  // like a real folder. The separator has to go before the check for a link, or the mode of
  // elsewhere would change.
  EXPECT_FALSE(create_owner_only_folder(tmp / "linked" / "")) << "a trailing separator too";
  EXPECT_EQ(mode_of(elsewhere), 0755U);
}

TEST(CreateOwnerOnlyFolder, ALinkAmongTheParentsIsFollowedAndOnlyTheFolderItselfChanges) {
  TempFolder tmp;
  // Fixes the mode of the parents made below at 0777 & ~022 = 0755, which differs from the 0700 of
  // the folder itself.
  ScopedUmask umask(022);
  const fs::path real_config = tmp / "dotfiles" / "config";
  fs::create_directories(real_config);
  ASSERT_EQ(::chmod(real_config.c_str(), 0755), 0);
  fs::create_directory_symlink(real_config, tmp / ".config");
  // Existing parents through the link, then parents missing below it.
  for (const char* below : {"data", "a/b/data"}) {
    SCOPED_TRACE(below);
    ASSERT_TRUE(create_owner_only_folder(tmp / ".config" / below)) << "create";
    EXPECT_EQ(mode_of(real_config / below), 0700U) << "made in the folder the link leads to";
  }
  EXPECT_EQ(mode_of(real_config / "a"), 0755U) << "missing parents: 0777 less the umask";
  EXPECT_EQ(mode_of(real_config), 0755U) << "an existing parent is never changed";
  EXPECT_TRUE(fs::is_symlink(tmp / ".config"));
}

TEST(CreateFileExclusive, CreatesWithExactlyTheMode) {
  TempFolder tmp;
  // Creating with 0640 under this mask gives 0640 & ~077 = 0600, so the group's read bit is there
  // only if the mode is set apart from the create.
  ScopedUmask umask(077);
  const fs::path file = tmp / "lock";
  ASSERT_TRUE(create_file_exclusive(file, "pid 1", 0640)) << "create";
  EXPECT_EQ(read_text(file), "pid 1") << "content";
  EXPECT_EQ(mode_of(file), 0640U) << "mode exactly as asked";
}

TEST(CreateFileExclusive, TakenNameFailsWithEexistAndKeepsTheFile) {
  TempFolder tmp;
  const fs::path file = tmp / "lock";
  write_text(file, "first");
  const auto result = create_file_exclusive(file, "second", 0600);
  ASSERT_FALSE(result) << "taken name fails";
  EXPECT_EQ(result.error().kind(), ErrorKind::io) << "kind";
  // Compares the whole list, so the OS text must be the one and only cause.
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{std::strerror(EEXIST)})
      << "EEXIST in the cause";
  EXPECT_EQ(read_text(file), "first") << "existing file untouched";

  // An exclusive create does not follow a link in the last place of the path: the name is taken
  // even though its target does not exist.
  const fs::path link = tmp / "dangling";
  fs::create_symlink(tmp / "nowhere", link);
  EXPECT_FALSE(create_file_exclusive(link, "x", 0600)) << "a dangling link is a taken name";
  EXPECT_FALSE(fs::exists(tmp / "nowhere")) << "nothing created through the link";
}

TEST(ReadFile, ContentAndBounds) {
  TempFolder tmp;
  const fs::path file = tmp / "data";
  write_text(file, "0123456789");
  struct Case {
    const char* name;
    std::uint64_t max;
    bool ok;
  };
  // The bound is inclusive: the 10 bytes pass with 10 and fail with 9. Content over the bound is
  // an error, not a result cut to 9 bytes.
  const std::vector<Case> cases = {
      {"bound above size", 100, true},
      {"bound equal to size", 10, true},
      {"bound one below size", 9, false},
      {"bound zero", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_file(file, c.max);
    ASSERT_EQ(result.has_value(), c.ok) << "outcome";
    if (c.ok) {
      EXPECT_EQ(*result, "0123456789") << "content";
    } else {
      EXPECT_EQ(result.error().kind(), ErrorKind::too_large) << "kind";
      EXPECT_EQ(result.error().message(), "read " + file.string()) << "message names the file";
    }
  }
  write_text(tmp / "empty", "");
  EXPECT_EQ(read_file(tmp / "empty", 0), std::string()) << "empty file within a zero bound";
}

TEST(ReadFile, KernelFileOfSizeZeroIsReadAndBounded) {
  // /proc files report size 0 but have content: the read goes past what fstat said, still bounded.
  const auto whole = read_file("/proc/self/status", 1024 * 1024);
  ASSERT_TRUE(whole) << "read: " << whole.error().full_text();
  EXPECT_NE(whole->find("Pid:"), std::string::npos) << "content read";
  // The reported size of 0 is within any bound, so the refusal can only come from counting the
  // bytes as they are read.
  const auto bounded = read_file("/proc/self/status", 16);
  ASSERT_FALSE(bounded) << "bound applies";
  EXPECT_EQ(bounded.error().kind(), ErrorKind::too_large) << "kind";
}

TEST(ReadFile, RefusesWhatIsNotARegularFile) {
  TempFolder tmp;
  write_text(tmp / "file", "via link");
  fs::create_symlink(tmp / "file", tmp / "link");
  EXPECT_EQ(read_file(tmp / "link", 100), std::string("via link")) << "a link is followed";

  fs::create_directory(tmp / "folder");
  // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given. If that were lost,
  // this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0) << "mkfifo";
  struct Case {
    const char* name;
    fs::path path;
  };
  // The device case needs a check of the file type: /dev/null opens without trouble and ends at
  // once, so it would otherwise pass for an empty file.
  const std::vector<Case> cases = {
      {"missing", tmp / "missing"},
      {"folder", tmp / "folder"},
      {"FIFO without a writer (must not block)", tmp / "fifo"},
      {"character device", "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_file(c.path, 100);
    ASSERT_FALSE(result) << "refused";
    EXPECT_EQ(result.error().kind(), ErrorKind::io) << "kind";
    EXPECT_EQ(result.error().message(), "read " + c.path.string()) << "message names the path";
  }
}

TEST(RealFileAndFolder, PredicatesNeverFollowLinks) {
  TempFolder tmp;
  write_text(tmp / "file", "x");
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "file", tmp / "link-to-file");
  fs::create_directory_symlink(tmp / "folder", tmp / "link-to-folder");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0) << "mkfifo";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0) << "socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (tmp / "sock").string();
  // Strictly less, because the copy below takes one byte more for the terminator. A very long
  // temporary path stops the test here instead of writing past sun_path.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path) << "socket path fits";
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // bind alone creates the socket's entry in the folder; the predicates need no listener behind
  // it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "bind";

  struct Case {
    const char* name;
    fs::path path;
    bool file;
    bool folder;
  };
  // Both flags false covers links, special files and missing paths alike, so false from one
  // predicate does not mean that the other holds.
  const std::vector<Case> cases = {
      {"regular file", tmp / "file", true, false},
      {"folder", tmp / "folder", false, true},
      {"link to a file", tmp / "link-to-file", false, false},
      {"link to a folder", tmp / "link-to-folder", false, false},
      {"dangling link", tmp / "dangling", false, false},
      {"FIFO", tmp / "fifo", false, false},
      {"socket", tmp / "sock", false, false},
      {"character device", "/dev/null", false, false},
      {"missing", tmp / "missing", false, false},
      {"empty path", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_real_file(c.path), c.file) << "is_real_file";
    EXPECT_EQ(is_real_folder(c.path), c.folder) << "is_real_folder";
  }
  ::close(sock);
}

TEST(LastWriteTime, NanosecondsTruncatedToHundredsAndZeroBefore1970) {
  TempFolder tmp;
  const fs::path file = tmp / "file";
  write_text(file, "x");
  fs::create_symlink(file, tmp / "link");
  struct Case {
    const char* name;
    timespec time;
    std::uint64_t expected;
  };
  // The first case traced: 1234567890 s and 123456789 ns make 1234567890123456789, and dropping
  // the last two digits gives ...456700. tv_nsec counts forward, so {-1, 500000000} is half a
  // second before the epoch; the result is unsigned, so such times must become 0 and not wrap
  // round.
  const std::vector<Case> cases = {
      {"sub-100 ns digits dropped", {1234567890, 123456789}, 1234567890123456700ULL},
      {"exact multiple of 100", {1700000000, 500}, 1700000000000000500ULL},
      {"the epoch", {0, 0}, 0},
      {"99 ns after the epoch", {0, 99}, 0},
      {"100 ns after the epoch", {0, 100}, 100},
      {"before 1970", {-315619200, 0}, 0},
      {"half a second before 1970", {-1, 500000000}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // utimensat takes the access time first and the write time second; both are set alike.
    const timespec times[2] = {c.time, c.time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << "set the time";
    EXPECT_EQ(last_write_time_ns(file), c.expected) << "file";
    // The link was made just now, so its own time would be far from the one set. A match means
    // that the link is followed.
    EXPECT_EQ(last_write_time_ns(tmp / "link"), c.expected) << "through a link";
  }
  // No value, not 0: a 0 stands for a file that exists with a time before 1970 or in the first 99
  // ns after it.
  EXPECT_EQ(last_write_time_ns(tmp / "missing"), std::nullopt) << "missing file";
}

TEST(FreeSpace, PositiveOnTheTempFolderAndAnErrorWhenMissing) {
  TempFolder tmp;
  const auto space = free_space(tmp.path());
  ASSERT_TRUE(space) << "free space: " << space.error().full_text();
  EXPECT_GT(*space, 0U) << "some space free";
  const auto missing = free_space(tmp / "missing");
  ASSERT_FALSE(missing) << "missing path";
  EXPECT_EQ(missing.error().message(), "free space of " + (tmp / "missing").string())
      << "message names the path";
}

TEST(SyncFolder, FolderSyncsAndOthersFail) {
  TempFolder tmp;
  write_text(tmp / "file", "x");
  EXPECT_TRUE(sync_folder(tmp.path())) << "a folder";
  // A regular file can be opened and synced without error, so the refusal needs a check that the
  // path is a folder.
  EXPECT_FALSE(sync_folder(tmp / "file")) << "a file is no folder";
  EXPECT_FALSE(sync_folder(tmp / "missing")) << "missing";
}

}  // namespace
}  // namespace quarvel::platform
