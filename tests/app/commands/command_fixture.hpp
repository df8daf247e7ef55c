// The commands under test: a Launcher in a temporary folder, the recording fake shell, the serial
// runtime, and calls through the dispatcher on the fake's UI thread with their answers counted.
#pragma once

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_env.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/launcher.hpp"
#include "app/state/settings.hpp"
#include "core/async/runtime.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http_client.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::commands::testing {

using namespace std::chrono_literals;

// The answers of one call, in order (exactly one is expected).
class Answers {
 public:
  void add(startup::CommandAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // The first answer, waiting at most bound; throws when none comes.
  startup::CommandAnswer first(std::chrono::milliseconds bound = 30s) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return !answers_.empty(); }))
      throw std::runtime_error("the command did not answer");
    return answers_.front();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<startup::CommandAnswer> answers_;
};

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() { make_launcher(net::Endpoints{"https://127.0.0.1:9", {}, "", "127.0.0.1"}); }
  // The UI thread may still be returning from a post to the runtime (a picker's answer): it is
  // done with it before the runtime ends.
  ~CommandFixture() override { shell_->sync(); }

  // A new Launcher with these endpoints, its data folder made and default settings saved.
  void make_launcher(net::Endpoints endpoints,
                     const std::optional<net::HttpClient>& client = std::nullopt) {
    auto service = client ? *client : *net::api_client();
    launcher_ = std::make_shared<state::Launcher>(
        std::move(endpoints), folder_ / "data", std::nullopt, service,
        std::make_shared<std::atomic<std::uint64_t>>(0), service);
    std::filesystem::create_directories(launcher_->data_dir);
    launcher_->settings.with([&](state::Settings& s) {
      s = state::default_settings();
      s.install_dir = (folder_ / "games").string();
      s.channel = "stable";
    });
    env_.launcher = launcher_;
  }

  CommandEnv& env() {
    env_.launcher = launcher_;
    env_.shell = shell_;
    env_.sink = app::event_sink(shell_);
    env_.executor = runtime_->executor();
    env_.pool = runtime_->pool();
    env_.clock.first_state = &first_state_;
    return env_;
  }

  // Calls the command through the dispatcher on the UI thread; the answers come to the result.
  std::shared_ptr<Answers> call(std::string name, std::string args_json) {
    auto answers = std::make_shared<Answers>();
    auto dispatcher = make_command_dispatcher(env());
    shell_->run_on_ui([&] {
      dispatcher(name, startup::PageArgs::read(args_json),
                 [answers](startup::CommandAnswer a) { answers->add(std::move(a)); });
    });
    return answers;
  }

  // The one answer of a call (after the runtime ran everything queued, so a second would show).
  startup::CommandAnswer answer(std::string name, std::string args_json) {
    auto answers = call(std::move(name), std::move(args_json));
    auto first = answers->first();
    settle();
    EXPECT_EQ(answers->count(), 1U) << "answered exactly once";
    return first;
  }

  // Returns once the runtime and the UI thread have run what was queued before.
  void settle() {
    std::promise<void> ran;
    asio::post(runtime_->executor().get(), [&] { ran.set_value(); });
    ran.get_future().wait();
    shell_->sync();
  }

  std::filesystem::path settings_path() const { return launcher_->data_dir / "settings.json"; }
  state::Settings saved_settings() const { return state::load_settings(settings_path()); }

  quarvel::testing::TempFolder folder_;
  std::shared_ptr<quarvel::testing::FakeShell> shell_ = quarvel::testing::FakeShell::make();
  state::LauncherPtr launcher_;
  std::atomic<bool> first_state_{false};
  CommandEnv env_;
  // Last, so it ends first: its queued tasks still find everything above.
  std::unique_ptr<async::Runtime> runtime_ = async::Runtime::start({.pool_threads = 2});
};

inline std::string rejected(const startup::CommandAnswer& a) {
  return a ? "answered " + *a : a.error();
}

}  // namespace quarvel::commands::testing
