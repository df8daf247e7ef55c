// The removal of the engine's stale temporary files on real folders: its own names go, every
// look-alike and everything outside ".pmh" stays, links are never followed.
#include "core/install/stale_temporaries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/platform/files.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::install {
namespace {

namespace fs = std::filesystem;

// Checks which leftover temporary files are removed and which names count as temporary, with
// tables that pair each name with its expected outcome. The removal test puts all its files in
// place before a single call, then looks at both the returned count and each path, so a wrong
// count can be traced to its row. This string of 64 letters serves as the chunk name in the
// staging rows.
const std::string hash(64, 'a');

TEST(RemoveStaleTemporaries, RemovesOnlyTheEnginesOwnTemporaryNames) {
  testing::TempFolder install;
  const fs::path meta = install / ".pmh";
  const fs::path chunks = meta / "staging" / "chunks";
  fs::create_directories(chunks);
  fs::create_directories(install / "data");
  struct Case {
    fs::path file;
    bool removed;
  };
  // The kept rows sit close to the removed ones: no leading dot, one number instead of two, a
  // letter for a digit, upper case in the hash, or a fitting name in the wrong folder. Loosening
  // one part of the match therefore fails a row of its own.
  const Case cases[] = {
      {meta / ".index.json.tmp.4242.0", true},
      {meta / ".index.json.tmp.1.17", true},
      {meta / ".installed.json.tmp.99.3", true},
      {chunks / ("." + hash + ".tmp.7.12"), true},
      // Look-alikes and other files: kept.
      {meta / "index.json", false},
      {meta / "installed.json", false},
      {meta / "index.log", false},
      {meta / "lock", false},
      {meta / "index.json.tmp", false},
      {meta / "index.json.tmp.1.2", false},
      {meta / ".index.json.tmp.1", false},
      {meta / ".index.json.tmp.1.2.bak", false},
      {meta / ".index.json.tmp.1.x", false},
      {meta / ".index.json.tmp..2", false},
      {meta / ".notes.txt.tmp.1.2", false},
      {meta / ".settings.json.tmp.1.2", false},
      {chunks / hash, false},
      {chunks / (hash + ".part"), false},
      {chunks / ("." + std::string(64, 'A') + ".tmp.1.2"), false},
      {chunks / ".index.json.tmp.1.2", false},
      {meta / "staging" / ("." + hash + ".tmp.1.2"), false},
      {install / ".index.json.tmp.1.2", false},
      {install / "data" / ".installed.json.tmp.3.4", false},
  };
  for (const Case& c : cases)
    testing::write_text(c.file, "x");
  // A link and a folder of the template's shape stay, and so does what the link points at.
  const fs::path outside = install / "data" / "kept.bin";
  testing::write_text(outside, "precious");
  // Both names fit the template, so only the kind of entry can spare them.
  fs::create_symlink(outside, meta / ".index.json.tmp.5.5");
  fs::create_directory(meta / ".installed.json.tmp.6.6");

  // Four rows are marked true; counting the link and the folder as well would give 6.
  EXPECT_EQ(remove_stale_temporaries(install.path()), 4u) << "the count removed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    // symlink_status looks at the entry itself, not at what a link points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.file)), !c.removed);
  }
  EXPECT_TRUE(fs::is_symlink(meta / ".index.json.tmp.5.5")) << "a link is not removed";
  EXPECT_EQ(testing::read_text(outside), "precious") << "nor what it points at";
  EXPECT_TRUE(fs::is_directory(meta / ".installed.json.tmp.6.6")) << "a folder stays";
  EXPECT_EQ(remove_stale_temporaries(install.path()), 0u) << "nothing left the second time";
}

TEST(RemoveStaleTemporaries, AFolderWithoutMetadataOrStagingIsNoError) {
  testing::TempFolder install;
  EXPECT_EQ(remove_stale_temporaries(install.path()), 0u) << "no .pmh";
  // The staging folder is still absent here, so the call must remove the file in ".pmh" and accept
  // having no chunks to look through.
  fs::create_directory(install / ".pmh");
  testing::write_text(install / ".pmh" / ".index.json.tmp.1.1", "x");
  EXPECT_EQ(remove_stale_temporaries(install.path()), 1u) << "no staging folder";
  // A link in place of ".pmh" is not walked into.
  testing::TempFolder other;
  fs::create_directory(other / "real");
  // The name is one the previous call would have removed, so a result of 0 can only come from the
  // link.
  testing::write_text(other / "real" / ".index.json.tmp.1.1", "x");
  fs::create_directory_symlink(other / "real", other / ".pmh");
  EXPECT_EQ(remove_stale_temporaries(other.path()), 0u);
  EXPECT_TRUE(fs::exists(other / "real" / ".index.json.tmp.1.1"));
}

// The atomic write's temporary names: ".{target}.tmp.{pid}.{n}", exactly.
TEST(IsAtomicWriteTempName, MatchesTheTemplateOnly) {
  struct Case {
    const char* name;
    const char* target;
    bool match;
  };
  // The numbers must be plain digits: a sign, a trailing space or an empty second number is
  // refused, though a lenient number parser could accept the first two. The long value is 2^64 -
  // 1, the largest of 64 bits. The third row has a well-formed name but another target, so the
  // target must match too.
  const Case cases[] = {
      {".index.json.tmp.1.0", "index.json", true},
      {".index.json.tmp.18446744073709551615.99", "index.json", true},
      {".index.json.tmp.1.0", "installed.json", false},
      {"index.json.tmp.1.0", "index.json", false},
      {".index.json.tmp.1.", "index.json", false},
      {".index.json.tmp.1.0 ", "index.json", false},
      {".index.json.tmp.+1.0", "index.json", false},
      {".index.json.TMP.1.0", "index.json", false},
      {".index.jsontmp.1.0", "index.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::is_atomic_write_temp_name(c.name, c.target), c.match);
  }
}

}  // namespace
}  // namespace quarvel::install
