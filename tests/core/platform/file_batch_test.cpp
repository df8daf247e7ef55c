// Tests of the batch of small files read through the kernel's ring, on real files: what each kind
// of entry gives, the room for the byte past the length, and the handles all closed afterwards.
// A failing read and a file that reads longer than its metadata (files under /proc/self) are in
// repair_test's batches: other tests of this binary change its mount namespace.
#include "core/platform/file_batch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/dir.hpp"
#include "core/platform/files.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::platform {
namespace {

using Found = FileBatch::Item::Found;

std::size_t open_handles() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(FileBatch, EachKindOfEntryAndTheBytePastTheLength) {
  auto batch = FileBatch::create(16);
  if (!batch)
    GTEST_SKIP() << "the kernel gives no submission ring here";
  testing::TempFolder tmp;
  testing::write_text(tmp / "four", "four");
  testing::write_text(tmp / "empty", "");
  std::filesystem::create_symlink(tmp / "four", tmp / "link");
  std::filesystem::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::uint64_t size;
    std::size_t room;  // bytes of the item's part
    Found found;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {(tmp / "four").string(), 4, 5, Found::read, 4},
      {(tmp / "link").string(), 4, 64, Found::read, 4},  // followed
      {(tmp / "empty").string(), 0, 1, Found::read, 0},
      {(tmp / "four").string(), 3, 64, Found::other, 0},  // another length: not read
      {(tmp / "four").string(), 4, 4, Found::other, 0},   // no room for the byte past it
      {(tmp / "missing").string(), 1, 64, Found::not_opened, 0},
      {"", 0, 64, Found::not_opened, 0},
      // Refused by the kernel before it is sent: the entries after it still go.
      {"/" + std::string(5000, 'a'), 0, 64, Found::not_opened, 0},
      {(tmp / "folder").string(), 0, 64, Found::other, 0},
      {(tmp / "fifo").string(), 0, 64, Found::other, 0},  // opened without waiting, not read
  };
  const std::size_t before = open_handles();
  std::vector<std::vector<char>> rooms;
  std::vector<FileBatch::Item> items;
  for (const Case& c : cases) {
    rooms.emplace_back(c.room, '\0');
    FileBatch::Item item;
    item.path = c.path.c_str();
    item.size = c.size;
    item.into = rooms.back();
    items.push_back(item);
  }
  for (int round = 0; round < 2; ++round) {  // the same ring again
    SCOPED_TRACE(round);
    ASSERT_TRUE(batch->read_all(items));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(fmt::format("{} of {} bytes", cases[i].path, cases[i].size));
      EXPECT_EQ(items[i].found, cases[i].found);
      EXPECT_EQ(items[i].length, cases[i].length);
    }
    EXPECT_EQ(std::string(items[0].into.data(), 4), "four");
    EXPECT_EQ(items[0].info.type, EntryType::file);
    EXPECT_EQ(items[0].info.size, 4u);
    EXPECT_EQ(index_time_ns(items[0].info.mtime_ns), last_write_time_ns(tmp / "four"));
    EXPECT_EQ(open_handles(), before) << "every handle closed";
  }
}

// Items opened by name in a folder handle read like items opened by their whole path, beside items
// of the working folder in the same batch.
TEST(FileBatch, NamesInAFolderHandle) {
  auto batch = FileBatch::create(4);
  if (!batch)
    GTEST_SKIP() << "the kernel gives no submission ring here";
  testing::TempFolder tmp;
  std::filesystem::create_directories(tmp / "d");
  testing::write_text(tmp / "d" / "one", "one");
  testing::write_text(tmp / "two", "two!");
  auto folder = Dir::open(tmp / "d");
  ASSERT_TRUE(folder);
  const std::string whole = (tmp / "two").string();
  std::vector<char> room(64 * 3, '\0');
  struct Case {
    const char* path;
    const Dir* folder;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"one", &*folder, 3},
      {whole.c_str(), nullptr, 4},
      {"two", &*folder, 4},  // not in that folder
  };
  std::vector<FileBatch::Item> items(3);
  for (std::size_t k = 0; k < items.size(); ++k) {
    items[k].path = cases[k].path;
    items[k].folder = cases[k].folder;
    items[k].size = cases[k].size;
    items[k].into = std::span(room).subspan(64 * k, 64);
  }
  ASSERT_TRUE(batch->read_all(items));
  EXPECT_EQ(items[0].found, Found::read) << "by name in the folder";
  EXPECT_EQ(std::string(items[0].into.data(), items[0].length), "one");
  EXPECT_EQ(index_time_ns(items[0].info.mtime_ns), last_write_time_ns(tmp / "d" / "one"));
  EXPECT_EQ(items[1].found, Found::read) << "by its whole path";
  EXPECT_EQ(std::string(items[1].into.data(), items[1].length), "two!");
  EXPECT_EQ(items[2].found, Found::not_opened) << "looked for in the folder only";
}

}  // namespace
}  // namespace quarvel::platform
