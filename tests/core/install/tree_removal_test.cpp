// The staging area's removal by descriptor on real folders: nested trees, links left unfollowed,
// the depth bound.
#include "core/install/tree_removal.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_folder.hpp"

namespace quarvel::install {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesANestedTreeAndNeverFollowsALink) {
  testing::TempFolder temp;
  const fs::path outside = temp.path() / "outside";
  const fs::path tree = temp.path() / "meta" / "staging";
  fs::create_directories(outside / "kept");
  testing::write_text(outside / "kept" / "game.bin", "precious");
  fs::create_directories(tree / "chunks");
  fs::create_directories(tree / "files" / "a" / "b");
  testing::write_text(tree / "chunks" / "c1", "x");
  testing::write_text(tree / "files" / "a" / "b" / "f.tmp", "y");
  // A removal that entered this link as if it were a folder would delete kept/game.bin, which lies
  // outside the opened parent; the read of that file after the removal would then fail.
  fs::create_directory_symlink(outside, tree / "files" / "to_outside");
  fs::create_symlink(outside / "kept" / "game.bin", tree / "chunks" / "to_file");

  // The tree is named relative to this open parent folder, so the parent must exist even when the
  // tree itself does not.
  auto meta = platform::Dir::open(temp.path() / "meta");
  ASSERT_TRUE(meta) << meta.error().full_text();
  ASSERT_TRUE(remove_tree(*meta, "staging"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << "the whole tree is gone";
  EXPECT_EQ(testing::read_text(outside / "kept" / "game.bin"), "precious")
      << "the links were removed themselves, never what they point at";
  EXPECT_TRUE(remove_tree(*meta, "staging")) << "a missing tree is no error";
}

TEST(RemoveTree, ATreeDeeperThanTheBoundIsLeft) {
  testing::TempFolder temp;
  const fs::path tree = temp.path() / "staging";
  fs::path deep = tree;
  // Four rounds give staging/d/d/d/d, so the deepest folder is four below the top, which is not
  // counted: a bound of 3 must fail and 4 must do.
  for (int i = 0; i < 4; ++i)
    deep /= "d";
  fs::create_directories(deep);
  testing::write_text(deep / "f", "z");
  auto parent = platform::Dir::open(temp.path());
  ASSERT_TRUE(parent);
  {
    SCOPED_TRACE("three folders below the top allowed: the fourth is refused");
    const Status s = remove_tree(*parent, "staging", 3);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::invalid) << s.error().full_text();
    EXPECT_NE(s.error().full_text().find("folder tree too deep"), std::string::npos);
    EXPECT_TRUE(fs::exists(deep / "f")) << "the deeper folder was not entered";
  }
  {
    SCOPED_TRACE("four allowed: everything goes");
    // This needs the tree the refused call left behind. As a missing tree also counts as success,
    // the check above that the deep file still exists is what gives this result its meaning.
    ASSERT_TRUE(remove_tree(*parent, "staging", 4));
    EXPECT_FALSE(fs::exists(tree));
  }
}

TEST(RemoveTree, AFileOrALinkInPlaceOfTheTreeIsRemovedItself) {
  testing::TempFolder temp;
  fs::create_directories(temp.path() / "target");
  testing::write_text(temp.path() / "target" / "f", "kept");
  fs::create_directory_symlink(temp.path() / "target", temp.path() / "staging");
  auto parent = platform::Dir::open(temp.path());
  ASSERT_TRUE(parent);
  ASSERT_TRUE(remove_tree(*parent, "staging"));
  // symlink_status looks at the link itself. A plain exists follows it, and would report a link
  // left dangling by the loss of its target as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path() / "staging")));
  EXPECT_EQ(testing::read_text(temp.path() / "target" / "f"), "kept");
}

}  // namespace
}  // namespace quarvel::install
