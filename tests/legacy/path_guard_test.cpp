// The path guard on a test home: POSIX components, same-or-ancestor and one table of candidates
// with the sentence each gets (or none), written and canonical forms, folding on and off.
#include "legacy/path_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::TestHome;

using Parts = std::vector<std::string>;

// Each row gives a path and the parts it must split into. The root is a part of its own, so "/srv"
// has two, and a trailing or doubled "/" adds no empty part. ".." is kept, because the guard has
// to see it to refuse it. A backslash is an ordinary character in a POSIX name, so "a\b" stays one
// part.
TEST(PathComponents, SlashOnlyRootFirstEmptyAndDotDropped) {
  struct Case {
    const char* path;
    Parts parts;
  };
  for (const Case& c : {
           Case{"/srv", {"/", "srv"}},
           Case{"/", {"/"}},
           Case{"", {}},
           Case{"/home/ann/.local/share/QUARVEL/",
                {"/", "home", "ann", ".local", "share", "QUARVEL"}},
           Case{"a//b/./c/", {"a", "b", "c"}},
           Case{"/a/../b", {"/", "a", "..", "b"}},
           Case{"//x", {"/", "x"}},
           Case{"a\\b", {"a\\b"}},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_components(c.path), c.parts);
  }
}

// The relation is between whole parts, not text prefixes: "/a/./b" becomes "/", "a", "b", which
// begins "/", "a", "b", "c", while "/ab" is no ancestor of "/a/b". An empty path is the ancestor
// of nothing, and "a" differs from "/a" because it lacks the root part.
TEST(PathComponents, SameOrAncestorByKeysWithAndWithoutFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool fold;
    bool expected;
  };
  for (const Case& c : {
           Case{"/a", "/a/b", false, true},
           Case{"/a/b", "/a", false, false},
           Case{"/a/", "/a", false, true},
           Case{"/a/./b", "/a/b/c", false, true},
           Case{"", "/a", false, false},
           Case{"/A", "/a/b", false, false},
           Case{"/A", "/a/b", true, true},
           Case{"/ab", "/a/b", false, false},
           Case{"a", "/a", false, false},
       }) {
    // The suffix tells the two "/A" rows apart, which differ only in folding.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + (c.fold ? " folded" : ""));
    EXPECT_EQ(is_same_or_ancestor(c.a, c.b, c.fold), c.expected);
  }
  EXPECT_EQ(component_key("QuArVel", true), "quarvel");
  EXPECT_EQ(component_key("QuArVel", false), "QuArVel");
  // A lone FF byte never occurs in UTF-8. Its key is the three-byte replacement character U+FFFD,
  // even with folding off.
  EXPECT_EQ(component_key("\xff", false), "\xef\xbf\xbd") << "invalid UTF-8 replaced";
}

// A well-formed path is its own key. Otherwise the key starts with "%", each ill-formed byte
// becomes "%XX" and a real per cent sign "%25", while well-formed multi-byte characters stay.
// "%2F" is escaped too, since a leading "%" marks an escaped key: the marker, then "%25", then
// "2F" give "%%252F".
TEST(RootKeys, PlainWhenWellFormedEscapedOtherwiseAndEachTurnsBackIntoItsPath) {
  struct Case {
    const char* name;
    std::string path;
    std::string key;
  };
  // Paths that do not exist: each is its own root path.
  const std::vector<Case> cases = {
      {"well-formed", "/srv/old", "/srv/old"},
      {"well-formed with a per cent sign", "/srv/100%", "/srv/100%"},
      {"well-formed multi-byte", "/srv/\xc3\xa9t\xc3\xa9", "/srv/\xc3\xa9t\xc3\xa9"},
      {"a byte FF", "/srv/old\xff", "%/srv/old%FF"},
      {"a byte FE", "/srv/old\xfe", "%/srv/old%FE"},
      {"a truncated sequence", "/srv/\xc3", "%/srv/%C3"},
      {"ill-formed beside a per cent sign and a multi-byte one", "/a%/\xc3\xa9\xff",
       "%/a%25/\xc3\xa9%FF"},
      {"a plain text beginning with a per cent sign", "%2F", "%%252F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(legacy_root_key(c.path), c.key);
    // The native strings are compared, so the round trip has to hold byte for byte.
    EXPECT_EQ(legacy_root_of_key(c.key).native(), c.path) << "the key names its root again";
  }
  // Replacing bad bytes, as component_key does, would give these two folders one key; the escapes
  // keep them apart.
  EXPECT_NE(legacy_root_key("/srv/old\xff"), legacy_root_key("/srv/old\xfe"));
  // The last escape has a single hex digit, so the text is taken as a plain path instead of being
  // partly decoded.
  EXPECT_EQ(legacy_root_of_key("%/srv/old%F").native(), "%/srv/old%F") << "undecodable: as it is";

  // An existing root is keyed by its canonical path, however it is written.
  TempFolder t;
  const fs::path odd = t / "old\xff";
  fs::create_directories(odd);
  // The link leads back to the folder that holds it, so "link/old\xff/." is a second spelling of
  // the same folder.
  fs::create_directory_symlink(t.path(), t / "link");
  const std::string key = legacy_root_key(odd);
  EXPECT_EQ(legacy_root_key(t / "link" / "old\xff" / "."), key);
  // The comparison is with the canonical path, as the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(legacy_root_of_key(key), fs::canonical(odd));
}

// What sentence() returns when the guard accepts, so accepted and refused candidates share one
// table column and one comparison.
constexpr const char* kOk = "";

// The test home's environment, with the current install in a folder of its own (Play/Q), so that
// its guard shows apart from the product-name check.
struct GuardHome {
  TestHome home;
  LegacyEnv env;
  GuardHome() {
    env = build_legacy_env(home.config() / "quarvel-launcher", home.home() / "Play" / "Q");
    // The protected folders are really created because the guard also compares canonical forms,
    // which a missing folder does not have.
    fs::create_directories(env.data_dir);
    fs::create_directories(env.install_dir);
    fs::create_directories(home.home() / "Games");
  }
  // Gives the guard's answer as text. Every refusal passing through here is also checked to be of
  // kind invalid and to carry no causes, so the tables need not repeat that.
  std::string sentence(const fs::path& candidate) const {
    auto s = legacy_path_guard(env, candidate);
    if (s)
      return kOk;
    EXPECT_TRUE(s.error().causes().empty()) << "a sentence alone";
    EXPECT_EQ(s.error().kind(), ErrorKind::invalid);
    return s.error().message();
  }
};

// Product names and folder names such as "GAMES" match in any case even with folding off, whereas
// the environment's own paths follow the flag: "play/q" is not the install "Play/Q". "/varnish/x"
// passes because "varnish" is compared as a whole part with "var".
TEST(PathGuard, OneTableOfCandidates) {
  GuardHome g;
  const fs::path h = g.home.home();
  const std::string install = g.env.install_dir.string();
  struct Case {
    std::string candidate;
    const char* sentence;
  };
  // Several rows fix which check answers first. "/.." is also too short, yet gets the traversal
  // sentence; "/etc" is a system folder, yet is refused for its two parts, the root counting as
  // one. Reordering the checks in the guard changes these sentences.
  const std::vector<Case> cases = {
      {"rel/x", "candidate path is not absolute"},
      {"/a/../b", "candidate path contains parent traversal"},
      {"/..", "candidate path contains parent traversal"},
      {"/", "candidate path has fewer than 3 components"},
      {"/srv", "candidate path has fewer than 3 components"},
      {"/srv/Quarvel/x", "candidate touches protected QUARVEL/OSKIRA path"},
      {"/srv/OSKIRA/x", "candidate touches protected QUARVEL/OSKIRA path"},
      {"/srv/quarvel2/x", kOk},
      {"/srv/GAMES", "candidate is a protected directory"},
      {"/srv/Program Files (x86)", "candidate is a protected directory"},
      {"/usr/lib/x", "candidate is a protected directory"},
      {"/bin/x", "candidate is a protected directory"},
      {"/var/lib/pellmarsh", "candidate is a protected directory"},
      {"/etc", "candidate path has fewer than 3 components"},
      {"/varnish/x", kOk},
      {h.string(), "candidate is equal to or ancestor of a protected path"},
      {h.parent_path().string(), "candidate is equal to or ancestor of a protected path"},
      {(h / "Games").string(), "candidate is a protected directory"},
      {(h / "Games" / "PELLMARSH").string(), kOk},
      {(h / "Games" / "PELLMARSH" / "x").string(), kOk},
      {(h / ".local" / "share" / "QUARVEL").string(),
       "candidate touches protected QUARVEL/OSKIRA path"},
      {(h / ".local" / "share").string(), "candidate is equal to or ancestor of a protected path"},
      {(h / ".local" / "share" / "PELLMARSH").string(), kOk},
      {g.env.data_dir.string(), "candidate is equal to or ancestor of a protected path"},
      {(g.env.data_dir / "x").string(), "candidate overlaps protected QUARVEL/OSKIRA subtree"},
      {install + "/", "candidate overlaps protected QUARVEL/OSKIRA subtree"},
      {install + "/./sub", "candidate overlaps protected QUARVEL/OSKIRA subtree"},
      {(h / "Play").string(), "candidate overlaps protected QUARVEL/OSKIRA subtree"},
      {(h / "play" / "q").string(), kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(g.sentence(c.candidate), c.sentence);
  }
}

TEST(PathGuard, FoldingFollowsTheWindowsFlag) {
  GuardHome g;
  std::string upper = g.home.home().string();
  // Only ASCII letters change, so the bytes of a multi-byte character stay intact.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  // The temporary folder's own part ("/TMP") must not pass for a system folder: lower-case the
  // first component again.
  const auto second_slash = upper.find('/', 1);
  // "/TMP/X" becomes "/tmp/X" again. The search starts at 1 to pass over the leading slash, and
  // relies on the home lying deeper than the top level.
  for (std::size_t i = 0; i < second_slash; ++i)
    upper[i] = g.home.home().string()[i];
  EXPECT_EQ(g.sentence(upper), kOk) << "fold off: another folder";
  // Nothing but the flag changes between the two calls, so it alone accounts for the different
  // answers.
  g.env.windows = true;
  EXPECT_EQ(g.sentence(upper), "candidate is equal to or ancestor of a protected path")
      << "fold on: the home";
}

TEST(PathGuard, ACanonicalCandidateMeetsTheCanonicalProtectedFolder) {
  TempFolder tmp;
  fs::create_directories(tmp / "real-home");
  fs::create_directory_symlink(tmp / "real-home", tmp / "home-link");
  LegacyEnv env;
  // The config and data folders lie beside the real home, neither above nor below it, so only the
  // profile can cause the refusal.
  env.config_base = tmp / "cfg";
  env.data_dir = tmp / "cfg" / "data";
  env.profile = tmp / "home-link";
  const auto canonical = fs::canonical(tmp / "real-home");
  const auto refused = legacy_path_guard(env, canonical);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "candidate is equal to or ancestor of a canonical protected path");
  // The same candidate now passes, which shows that the refusal above came from resolving the
  // profile's link.
  env.profile = tmp / "missing-home";
  EXPECT_TRUE(legacy_path_guard(env, canonical)) << "a missing protected folder: written form only";
  EXPECT_EQ(legacy_path_guard(env, tmp / "missing-home").error().message(),
            "candidate is equal to or ancestor of a protected path");
}

TEST(PathGuard, AHomeUnderASystemFolderIsStillTheHome) {
  LegacyEnv env;
  env.config_base = "/var/home/ann/.config";
  env.data_dir = "/var/home/ann/.config/quarvel-launcher";
  env.profile = "/var/home/ann";
  // Under "/var" a path would normally be refused as a system folder. Being below the profile
  // lifts that, but not the protection of the home itself, and another user's folder beside it
  // stays refused.
  EXPECT_TRUE(legacy_path_guard(env, "/var/home/ann/Games/PELLMARSH"));
  EXPECT_EQ(legacy_path_guard(env, "/var/home/ann").error().message(),
            "candidate is equal to or ancestor of a protected path");
  EXPECT_EQ(legacy_path_guard(env, "/var/home/bob/x").error().message(),
            "candidate is a protected directory");
}

TEST(PathGuard, ARelativeProtectedFolderGuardsWhatItNames) {
  TempFolder tmp;
  // The current folder belongs to the whole process, so it is kept here and put back below before
  // any ASSERT can leave the test.
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  LegacyEnv env;  // no home: the config base is "."
  env.config_base = ".";
  env.data_dir = "data";
  // Both answers are taken while the temporary folder is current, since "." and "data" get their
  // meaning from it. The candidates are built from current_path() too, so both sides start from
  // the same spelling.
  const auto cwd = legacy_path_guard(env, fs::current_path());
  const auto data = legacy_path_guard(env, fs::current_path() / "data" / "x");
  fs::current_path(old);
  ASSERT_FALSE(cwd);
  EXPECT_EQ(cwd.error().message(), "candidate is equal to or ancestor of a protected path");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "candidate overlaps protected QUARVEL/OSKIRA subtree");
}

}  // namespace
}  // namespace quarvel::legacy
