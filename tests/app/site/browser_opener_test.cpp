// The browser opener through the real process starter: a fake xdg-open first in PATH records its
// arguments and its pid, and the opener's own wait reaps it; without xdg-open the link is
// "open-failed" and logged.
#include "app/site/browser_opener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/page_code_of.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::site {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempFolder;

const Sites sites{"https://quarvel.example", "https://pellmarsh.example"};

// Generous: a loaded machine starts a shell slowly.
constexpr auto reap_limit = 60s;

struct CleanSiteEnv {
  ScopedEnv a{"QUARVEL_SITE_URL", std::nullopt};
  ScopedEnv b{"OSKIRA_SITE_URL", std::nullopt};
  ScopedEnv c{"PELLMARSH_SITE_URL", std::nullopt};
};

// A folder holding a fake xdg-open that writes its argument count, each argument on a line and
// its pid into record, then exits with code.
struct FakeOpener {
  TempFolder folder;
  std::filesystem::path record = folder / "record.txt";
  explicit FakeOpener(int code = 0) {
    const auto program = folder / "xdg-open";
    testing::write_text(program,
                        "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; "
                        "echo \"pid $$\"; } > \"" +
                            record.string() + ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" +
                            record.string() + "\"\nexit " + std::to_string(code) + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
};

struct Ended {
  pid_t pid = 0;
  platform::ChildExit exit;
};

// An opener that hands the first end it is told over to the future.
OpenerEnded tell(std::shared_ptr<std::promise<Ended>> promise) {
  return [promise](pid_t pid, const platform::ChildExit& exit) { promise->set_value({pid, exit}); };
}

bool running_or_zombie(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

TEST(BrowserOpener, StartsXdgOpenWithTheLinkAsItsOneArgumentAndReapsIt) {
  struct Case {
    const char* link;
    const char* opened;
    int code;
  };
  for (const Case& c :
       {Case{"/news?from=launcher", "https://quarvel.example/news?from=launcher", 0},
        Case{"https://pellmarsh.example/a/b#c=d", "https://pellmarsh.example/a/b#c=d", 3}}) {
    SCOPED_TRACE(c.link);
    CleanSiteEnv clean;
    FakeOpener fake(c.code);
    ScopedEnv path("PATH", fake.folder.path().string() + ":/usr/bin:/bin");
    auto promise = std::make_shared<std::promise<Ended>>();
    auto ended = promise->get_future();
    LogCapture log;
    EXPECT_EQ(testing::page_code_of(open_site_url(c.link, browser_opener(tell(promise)), sites)),
              std::nullopt);
    ASSERT_EQ(ended.wait_for(reap_limit), std::future_status::ready) << "the opener was not reaped";
    const Ended end = ended.get();
    EXPECT_EQ(testing::read_text(fake.record),
              std::string("1\n") + c.opened + "\npid " + std::to_string(end.pid) + "\n")
        << "the link is the one argument, passed by no shell";
    EXPECT_EQ(end.exit.code, static_cast<std::uint32_t>(c.code));
    EXPECT_FALSE(running_or_zombie(end.pid)) << "its own pid was waited for";
    EXPECT_TRUE(log.contains(std::string("launcher: open site ") + c.opened + "\n")) << log.text();
    EXPECT_FALSE(log.contains("open site failed")) << log.text();
  }
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "no process-wide SIGCHLD setting";
}

TEST(BrowserOpener, WithoutXdgOpenTheLinkIsOpenFailedAndLogged) {
  CleanSiteEnv clean;
  TempFolder empty;
  ScopedEnv path("PATH", empty.path().string());
  LogCapture log;
  EXPECT_EQ(testing::page_code_of(open_site_url("/news", browser_opener(), sites)),
            page_codes::open_failed.text);
  EXPECT_TRUE(log.contains("launcher: open site https://quarvel.example/news\n")) << log.text();
  EXPECT_TRUE(
      log.contains("launcher: open site failed: start xdg-open: No such file or directory\n"))
      << log.text();
}

}  // namespace
}  // namespace quarvel::site
