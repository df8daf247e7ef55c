// Tests of the Dir and File handles on real folders: links refused, names taken, wrong types,
// FIFOs that never block, mount roots, the bounded read, the write loops and the error kinds.
#include "core/platform/dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/file.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::kChildCannotSetUp;
using quarvel::testing::read_text;
using quarvel::testing::run_in_child;
using quarvel::testing::TempFolder;
using quarvel::testing::write_text;

using Names = std::vector<std::string>;

// tmp/dir (with a.txt "a", sub/), tmp/file.txt, tmp/to-dir -> dir, tmp/to-file -> file.txt.
struct Tree {
  TempFolder tmp;
  Tree() {
    fs::create_directories(tmp / "dir" / "sub");
    write_text(tmp / "dir" / "a.txt", "a");
    // These 8 bytes mark the file that links lead to: tests read them back to show that nothing
    // was written through a link, and one checks the size.
    write_text(tmp / "file.txt", "precious");
    fs::create_directory_symlink(tmp / "dir", tmp / "to-dir");
    fs::create_symlink(tmp / "file.txt", tmp / "to-file");
  }
  Dir root() const {
    auto d = Dir::open(tmp.path());
    // EXPECT rather than ASSERT: a failed ASSERT returns without a value, which does not compile
    // in a function that returns a Dir.
    EXPECT_TRUE(d) << d.error().full_text();
    return std::move(*d);
  }
};

TEST(Dir, OpeningRefusesLinksAndFilesWithTheirErrno) {
  Tree t;
  const Dir root = t.root();
  struct Case {
    const char* name;
    int os_code;
  };
  // A link gives ELOOP whether it leads to a folder or to a file, so a caller can tell it from a
  // plain file (ENOTDIR) and from a free name (ENOENT).
  for (const Case c : {Case{"to-dir", ELOOP}, Case{"file.txt", ENOTDIR}, Case{"to-file", ELOOP},
                       Case{"missing", ENOENT}}) {
    SCOPED_TRACE(c.name);
    const auto d = root.open_dir(c.name);
    ASSERT_FALSE(d) << "open_dir refuses";
    EXPECT_EQ(d.error().os_code(), c.os_code) << d.error().full_text();
    EXPECT_EQ(d.error().kind(), ErrorKind::io);
    EXPECT_NE(d.error().message().find(c.name), std::string::npos) << "names the subject";
    const auto by_path = Dir::open(t.tmp / c.name);
    ASSERT_FALSE(by_path) << "Dir::open refuses too";
    EXPECT_EQ(by_path.error().os_code(), c.os_code) << by_path.error().full_text();
  }
  EXPECT_TRUE(Dir::open(t.tmp / "to-dir", true)) << "a link is followed when asked";
  const auto link_file = root.open_file("to-file");
  ASSERT_FALSE(link_file) << "a link in place of a file is refused";
  EXPECT_EQ(link_file.error().os_code(), ELOOP);
  EXPECT_TRUE(root.open_file("to-file", {.follow_link = true})) << "followed when asked";
}

TEST(Dir, WalkOpensEveryComponentWithoutFollowingALink) {
  Tree t;
  fs::create_directories(t.tmp / "dir" / "sub" / "deep");
  fs::create_directory_symlink(t.tmp / "dir", t.tmp / "dir" / "sub" / "up");
  const Dir root = t.root();
  // Empty and "." components are skipped, and the subject comes out as the tidy path dir/sub/deep.
  const auto deep = root.walk("dir//sub/./deep/");
  ASSERT_TRUE(deep) << deep.error().full_text();
  EXPECT_EQ(deep->subject(), (t.tmp / "dir/sub/deep").string()) << "subject of the walk";
  // "up" leads back to dir, so dir/sub/up/sub does exist for anyone who follows links. The link
  // alone makes this walk fail.
  const auto through_link = root.walk("dir/sub/up/sub");
  ASSERT_FALSE(through_link) << "a link on the way stops the walk";
  EXPECT_EQ(through_link.error().os_code(), ELOOP);
  // "dir/../dir" would end inside the root, yet ".." is refused wherever it stands, as is an
  // absolute path.
  for (const char* bad : {"dir/../dir", "/etc", ".."}) {
    SCOPED_TRACE(bad);
    const auto w = root.walk(bad);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::invalid);
    EXPECT_EQ(w.error().os_code(), 0) << "refused before any OS call";
  }
  const auto same = root.walk("");
  ASSERT_TRUE(same);
  // Two handles are open on one folder, so the objects are compared, not the descriptors.
  EXPECT_TRUE(same->stat()->same_object(*root.stat())) << "empty walk: this folder";
}

TEST(Dir, NamesMustBeOneComponent) {
  Tree t;
  const Dir root = t.root();
  // The last name is built with its length, 3, since a string made from the bare literal would end
  // at the NUL and become the valid name "a".
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                 std::string("dir/a.txt"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(root.open_dir(bad).error().kind(), ErrorKind::invalid);
    EXPECT_EQ(root.open_file(bad).error().kind(), ErrorKind::invalid);
    EXPECT_EQ(root.stat_entry(bad).error().kind(), ErrorKind::invalid);
    EXPECT_EQ(root.remove_file(bad).error().kind(), ErrorKind::invalid);
    EXPECT_EQ(root.remove_folder(bad).error().kind(), ErrorKind::invalid);
    EXPECT_EQ(root.make_folder(bad).error().kind(), ErrorKind::invalid);
    // Both names of a rename are checked, the old one here and the new one on the next line. The
    // valid counterpart makes sure that the bad name is the cause.
    EXPECT_EQ(root.rename(bad, root, "x").error().kind(), ErrorKind::invalid);
    EXPECT_EQ(root.rename("file.txt", root, bad).error().kind(), ErrorKind::invalid);
  }
  EXPECT_EQ(read_text(t.tmp / "file.txt"), "precious") << "nothing renamed";
}

TEST(Dir, StatEntryDescribesTheEntryItselfNeverTheLinkTarget) {
  Tree t;
  fs::create_hard_link(t.tmp / "file.txt", t.tmp / "hard");
  ASSERT_EQ(::mkfifo((t.tmp / "fifo").c_str(), 0600), 0);
  ::chmod((t.tmp / "file.txt").c_str(), 0640);
  const Dir root = t.root();
  const auto file = root.stat_entry("file.txt");
  // The result has two layers: the outer one fails on an error, the inner one is empty when the
  // entry is missing. Both are checked before (*file)-> is used.
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->type, EntryType::file);
  EXPECT_EQ((*file)->size, 8U);
  EXPECT_EQ((*file)->mode, 0640U);
  // file.txt and hard are two names of one file, hence 2 links. The symbolic link to-file does not
  // count.
  EXPECT_EQ((*file)->links, 2U);
  EXPECT_FALSE((*file)->mount_root);
  EXPECT_TRUE((*file)->same_object(**root.stat_entry("hard"))) << "a hard link: the same file";
  EXPECT_EQ((**root.stat_entry("to-file")).type, EntryType::link);
  EXPECT_EQ((**root.stat_entry("to-dir")).type, EntryType::link);
  EXPECT_EQ((**root.stat_entry("dir")).type, EntryType::folder);
  EXPECT_EQ((**root.stat_entry("fifo")).type, EntryType::other);
  const auto missing = root.stat_entry("missing");
  ASSERT_TRUE(missing) << "a missing entry is no error";
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(root.stat()->mount_root) << "a plain folder is no mount root";
}

TEST(Dir, HandleKeepsTheFolderItOpenedWhateverIsRenamedLater) {
  Tree t;
  // The root handle is a temporary that is destroyed at the end of this line, so the folder handle
  // must work without it.
  const auto held = t.root().open_dir("dir");
  ASSERT_TRUE(held);
  fs::rename(t.tmp / "dir", t.tmp / "moved");
  // The old path now leads to the root of the file system. Code that went back to the path instead
  // of the descriptor would list that, or fail on the link.
  fs::create_directory_symlink("/", t.tmp / "dir");
  const auto names = held->list();
  ASSERT_TRUE(names) << names.error().full_text();
  EXPECT_EQ(*names, (Names{"a.txt", "sub"})) << "the listing is of the folder opened";
  // Removal goes through the held descriptor too: a.txt disappears from "moved", the folder's
  // present name.
  ASSERT_TRUE(held->remove_file("a.txt"));
  EXPECT_FALSE(fs::exists(t.tmp / "moved" / "a.txt")) << "removed in the folder held";
}

TEST(Dir, ListsSortedWithoutDotEntriesAndAgainEachCall) {
  Tree t;
  const Dir root = t.root();
  EXPECT_EQ(*root.list(), (Names{"dir", "file.txt", "to-dir", "to-file"}));
  write_text(t.tmp / "b", "");
  // A directory stream stands at its end after one pass, so a second listing has to start again.
  // It must also see "b", which sorts before "dir".
  EXPECT_EQ(*root.list(), (Names{"b", "dir", "file.txt", "to-dir", "to-file"})) << "fresh";
}

TEST(Dir, RemovesLinksThemselvesAndFoldersOnlyWhenEmpty) {
  Tree t;
  const Dir root = t.root();
  ASSERT_TRUE(root.remove_file("to-file"));
  // A link to a folder is removed as a file. remove_file takes away the link only, so dir and its
  // a.txt stay.
  ASSERT_TRUE(root.remove_file("to-dir"));
  EXPECT_EQ(read_text(t.tmp / "file.txt"), "precious") << "the target stays";
  EXPECT_TRUE(fs::exists(t.tmp / "dir" / "a.txt")) << "the linked folder stays whole";
  const auto folder_as_file = root.remove_file("dir");
  ASSERT_FALSE(folder_as_file);
  EXPECT_EQ(folder_as_file.error().os_code(), EISDIR);
  const auto full = root.remove_folder("dir");
  ASSERT_FALSE(full);
  // POSIX allows either errno for a folder that is not empty, and file systems differ.
  EXPECT_TRUE(full.error().os_code() == ENOTEMPTY || full.error().os_code() == EEXIST);
  const auto file_as_folder = root.remove_folder("file.txt");
  ASSERT_FALSE(file_as_folder);
  EXPECT_EQ(file_as_folder.error().os_code(), ENOTDIR);
  const auto gone = root.remove_file("missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code(), ENOENT);
  const Dir dir = *root.open_dir("dir");
  // dir holds sub and a.txt. Both must go before the root can remove dir itself, since removal is
  // not recursive.
  ASSERT_TRUE(dir.remove_folder("sub"));
  ASSERT_TRUE(dir.remove_file("a.txt"));
  ASSERT_TRUE(root.remove_folder("dir"));
  EXPECT_FALSE(fs::exists(t.tmp / "dir"));
}

TEST(Dir, CreatesFoldersAndRenamesBetweenHandles) {
  Tree t;
  const Dir root = t.root();
  ASSERT_TRUE(root.make_folder("new", 0700));
  // 0700 has no group or other bits, so the usual umask takes nothing from it.
  EXPECT_EQ(fs::status(t.tmp / "new").permissions() & fs::perms::all, fs::perms::owner_all);
  const auto again = root.make_folder("new");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EEXIST);
  EXPECT_TRUE(root.make_or_open_folder("new")) << "an existing folder is opened";
  EXPECT_TRUE(root.make_or_open_folder("fresh")) << "a missing one is made";
  // The name is taken by a link, so no folder can be made, and opening refuses the link. Following
  // it would put later files into the folder it leads to.
  const auto link = root.make_or_open_folder("to-dir");
  ASSERT_FALSE(link) << "a link there is never used as the folder";
  EXPECT_EQ(link.error().os_code(), ELOOP);
  const Dir fresh = *root.open_dir("fresh");
  ASSERT_TRUE(root.rename("file.txt", fresh, "moved.txt"));
  EXPECT_EQ(read_text(t.tmp / "fresh" / "moved.txt"), "precious");
  // The rename above already moved file.txt away, so the source is missing now.
  const auto missing = root.rename("file.txt", fresh, "again.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_TRUE(fresh.sync());
  EXPECT_TRUE(fresh.sync_file_system());
  EXPECT_FALSE(Dir().sync_file_system()) << "a closed handle fails, it is never a silent success";
}

TEST(File, CreationRulesAndExactMode) {
  TempFolder tmp;
  const Dir root = *Dir::open(tmp.path());
  // The umask belongs to the whole process. It is put back before the first ASSERT, because an
  // early return would leave 077 in force for the tests that follow.
  const mode_t old = ::umask(077);
  auto made = root.open_file(
      "new",
      {.access = Access::write, .create = Create::exclusive, .mode = 0644, .exact_mode = true});
  auto plain = root.open_file("plain", {.access = Access::write, .create = Create::if_missing});
  ::umask(old);
  ASSERT_TRUE(made && plain);
  // 0644 less 077 would be 0600, so 0644 here proves that the mode was set apart from the
  // creation.
  EXPECT_EQ(made->stat()->mode, 0644U) << "exact mode, whatever the umask";
  EXPECT_EQ(plain->stat()->mode, 0600U) << "less the umask";
  const auto taken = root.open_file("new", {.access = Access::write, .create = Create::exclusive});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_code(), EEXIST);
  const auto missing = root.open_file("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(File, AFifoNeverBlocksAnOpenOrARead) {
  TempFolder tmp;
  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // In a child with an alarm: a blocking open would hang there, not here.
  const int code = run_in_child([&] {
    // With no reader, a blocking open for writing would wait. A non-blocking one fails at once
    // with ENXIO, and any other outcome is code 5.
    const auto writer = File::open(fifo, {.access = Access::write});
    if (writer || writer.error().os_code() != ENXIO)  // no reader: refused, not waited for
      return 5;
    // Opening for reading succeeds without a writer when it does not block, so the handle exists
    // and its type can be checked.
    const auto by_dir = Dir::open(tmp.path())->open_file("fifo");
    if (!by_dir)
      return 1;
    if (by_dir->stat()->type != EntryType::other)
      return 2;
    // A FIFO with no writer reads as end of file, which would pass for an empty file. read_all
    // must therefore refuse by type and say so.
    const auto content = by_dir->read_all(1024);
    if (content || content.error().full_text().find("not a regular file") == std::string::npos)
      return 3;
    const auto by_path = File::open(fifo);
    if (!by_path || by_path->read_all(1024))
      return 4;
    return 0;
  });
  EXPECT_EQ(code, 0) << "child: 1 open failed, 2 wrong type, 3 read not refused, 4 by path, "
                        "5 writer waited or opened; -1 it hung";
}

TEST(File, RegularOnlyOpensARegularFileAndNothingElseWithoutFollowingALink) {
  Tree t;
  ASSERT_EQ(::mkfifo((t.tmp / "fifo").c_str(), 0600), 0);
  const Dir root = t.root();
  struct Case {
    const char* name;
    const char* entry;
    OpenOptions options;
    int os_code;  // 0: opens
  };
  // With regular_only, a link gives ELOOP, while something that opens but is no regular file gives
  // EINVAL.
  const OpenOptions read{.regular_only = true};
  const OpenOptions append{
      .access = Access::write, .create = Create::if_missing, .append = true, .regular_only = true};
  const std::vector<Case> cases = {
      {"a regular file", "file.txt", read, 0},
      {"a link to a regular file", "to-file", read, ELOOP},
      {"a link to a folder", "to-dir", read, ELOOP},
      {"a FIFO, which opens for reading without a writer", "fifo", read, EINVAL},
      {"a folder, which opens for reading", "dir", read, EINVAL},
      {"appending to a link", "to-file", append, ELOOP},
      {"a missing file is created for appending", "new.log", append, 0},
  };
  // In a child with an alarm: a FIFO that blocked an open would hang there, not here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = quarvel::testing::run_in_child([&] {
      // Each case opens the entry twice, by folder handle and by path. For new.log the first open
      // creates the file and the second finds it, so if_missing must accept both states.
      const auto by_dir = root.open_file(c.entry, c.options);
      const auto by_path = File::open(t.tmp / c.entry, c.options);
      const int by_dir_code = by_dir ? 0 : by_dir.error().os_code();
      const int by_path_code = by_path ? 0 : by_path.error().os_code();
      if (by_dir_code != c.os_code)
        return 1;
      if (by_path_code != c.os_code)
        return 2;
      // EINVAL has many causes, so the text must also give the file type as the reason.
      if (c.os_code == EINVAL &&
          by_dir.error().full_text().find("not a regular file") == std::string::npos)
        return 3;
      return 0;
    });
    EXPECT_EQ(code, 0) << "child: 1 by folder, 2 by path, 3 no reason given; -1 it hung";
  }
  EXPECT_EQ(read_text(t.tmp / "file.txt"), "precious") << "the link's file is left as it was";
  EXPECT_TRUE(fs::is_symlink(t.tmp / "to-file"));
}

TEST(Dir, SetsItsOwnModeAndReplacesAFileInOneStepWithoutFollowingALink) {
  Tree t;
  const Dir root = t.root();
  const Dir dir = *root.open_dir("dir");
  ASSERT_EQ(::chmod((t.tmp / "dir").c_str(), 0755), 0);
  {
    // A mode subject to this umask would come out as 0700 instead of 0750. The umask is
    // process-wide, so it is restored right after the call.
    const mode_t old = ::umask(077);
    ASSERT_TRUE(dir.set_mode(0750));
    ::umask(old);
  }
  EXPECT_EQ(fs::status(t.tmp / "dir").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
      << "exactly the mode, whatever the umask";

  struct Case {
    const char* name;
    const char* entry;
    unsigned mode;
  };
  for (const Case c : {Case{"a file is replaced with the mode", "file.txt", 0640},
                       Case{"a link is replaced itself", "to-file", 0600},
                       Case{"a missing file is made", "new.txt", 0604}}) {
    SCOPED_TRACE(c.name);
    // The first case left "replaced" in file.txt. The old text is written back so that the check
    // after the replacement can tell whether the write went through the link.
    if (std::string_view(c.entry) == "to-file")
      write_text(t.tmp / "file.txt", "precious");
    const mode_t old = ::umask(077);  // the mode comes out exactly, whatever the umask
    // Under umask 077, both 0640 and 0604 would shrink to 0600 if the mode were only given at
    // creation.
    const auto replaced = root.replace_file(c.entry, "replaced", c.mode);
    ::umask(old);
    ASSERT_TRUE(replaced) << replaced.error().full_text();
    // stat_entry does not follow links, so the type "file" proves that the link itself is gone
    // from this name.
    const auto info = root.stat_entry(c.entry);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->type, EntryType::file) << "a regular file now";
    EXPECT_EQ((*info)->mode, c.mode);
    EXPECT_EQ(read_text(t.tmp / c.entry), "replaced");
    if (std::string_view(c.entry) == "to-file") {
      EXPECT_EQ(read_text(t.tmp / "file.txt"), "precious") << "never written through the link";
    }
  }
  EXPECT_EQ(read_text(t.tmp / "dir" / "a.txt"), "a");
  // The listing is compared whole, so a leftover temporary file under any name would show as an
  // extra entry.
  EXPECT_EQ(*root.list(), (Names{"dir", "file.txt", "new.txt", "to-dir", "to-file"}))
      << "no temporary file left";
  const auto over_folder = root.replace_file("dir", "x", 0600);
  ASSERT_FALSE(over_folder) << "a folder is never replaced";
  EXPECT_EQ(*root.list(), (Names{"dir", "file.txt", "new.txt", "to-dir", "to-file"}))
      << "the failed write's temporary file is gone";
  EXPECT_EQ(read_text(t.tmp / "dir" / "a.txt"), "a");
  EXPECT_FALSE(root.replace_file("a/b", "x", 0600)) << "one name only";
}

TEST(File, ReadAllHoldsTheBoundAtTheLastByte) {
  TempFolder tmp;
  const Dir root = *Dir::open(tmp.path());
  constexpr std::uint64_t kCap = 64ULL * 1024 * 1024;
  // The bound is inclusive: 67108864 bytes are returned, 67108865 give too_large.
  for (const std::uint64_t size : {kCap, kCap + 1}) {
    SCOPED_TRACE(size);
    {
      auto f = root.open_file(
          "sparse", {.access = Access::write, .create = Create::if_missing, .truncate = true});
      // The handle closes at the end of this block, before the file is opened again for reading.
      // Opening with truncate drops the content of the round before.
      ASSERT_TRUE(f && f->truncate(size));  // sparse: no real disk use
    }
    const auto content = root.open_file("sparse")->read_all(kCap);
    if (size <= kCap) {
      ASSERT_TRUE(content) << content.error().full_text();
      EXPECT_EQ(content->size(), size);
    } else {
      ASSERT_FALSE(content);
      EXPECT_EQ(content.error().kind(), ErrorKind::too_large);
    }
  }
  ASSERT_TRUE(root.remove_file("sparse"));
  // A kernel file reports size 0 yet has content: it is read, within the bound.
  const auto proc = File::open("/proc/self/status");
  ASSERT_TRUE(proc);
  const auto status = proc->read_all(1 << 20);
  ASSERT_TRUE(status) << status.error().full_text();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // The reported size, 0, is under the bound of 4, so a check of the size alone would let this
  // through. The bytes actually read have to be counted.
  EXPECT_EQ(File::open("/proc/self/status")->read_all(4).error().kind(), ErrorKind::too_large);
  EXPECT_FALSE(Dir::open(tmp.path())->open_file(".", {}).has_value()) << "a folder is no file";
}

TEST(File, WritesReadsAndFlushesByDescriptor) {
  TempFolder tmp;
  const Dir root = *Dir::open(tmp.path());
  auto f = root.open_file("data", {.access = Access::read_write, .create = Create::if_missing});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("hello world"));
  // Offset 6 is the "w" of "hello world". The positioned write leaves the handle's own position at
  // 11.
  ASSERT_TRUE(f->write_all_at(6, "WORLD"));
  ASSERT_TRUE(f->sync_data());
  ASSERT_TRUE(f->sync());
  std::string part(5, '\0');
  ASSERT_TRUE(f->read_exact_at(6, part));
  EXPECT_EQ(part, "WORLD");
  // The file has 11 bytes, so only 3 remain from offset 8, while part asks for 5. read_exact_at
  // fails rather than return less.
  const auto past_end = f->read_exact_at(8, part);
  ASSERT_FALSE(past_end) << "a short file is an error";
  EXPECT_NE(past_end.error().full_text().find("unexpected end of file"), std::string::npos);
  // At offset 11, exactly the end, read_at reports 0 bytes and no error, unlike read_exact_at.
  EXPECT_EQ(*f->read_at(11, part), 0U) << "end of file";
  ASSERT_TRUE(f->truncate(5));
  // Truncating does not move the position, which is still 11. Without this seek the "!" would land
  // there and leave a gap of zero bytes after "hello".
  ASSERT_TRUE(f->seek(5));
  EXPECT_EQ(*f->write_once("!"), 1U);
  ASSERT_TRUE(f->close());
  EXPECT_EQ(read_text(tmp / "data"), "hello!");
  auto appender = root.open_file("data", {.access = Access::write, .append = true});
  ASSERT_TRUE(appender && appender->write_all_at(0, "x") && appender->write_all("?"));
  ASSERT_TRUE(appender->close());
  // O_APPEND puts even the positioned write at the end (Linux's pwrite rule).
  EXPECT_EQ(read_text(tmp / "data"), "hello!x?");
}

TEST(File, AFullDiskIsDiskFullWithItsErrno) {
  // The kernel answers every write to this device with ENOSPC, so the error can be tested without
  // filling a disk.
  auto full = File::open("/dev/full", {.access = Access::write});
  if (!full)
    GTEST_SKIP() << "no /dev/full here: " << full.error().full_text();
  const auto written = full->write_all("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::disk_full);
  EXPECT_EQ(written.error().os_code(), ENOSPC);
  // The positioned write has to map the errno to the same kind as the plain one.
  EXPECT_EQ(full->write_all_at(0, "x").error().kind(), ErrorKind::disk_full);
  EXPECT_NE(written.error().message().find("/dev/full"), std::string::npos) << "names the file";
}

TEST(File, AnExclusiveLockIsHeldAgainstAnotherOpen) {
  TempFolder tmp;
  write_text(tmp / "lock", "");
  auto first = File::open(tmp / "lock", {.access = Access::read_write});
  // A separate open of the same file conflicts with the first even inside one process, so the lock
  // belongs to the open and not to the process.
  auto second = File::open(tmp / "lock", {.access = Access::read_write});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first->try_lock_exclusive());
  // A lock held elsewhere is an ordinary answer, false, and not an error.
  EXPECT_FALSE(*second->try_lock_exclusive()) << "held by the first";
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(*second->try_lock_exclusive()) << "released with the descriptor";
}

// A bind mount of a folder of the same file system keeps its device number; it must still count
// as a mount root. Mounted in a child's own mount namespace, so nothing outlives the child.
TEST(Dir, ABindMountIsAMountRootThoughItKeepsTheDevice) {
  TempFolder tmp;
  fs::create_directories(tmp / "source");
  fs::create_directories(tmp / "parent" / "mounted");
  fs::create_directories(tmp / "parent" / "plain");
  const int code = run_in_child([&] {
    // The new namespace starts as a copy whose mounts may still be shared with the parent's.
    // Making them private first, recursively from "/", keeps the bind mount from spreading out.
    // These calls need privileges, so a refusal skips the test.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((tmp / "source").c_str(), (tmp / "parent" / "mounted").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      return kChildCannotSetUp;
    }
    const auto parent = Dir::open(tmp / "parent");
    if (!parent)
      return 1;
    const auto mounted = parent->stat_entry("mounted");
    const auto plain = parent->stat_entry("plain");
    if (!mounted || !*mounted || !(*mounted)->mount_root)
      return 2;
    // If the device differs, comparing device numbers would be enough to find the mount, and a
    // pass would prove nothing about a bind mount.
    if ((*mounted)->device != parent->stat()->device)
      return kChildCannotSetUp;  // not the case this test is about
    // The plain neighbour guards against an answer that calls every folder a mount root.
    if (!plain || !*plain || (*plain)->mount_root)
      return 3;
    // Opening the name enters the mounted folder, and the handle's own stat must report the mount
    // root as the entry's did.
    const auto inside = parent->open_dir("mounted");
    if (!inside || !inside->stat()->mount_root)
      return 4;
    return 0;
  });
  if (code == kChildCannotSetUp)
    GTEST_SKIP() << "cannot bind-mount in a private mount namespace here";
  EXPECT_EQ(code, 0) << "child: 1 open, 2 mount root missed, 3 plain folder taken for one, "
                        "4 the folder's own stat missed it";
}

}  // namespace
}  // namespace quarvel::platform
