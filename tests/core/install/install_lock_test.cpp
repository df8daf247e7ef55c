// The install folder's lock on real folders: one holder at a time, free again when it ends, and
// never taken through a link.
#include "core/install/install_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/install/layout.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::install {
namespace {

namespace fs = std::filesystem;

TEST(InstallLockTest, OneHolderAtATimeAndFreeWhenItEnds) {
  testing::TempFolder temp;
  const fs::path folder = temp.path() / "game";
  auto first = lock_install_folder(folder);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(fs::is_regular_file(meta_dir(folder) / lock_file_name)) << "made with its folder";

  // The first lock lives in this same process, so the refusal must hold between two callers of one
  // process too, and it comes back as an error instead of waiting for the holder.
  auto second = lock_install_folder(folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::busy);
  EXPECT_EQ(second.error().full_text(),
            "install folder " + folder.string() + " is in use by another launcher");

  InstallLock moved = std::move(*first);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(lock_install_folder(folder)) << "a moved lock is still held";
  // Assigning an empty lock over the holder has to release it. The third call succeeds while first
  // is still in scope, which also shows that the moved-from lock keeps no hold.
  moved = InstallLock();
  EXPECT_FALSE(moved.held());
  auto third = lock_install_folder(folder);
  EXPECT_TRUE(third) << "free once its holder let go";
}

TEST(InstallLockTest, ALinkInPlaceOfTheLockFileIsRefused) {
  testing::TempFolder temp;
  const fs::path folder = temp.path() / "game";
  const fs::path target = temp.path() / "elsewhere";
  // The link leads to an existing, readable file, so an open that followed it would succeed; the
  // error below therefore comes from the link itself, and the unchanged text shows nothing was
  // written through it.
  testing::write_text(target, "kept");
  fs::create_directories(meta_dir(folder));
  fs::create_symlink(target, meta_dir(folder) / lock_file_name);
  auto lock = lock_install_folder(folder);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), ErrorKind::io);
  EXPECT_NE(lock.error().full_text().find(lock_file_name), std::string::npos)
      << lock.error().full_text();
  EXPECT_EQ(testing::read_text(target), "kept");
}

}  // namespace
}  // namespace quarvel::install
