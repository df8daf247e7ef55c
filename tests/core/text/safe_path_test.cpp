// The safe-path test for relative paths from outside: every rule on its edge.
#include "core/text/safe_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::text {
namespace {

// The pairs around the reserved first component fix its extent: .pmh is refused in the spellings
// .pmh, .PMH and .Pmh, yet .pmhx and a .pmh further down the path are accepted. Likewise one or
// two dots as a whole component are refused, while three dots are an ordinary name.
TEST(IsSafeManifestPath, Table) {
  struct Case {
    std::string path;
    bool safe;
  };
  // Some literals are cut before a letter b because a hex escape takes in all hex digits that
  // follow, so "\x85b" would be read as one number.
  const std::vector<Case> cases = {
      {"", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {"C:/game.exe", false},
      {"C:game.exe", false},
      {"https://x/y", false},
      {"a//b", false},
      {"a/", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"../a", false},
      {"a/..", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xC2\x85"
       "b",
       false},               // U+0085, a control character
      {"a\xC2\x9F", false},  // U+009F
      {".pmh", false},
      {".pmh/installed.json", false},
      {".PMH/index.json", false},
      {".Pmh/x", false},
      {"game/.pmh/x", true},
      {".pmhx/a", true},
      {"...", true},
      {".../x", true},
      {".hidden", true},
      {"a b/c d.txt", true},
      {"Bin/Game.EXE", true},
      {"a\xC2\xA0"
       "b",
       true},  // U+00A0 is no control character
      {"ünï/ℂødé.txt", true},
      {"a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_safe_manifest_path(c.path), c.safe);
  }
}

}  // namespace
}  // namespace quarvel::text
