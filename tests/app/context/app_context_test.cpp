// The built-in application context's values.
#include "app/context/app_context.hpp"

#include <gtest/gtest.h>

#include "core/update/builtin_settings.hpp"

namespace quarvel::context {
namespace {

// Pins the built-in values as literals, so a change to the window, the package identity or the
// updater has to be made here as well.
TEST(AppContextTest, IdentityWindowAndUpdater) {
  auto ctx = app_context(embedded_page_files());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().full_text();
  const WindowConfig& w = ctx->windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "QUARVEL");
  EXPECT_EQ(w.width, 1280u);
  EXPECT_EQ(w.height, 760u);
  EXPECT_FALSE(w.create);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_EQ(w.background, (Rgba{13, 17, 32, 255}));
  EXPECT_EQ(ctx->package.name, "QUARVEL Launcher");
  EXPECT_EQ(ctx->package.version, (SemanticVersion{1, 3, 2}));
  EXPECT_EQ(ctx->package.description, "QUARVEL launcher");
  EXPECT_EQ(ctx->package.package_name, "pellmarsh-launcher");
  EXPECT_EQ(ctx->policy, security_policy);
  // Stops the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(ctx->updater.endpoints.size(), 2u);
  // The double braces are literal text: the context keeps the placeholders for target and
  // architecture unfilled.
  EXPECT_EQ(ctx->updater.endpoints[0],
            "https://127.0.0.3:8093/quarvel/launcher/latest-{{target}}-{{arch}}.json");
  EXPECT_EQ(ctx->updater.endpoints[1],
            "https://127.0.0.2:8093/quarvel/launcher/latest-{{target}}-{{arch}}.json");
  // The key is the build's one key setting, the same the self-update checks packages against.
  EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx->updater.pubkey, update::builtin_updater_settings().pubkey);
  // Compares addresses, so the context must refer to the very page files it was given and not to a
  // copy.
  EXPECT_EQ(ctx->page_files, &embedded_page_files());
  EXPECT_NE(ctx->bridge_script.find("quarvelShell"), std::string_view::npos);
  EXPECT_TRUE(ctx->permissions.allows("window", "close", "main", app_origin));
}

TEST(AppContextTest, SemanticVersionParse) {
  EXPECT_EQ(parse_semantic_version("1.3.2").value(), (SemanticVersion{1, 3, 2}));
  EXPECT_EQ(parse_semantic_version("10.0.99").value(), (SemanticVersion{10, 0, 99}));
  // Only three plain numbers joined by dots are accepted. Missing or extra parts, a leading zero
  // as in "01", suffixes and spaces are refused, while a lone 0 is fine, as "10.0.99" shows.
  for (std::string_view bad :
       {"", "1", "1.3", "1.3.2.0", "01.3.2", "1.3.2-rc1", "1..2", "a.b.c", "1.3.2+b", " 1.3.2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semantic_version(bad).has_value());
  }
}

}  // namespace
}  // namespace quarvel::context
