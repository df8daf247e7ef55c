// The route setting and the per-channel install folder.
#include "app/state/route.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"
#include "tests/support/test_launcher.hpp"

namespace quarvel::state {
namespace {

using quarvel::testing::TempFolder;
using testing::make_test_launcher;

// Checks how the current settings pick a server route and an install folder. Each test makes a
// launcher on a temporary folder, changes its guarded settings in place and calls the function
// again, so the answers have to follow the settings as they are at that moment. The last test
// needs no launcher: it walks real paths up to the nearest one that exists.
TEST(Route, OnlyExactlyRelayIsTheRelayRoute) {
  TempFolder folder;
  auto launcher = make_test_launcher(folder.path());
  // Case and trailing spaces count, and a value that isn't exactly "relay", the empty one
  // included, falls back to the normal API address.
  const std::pair<const char*, bool> cases[] = {
      {"relay", true}, {"Relay", false}, {"relay ", false}, {"direct", false}, {"", false}};
  for (const auto& [route, relay] : cases) {
    SCOPED_TRACE(route);
    launcher->settings.with([&](Settings& s) { s.route = route; });
    EXPECT_EQ(is_relay_route(*launcher), relay);
    EXPECT_EQ(api_base_for_route(*launcher).first,
              relay ? launcher->endpoints.relay_api : launcher->endpoints.api);
  }
}

TEST(Route, InstallContextJoinsOnlyKnownChannels) {
  TempFolder folder;
  auto launcher = make_test_launcher(folder.path());
  launcher->settings.with([](Settings& s) { s.install_dir = "/games/QUARVEL"; });
  struct Case {
    const char* channel;
    const char* folder;
  };
  // The channel becomes a folder name, so a value that isn't known is replaced by "playtest"
  // instead of being joined. "../x" and "/x" would otherwise lead out of the install folder.
  const Case cases[] = {{"stable", "/games/QUARVEL/stable"},
                        {"playtest", "/games/QUARVEL/playtest"},
                        {"../x", "/games/QUARVEL/playtest"},
                        {"/x", "/games/QUARVEL/playtest"},
                        {"Stable", "/games/QUARVEL/playtest"}};
  auto control = std::make_shared<install::TaskControl>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    auto context = install_context(*launcher, c.channel, control);
    EXPECT_EQ(context->install_dir, c.folder);
    EXPECT_EQ(context->sources, launcher->endpoints.cdn);
    // The record holds the caller's own control object, not a copy, so both sides act on the same
    // task.
    EXPECT_EQ(context->control, control);
  }
  // This compares the pointers, not the contents. Both records are alive during the comparison, so
  // equal addresses would mean a shared record.
  EXPECT_NE(install_context(*launcher, "stable", control),
            install_context(*launcher, "stable", control))
      << "every call builds a new record";
}

TEST(ExistingAncestor, NearestExistingFolder) {
  TempFolder folder;
  std::filesystem::create_directories(folder / "games");
  quarvel::testing::write_text(folder / "file", "x");
  // Two missing levels, "Deep" and then "New", are dropped before an existing folder is reached.
  EXPECT_EQ(existing_ancestor(folder / "games" / "New" / "Deep"), folder / "games");
  EXPECT_EQ(existing_ancestor(folder / "games"), folder / "games");
  EXPECT_EQ(existing_ancestor(folder / "file"), folder / "file") << "a file counts";
  // A relative path with no existing part runs out of parents and ends at the current folder.
  EXPECT_EQ(existing_ancestor("no-such-part/deeper"), ".");
}

}  // namespace
}  // namespace quarvel::state
