// The GTK shell in a real WebKitGTK window on a private X server, driven by its test page: the
// bridge, replies and rejections, events as data, the policy, the app scheme's path rules, the
// refused navigation, new windows and shell operations, the zoomed fit and the orderly close.
#include "shell/gtk_shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/program/startup_tasks.hpp"
#include "app/startup/close_launcher.hpp"
#include "app/state/launcher.hpp"
#include "app/window/fit.hpp"
#include "core/async/runtime.hpp"
#include "shell/compat.hpp"
#include "tests/shell/counting_listener.hpp"
#include "tests/shell/x_display.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using quarvel::testing::CountingListener;

// Opens real windows on a private X server. In the tests that run the loop, the page asks for its
// config through the bridge, plays the case named there and sends commands back; the test's
// dispatcher answers them and, where the page reports what it saw, keeps that as JSON in report_.
// The GTK loop runs until the window closes, a handler quits it, an exit request arrives or the
// time limit strikes, and the expectations follow after it. The X server is shared by the suite,
// while context and shell are made anew for each test.
class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::XServer(1920, 1080);
    // Has to come before GTK is initialized, which is when the display named here gets opened.
    setenv("DISPLAY", server_->display().c_str(), 1);
    // Unlike gtk_init, this returns false when no display opens instead of ending the process, so
    // the suite can report it.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  // The X server stays until the process ends, whichever way: GTK keeps its connection open to
  // the end, and the kernel then ends the server (it is bound to this, the main, thread).

  void SetUp() override {
    auto ctx = context::app_context(context::embedded_page_files());
    ASSERT_TRUE(ctx.has_value());
    context_ = std::make_unique<context::AppContext>(std::move(*ctx));
    shell_ = GtkShell::make(*context_, {});
  }

  void TearDown() override {
    // Destroying a std::thread that was not joined would terminate the program.
    for (auto& t : threads_) {
      t.join();
    }
  }

  // The test page's commands; config says which case runs.
  void use_dispatcher(json config) {
    // The sink and config are captured by value because the dispatcher outlives this call; report_
    // and threads_ are reached through this, so the fixture has to be alive while commands arrive.
    auto sink = app::event_sink(shell_);
    shell_->set_dispatcher([this, config, sink](std::string_view name, startup::PageArgs args,
                                                startup::CommandDone done) {
      if (name == "config") {
        done(config.dump());
      } else if (name == "echo") {
        done(std::string(args.text()));
      } else if (name == "bad_args") {
        // Answered from another thread, as an asynchronous command is.
        threads_.emplace_back(
            [done = std::move(done)]() mutable { done(std::unexpected("missing field `id`")); });
      } else if (name == "emit") {
        // Emitted before the reply on purpose: the page reports which of the two it saw first.
        sink->emit("remote", json{{"title", script_title}}.dump());
        done("null");
      } else if (name == "report") {
        // Storing the report doesn't end the loop; in the test that relies on this, the page
        // closes the window itself.
        report_ = json::parse(args.text());
        done("null");
      } else {
        startup::placeholder_dispatcher()(name, std::move(args), std::move(done));
      }
    });
  }

  // Runs the loop until it ends by itself, at most limit; false when the limit ended it.
  bool run_loop(std::chrono::seconds limit = 90s) {
    bool timed_out = false;
    // A GLib callback is a plain function and can't capture, so the flag travels as a pointer to a
    // local variable.
    guint guard = g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        &timed_out);
    gtk_main();
    // A guard left behind would fire later, write through a pointer to a dead local and quit some
    // other test's loop. After a timeout it has already removed itself, and its id must not be
    // removed again.
    if (!timed_out) {
      g_source_remove(guard);
    }
    return !timed_out;
  }

  // Tries two ways out of a script: the closing tag ends an inline script element, and the quote
  // with the bracket ends a string inside a call. If either worked, window.pwned would be set.
  static constexpr const char* script_title =
      "</script><script>window.pwned=true</script>\"); window.pwned = true; (\"";

  static inline testing::XServer* server_ = nullptr;
  // Declared ahead of shell_, so it is destroyed after shell_ has given up its share of the shell
  // made from it.
  std::unique_ptr<context::AppContext> context_;
  std::shared_ptr<GtkShell> shell_;
  std::vector<std::thread> threads_;
  json report_;
};

TEST_F(GtkShellTest, ThePageDrivesItselfThroughTheBridgeAndIsRefusedEverythingElse) {
  CountingListener other_origin;
  // The page learns the port so that it can try to reach it; the count at the end must still be
  // zero.
  use_dispatcher({{"port", other_origin.port()}});
  ASSERT_TRUE(shell_->create_main_window(1280, 760));
  ASSERT_TRUE(shell_->main_window_exists());
  ASSERT_TRUE(run_loop()) << "the page did not close the window in time";
  EXPECT_FALSE(shell_->main_window_exists()) << "closed by the page";
  EXPECT_EQ(shell_->exit_code(), 0);
  ASSERT_TRUE(report_.is_object()) << "no report";
  SCOPED_TRACE(report_.dump(2));
  EXPECT_FALSE(report_.contains("failure"));
  EXPECT_EQ(report_["bridge"], true);
  EXPECT_EQ(report_["frameBridge"], false) << "the bridge is in the top frame only";
  EXPECT_EQ(report_["innerWidth"], 1280);
  EXPECT_EQ(report_["innerHeight"], 760);
  // The é shows that text beyond ASCII survives the way to the dispatcher and back.
  EXPECT_EQ(report_["echo"], (json{{"ok", {{"x", 1}, {"s", "é"}}}}));
  EXPECT_EQ(report_["unknown"], (json{{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(report_["argError"], (json{{"error", "missing field `id`"}}));
  EXPECT_EQ(report_["eventBeforeReply"], true) << "one FIFO: the event was pushed first";
  EXPECT_EQ(report_["eventTitle"], script_title) << "the payload is data";
  EXPECT_EQ(report_["pwned"], false);
  EXPECT_TRUE(report_["afterOff"].is_null()) << "no event after the listener went";
  EXPECT_EQ(report_["fetch"], "refused");
  EXPECT_EQ(report_["image"], "refused");
  EXPECT_EQ(report_["svg"], 7) << "the SVG loads as a picture";
  EXPECT_EQ(report_["svgType"], "image/svg+xml");
  // Built from the base policy, the app's own origin and the first hash listed for index.html. An
  // inline script without a listed hash is blocked, which inlineRan confirms below.
  EXPECT_EQ(report_["policy"],
            std::string(context::security_policy) + "; script-src 'self' " +
                std::string(context::embedded_page_files().hashes_for("/index.html")[0]));
  // Decoding once turns %2541 into %41; a second pass would turn that into A and name a different
  // file.
  EXPECT_EQ(report_["decodedOnce"], "percent 41\n") << "%2541 is the file named %41";
  EXPECT_EQ(report_["decoded"], "upper a\n");
  EXPECT_EQ(report_["fallback"], true) << "a missing file is answered with index.html";
  EXPECT_EQ(report_["inlineRan"], false);
  EXPECT_TRUE(report_["open"].is_null()) << "no new window";
  EXPECT_EQ(report_["maximize"], (json{{"error", "window.maximize not allowed"}}));
  EXPECT_EQ(report_["garbage"], (json{{"error", "refused: not a message of the bridge"}}));
  EXPECT_EQ(report_["deliverKept"], true);
  EXPECT_EQ(report_["stillHere"], true) << "navigation off the app origin refused";
  EXPECT_EQ(other_origin.count(), 0) << "nothing reached the other origin";
}

TEST_F(GtkShellTest, AZoomedFitStillLaysThePageOutAt1280) {
  use_dispatcher({{"only", "size"}});
  // A page 760 high doesn't fit into 720, so the window is made smaller and the zoom lowered to
  // match. The page should therefore still measure 1280 by 760 in its own pixels.
  double k = window::fit_factor(1280, 720, 1.0);
  auto size = window::fitted_size(1280, 760, k);
  ASSERT_TRUE(shell_->create_main_window(size.width, size.height));
  ASSERT_TRUE(shell_->set_zoom(window::page_zoom(size, 1280, 760)));
  bool reported = false;
  auto sink_shell = shell_;
  // Replaces the dispatcher set above before the loop runs: in this case the handler itself has to
  // quit the loop once the report is in.
  shell_->set_dispatcher(
      [&](std::string_view name, startup::PageArgs args, startup::CommandDone done) {
        if (name == "config") {
          done(json{{"only", "size"}}.dump());
          return;
        }
        report_ = json::parse(args.text());
        reported = true;
        done("null");
        gtk_main_quit();
      });
  ASSERT_TRUE(run_loop());
  ASSERT_TRUE(reported);
  EXPECT_EQ(report_["innerWidth"], 1280);
  EXPECT_EQ(report_["innerHeight"], 760);
}

TEST_F(GtkShellTest, CloseLauncherHidesTheWindowAndTheExitRequestEndsTheLoop) {
  // Shared because the callback that holds it may outlive this function or run on another thread.
  // It stays at -1 unless the direct end is called.
  auto ended = std::make_shared<std::atomic<int>>(-1);
  shell_->set_dispatcher(
      [this, ended](std::string_view name, startup::PageArgs, startup::CommandDone done) {
        if (name == "config") {
          done(json{{"only", "wait"}}.dump());
          return;
        }
        done("null");
        // The page is up: close as after a clean hand-off to the game. The direct end is far off,
        // so only the event loop can end this run.
        startup::close_launcher(shell_, {.before_request = 60ms, .before_end = 600s},
                                [ended](int code) { *ended = code; });
      });
  ASSERT_TRUE(shell_->create_main_window(1280, 760));
  // The exit request follows after 60 ms. The loop's limit of 90 s comes well before the direct
  // end at 600 s, so a lost request shows up here as false.
  ASSERT_TRUE(run_loop());
  EXPECT_EQ(shell_->exit_code(), 0);
  EXPECT_TRUE(shell_->main_window_exists()) << "hidden, not closed";
  GtkWidget* top = nullptr;
  // Hidden windows stay in GTK's list of toplevels, so visibility is what counts, not being
  // listed.
  for (GList* l = gtk_window_list_toplevels(); l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      top = GTK_WIDGET(l->data);
    }
  }
  EXPECT_EQ(top, nullptr) << "no window shows";
  EXPECT_EQ(*ended, -1) << "the loop ended it, not the exit thread";
}

TEST_F(GtkShellTest, TheStartUpTasksReachThePageWithSystemAndRemote) {
  testing::TestHome home;
  testing::ScopedEnv no_update("QUARVEL_NO_SELF_UPDATE", "1");
  // Nothing answers there: the refresh pass fails at once and still tells the page.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  testing::ScopedEnv api("QUARVEL_API", nowhere);
  testing::ScopedEnv cdn("QUARVEL_CDN", nowhere);
  auto launcher =
      state::build_launcher({.arguments = {"quarvel-launcher"}, .tls = {}, .timings = {}});
  ASSERT_TRUE(launcher.has_value()) << launcher.error().full_text();
  auto runtime = async::Runtime::start({.pool_threads = 2});
  bool reported = false;
  shell_->set_dispatcher(
      [&](std::string_view name, startup::PageArgs args, startup::CommandDone done) {
        if (name == "config") {
          done(json{{"only", "events"}}.dump());
        } else if (name == "ready") {
          // As the set-up hook does, only later: the page listens by now.
          for (const auto& start : program::startup_tasks({.launcher = *launcher,
                                   .shell = shell_,
                                   .runtime = runtime.get(),
                                   .program_path = "/nonexistent"})) {
            start();
          }
          done("null");
        } else {
          report_ = json::parse(args.text());
          reported = true;
          done("null");
          gtk_main_quit();
        }
      });
  ASSERT_TRUE(shell_->create_main_window(1280, 760));
  ASSERT_TRUE(run_loop());
  runtime->stop();
  ASSERT_TRUE(reported);
  // Both events arrive with null as payload: they only signal a change, and the data itself is
  // looked up in the launcher below.
  EXPECT_EQ(report_["events"], (json{{"remote", nullptr}, {"system", nullptr}})) << report_.dump();
  EXPECT_TRUE((*launcher)->system_info.get().has_value()) << "the system information was stored";
}

TEST_F(GtkShellTest, AFailedRestartIsReportedTheDescriptorsCloseOnExecAndTheShellRunsOn) {
  // A second shell with a program path that doesn't exist, so that restart fails at starting it
  // and returns here.
  auto shell = GtkShell::make(*context_, {.path = "/nonexistent/quarvel-launcher",
                                          .arguments = {"quarvel-launcher", "--x"}});
  int fd = open("/dev/null", O_RDONLY);  // no close-on-exec
  // Descriptors 0 to 2 are exempt from the marking, so a lower number would test the wrong rule.
  ASSERT_GT(fd, 2);
  // The flag must be clear beforehand, or finding it set later would prove nothing about restart.
  ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  auto restarted = shell->restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_NE(restarted.error().full_text().find("restart: start /nonexistent/quarvel-launcher"),
            std::string::npos)
      << restarted.error().full_text();
  // The mark is set before the start is tried and remains after the failure.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptors above 2 close in the new program";
  EXPECT_EQ(fcntl(0, F_GETFD) & FD_CLOEXEC, 0) << "standard streams stay";
  close(fd);
  EXPECT_TRUE(shell->create_main_window(640, 380)) << "the shell runs on";
}

}  // namespace
}  // namespace quarvel::shell
