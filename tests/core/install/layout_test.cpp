// The install folder's paths: the manifest path join, the staging names, link-refusing folders and
// the installed manifest.
#include "core/install/layout.hpp"

#include <gtest/gtest.h>

#include "tests/core/install/install_fixtures.hpp"

namespace quarvel::install {
namespace {

// The expected paths are built with one slash operator per piece, so the comparison doesn't depend
// on the platform's separator. The last path shows that a space or a leading dot in a name is no
// reason to refuse it.
TEST(InstallPath, JoinsPiecesOneByOne) {
  const std::filesystem::path dir = "/games/QUARVEL/stable";
  EXPECT_EQ(*install_path(dir, "a"), dir / "a");
  EXPECT_EQ(*install_path(dir, "bin/x64/game.bin"), dir / "bin" / "x64" / "game.bin");
  EXPECT_EQ(*install_path(dir, "a b/.hidden"), dir / "a b" / ".hidden");
}

TEST(InstallPath, RefusesAnythingButASafeRelativePath) {
  const std::filesystem::path dir = "/games/QUARVEL/stable";
  // An absolute right-hand side replaces the left one in a std::filesystem join, so dir /
  // "/etc/passwd" would be /etc/passwd. The path a/../../b goes down one folder and up two, ending
  // beside dir. In the last two rows, "\x01" stands apart from "b" because b would be read as a
  // further hex digit, and the NUL row passes length 3 because the text would otherwise end after
  // a.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"absolute", "/etc/passwd"},
      {"absolute piece after a slash", "a//etc/passwd"},
      {"trailing slash", "a/"},
      {"dot piece", "a/./b"},
      {"parent piece", "../outside"},
      {"parent piece inside", "a/../../b"},
      {"backslash", "a\\b"},
      {"drive colon", "C:evil"},
      {"metadata folder", ".pmh/index.json"},
      {"metadata folder in another case", ".PMH/x"},
      {"control character", std::string("a\x01") + "b"},
      {"NUL", std::string("a\0b", 3)},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    const auto joined = install_path(dir, path);
    ASSERT_FALSE(joined) << "refused";
    EXPECT_EQ(joined.error().kind(), ErrorKind::invalid);
    EXPECT_TRUE(joined.error().message().starts_with("unsafe path in manifest: "));
  }
}

TEST(StagingPaths, NamedByValidHashesOnly) {
  const std::filesystem::path dir = "/i";
  const std::string hash(64, 'a');
  EXPECT_EQ(meta_dir(dir), "/i/.pmh");
  EXPECT_EQ(installed_manifest_path(dir), "/i/.pmh/installed.json");
  // from_text hands back a digest for malformed text too, as the cases below use, so the check is
  // made when the path is built.
  EXPECT_EQ(*chunk_stage_path(dir, records::HexDigest::from_text(hash)),
            "/i/.pmh/staging/chunks/" + hash);
  // Lengths 63 and 65 lie one to each side of the valid 64. The others have the right length but a
  // wrong character: upper case, g just past the last hex digit, and a slash that would add a path
  // piece.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g", std::string(63, 'a') + "/"}) {
    SCOPED_TRACE(bad);
    const auto refused = chunk_stage_path(dir, records::HexDigest::from_text(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "invalid chunk hash");
  }
  records::FileEntry entry;
  entry.sha256 = records::HexDigest::from_text(hash);
  EXPECT_EQ(*staged_file_path(dir, entry), "/i/.pmh/staging/files/" + hash + ".part");
  // Only sha256 is ever set on this entry, so the staging name comes from the digest and not from
  // the entry's path.
  entry.sha256 = records::HexDigest::from_text("../../x");
  EXPECT_FALSE(staged_file_path(dir, entry)) << "no staging name for a bad digest";
}

TEST(CreateRealFolders, CreatesMissingPiecesAndRefusesLinks) {
  testing::TempFolder tmp;
  const auto dir = tmp / "a" / "install";
  // Neither dir nor its parent exists yet, so the call has to make the base folder as well as the
  // three pieces below it.
  ASSERT_TRUE(create_real_folders(dir, ".pmh/staging/chunks")) << "all missing";
  EXPECT_TRUE(platform::is_real_folder(staged_chunks_dir(dir)));
  ASSERT_TRUE(create_real_folders(dir, ".pmh/staging/chunks")) << "all there";

  const auto elsewhere = tmp / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The real folder must go first, because a symlink can't be created under a name that is taken.
  std::filesystem::remove_all(meta_dir(dir));
  std::filesystem::create_directory_symlink(elsewhere, meta_dir(dir));
  const auto refused = create_real_folders(dir, ".pmh/staging");
  ASSERT_FALSE(refused) << "a planted link";
  // The message names .pmh, the piece that is the link, and not the deeper folder that was asked
  // for.
  EXPECT_EQ(refused.error().message(),
            "refuse to use " + meta_dir(dir).string() + ": not a folder of this install");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "staging")) << "nothing made through it";

  // Removing a symlink takes away the link and leaves its target alone.
  std::filesystem::remove(meta_dir(dir));
  testing::write_text(meta_dir(dir), "a file");
  EXPECT_FALSE(create_meta_dir(dir)) << "a file in the way";
  // Neither of these two paths passes through .pmh, so the plain file still lying there isn't what
  // makes them fail.
  EXPECT_FALSE(create_real_folders(dir, "/abs")) << "not relative";
  EXPECT_FALSE(create_real_folders(dir, "a/../b")) << "leaves the folder";
}

// The refusal of links covers the pieces below the install folder, not the folder the caller
// passes in. The final check goes through the real path, which shows that .pmh was made in the
// link's target.
TEST(CreateRealFolders, TheInstallFolderItselfMayBeALink) {
  testing::TempFolder tmp;
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "chosen");
  ASSERT_TRUE(create_meta_dir(tmp / "chosen")) << "the player's own choice of folder";
  EXPECT_TRUE(platform::is_real_folder(tmp / "real" / ".pmh"));
}

TEST(ReadInstalledManifest, NoneUnlessAccepted) {
  testing::TempFolder tmp;
  const auto dir = tmp.path();
  EXPECT_FALSE(read_installed_manifest(dir)) << "missing";
  const auto m = test::manifest("1.0", {test::file_entry("a", "abc")});
  ASSERT_TRUE(records::write_manifest(m, installed_manifest_path(dir)));
  const auto read = read_installed_manifest(dir);
  ASSERT_TRUE(read) << "written by the engine";
  EXPECT_EQ(*read, m);
  // Only the path differs from the manifest that was just accepted, so the path alone can cause
  // the refusal. The text goes straight to disk, which leaves the judgement to the reader.
  auto unsafe = m;
  unsafe.files[0].path = "../a";
  testing::write_text(installed_manifest_path(dir), records::write_manifest_text(unsafe));
  EXPECT_FALSE(read_installed_manifest(dir)) << "refused by the acceptance rules";
  testing::write_text(installed_manifest_path(dir), "{");
  EXPECT_FALSE(read_installed_manifest(dir)) << "not JSON";
}

}  // namespace
}  // namespace quarvel::install
