// The site opener: xdg-open found on PATH gets the link as its one argument, unquoted by any
// command interpreter; a missing xdg-open is a failure with the system's text.
#include "shell/browser_opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/temp_folder.hpp"

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;

TEST(BrowserOpener, TheLinkIsXdgOpensOneArgument) {
  quarvel::testing::TempFolder bin;
  const auto out = bin / "args";
  quarvel::testing::write_text(
      bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"" +
                            out.string() + "\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms(0755));
  quarvel::testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const std::string link = "https://quarvel.example/news?from=launcher;$(touch x)#a";
  ASSERT_TRUE(open_in_browser(link));
  for (int i = 0; i < 3000 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(quarvel::testing::read_text(out), "1|" + link + "|");
}

TEST(BrowserOpener, NoXdgOpenIsAFailureWithTheSystemsText) {
  quarvel::testing::TempFolder empty;
  quarvel::testing::ScopedEnv path("PATH", empty.path().string());
  auto opened = open_in_browser("https://quarvel.example/");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().full_text().starts_with("start xdg-open: "))
      << opened.error().full_text();
}

}  // namespace
}  // namespace quarvel::shell
