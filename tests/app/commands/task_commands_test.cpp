// pause, resume and cancel through the dispatcher on a real update against a TLS content source:
// pause marks the snapshot and pushes it at once, cancel while paused ends the task "cancelled",
// and cancel itself pushes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/app/commands/command_fixture.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace quarvel::commands {
namespace {

using testing::rejected;
using Json = nlohmann::json;

// Forwards every event and notes which were pushed from the UI thread (the commands' own).
class TaggingSink : public state::EventSink {
 public:
  TaggingSink(std::shared_ptr<state::EventSink> next, std::thread::id ui)
      : next_(std::move(next)), ui_(ui) {}
  // Compares the calling thread with the UI thread, so progress pushed by the task's own threads
  // is forwarded but not noted. The payload is copied here before it is moved on below.
  void push(std::string_view name, std::string payload) override {
    if (std::this_thread::get_id() == ui_) {
      std::lock_guard lock(mutex_);
      from_ui_.emplace_back(std::string(name), payload);
    }
    // The lock ended with the block above, so the next sink runs without it and cannot deadlock on
    // it.
    next_->emit(name, std::move(payload));
  }
  // Returns a copy, so a test can go through the events while other threads keep pushing.
  std::vector<std::pair<std::string, std::string>> from_ui() const {
    std::lock_guard lock(mutex_);
    return from_ui_;
  }

 private:
  std::shared_ptr<state::EventSink> next_;
  std::thread::id ui_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> from_ui_;
};

// Ends at once, so no refresh replaces the manifest that the fixture stores.
asio::awaitable<void> no_refresh(state::LauncherPtr) {
  co_return;
}

class TaskCommands : public testing::CommandFixture {
 protected:
  // Order matters: the release is written, packed and served before the launcher is made, because
  // the launcher needs the source's address. Four files of 512 KiB make 2 MiB, which at 256 KiB
  // per second takes about 8 seconds, leaving time to pause and cancel in mid-download.
  TaskCommands() {
    quarvel::testing::ReleaseFiles files;
    for (int i = 0; i < 4; ++i)
      files["data/part" + std::to_string(i) + ".pck"] =
          quarvel::testing::noise_bytes(512 * 1024, 40 + i);
    quarvel::testing::write_release(folder_ / "release", files);
    packed_ = quarvel::testing::pack(folder_ / "release", folder_ / "content", "1.0.0", 128 * 1024);
    source_ = std::make_unique<quarvel::testing::Source>(folder_ / "content");
    make_launcher(
        net::Endpoints{
            quarvel::testing::Source::refusing_base(), {source_->base()}, "", "127.0.0.1"},
        quarvel::testing::test_client());
    launcher_->manifests.with(
        [&](auto& m) { m["stable"] = records::share_manifest(packed_.result.manifest); });
    launcher_->rate_limit->store(256 * 1024);  // several seconds of downloads
    env();
    // Wraps the sink that env() supplied, before tagged_env() puts the wrapper in its place.
    // Wrapping later could make the wrapper forward to itself.
    sink_ = std::make_shared<TaggingSink>(env_.sink, shell_->ui_thread());
    env_.refresh = no_refresh;
    env_.engine_limits = quarvel::testing::test_limits();
  }

  // The tagging sink is assigned after env(), so it is the one the dispatcher gets.
  CommandEnv& tagged_env() {
    env();
    env_.sink = sink_;
    return env_;
  }

  // Runs a synchronous command on the UI thread; its answer is there when the call returns.
  startup::CommandAnswer now(const std::string& name) {
    auto dispatcher = make_command_dispatcher(tagged_env());
    std::optional<startup::CommandAnswer> got;
    // The callback writes to a local variable, which is sound only for commands that answer before
    // run_on_ui returns. start_update is therefore dispatched with shared Answers instead.
    shell_->run_on_ui([&] {
      dispatcher(name, startup::PageArgs::read("{}"), [&](startup::CommandAnswer a) { got = a; });
    });
    if (!got)
      throw std::runtime_error(name + " did not answer at once");
    return *got;
  }

  // The first event named name whose payload matches, from the shell's record ("event {name}
  // {payload}"), waiting at most the shell's bound.
  std::optional<Json> event_where(const std::string& name,
                                  const std::function<bool(const Json&)>& pred) {
    // The trailing space makes the name match whole, so "task" would not find "task_done".
    const std::string prefix = "event " + name + " ";
    std::optional<Json> found;
    // Goes through the whole record on each check, so an event pushed before this call counts too.
    // If nothing matches within the bound, the result stays empty.
    shell_->wait_for_calls([&](const std::vector<std::string>& calls) {
      for (const std::string& c : calls) {
        if (c.starts_with(prefix)) {
          auto payload = Json::parse(c.substr(prefix.size()));
          if (pred(payload)) {
            found = std::move(payload);
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }

  quarvel::testing::Packed packed_;
  std::unique_ptr<quarvel::testing::Source> source_;
  std::shared_ptr<TaggingSink> sink_;
};

TEST_F(TaskCommands, PauseResumeAndCancelWhilePausedOnARealUpdate) {
  auto dispatcher = make_command_dispatcher(tagged_env());
  auto started = std::make_shared<testing::Answers>();
  shell_->run_on_ui([&] {
    dispatcher("start_update", startup::PageArgs::read("{}"),
               [started](auto a) { started->add(std::move(a)); });
  });
  // "answered null" is the good outcome here: the command was accepted and has no value to return.
  ASSERT_EQ(rejected(started->first()), "answered null");
  // Waits until bytes have really arrived, so that the pause meets a running download and not an
  // earlier stage.
  ASSERT_TRUE(event_where("progress", [](const Json& j) {
    return j["kind"] == "download" && j["doneBytes"] > 0;
  })) << "downloading";
  // Kept in a local variable because the launcher drops its own reference when the task ends,
  // while the checks after cancel still read it.
  auto control = launcher_->active_task.get();
  ASSERT_TRUE(control);

  ASSERT_EQ(rejected(now("pause")), "answered null");
  EXPECT_TRUE(control->paused());
  // The stored progress has to change along with the event; otherwise the next state snapshot
  // would still show the task running at its old speed.
  auto snapshot = launcher_->task_progress.get();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->paused);
  EXPECT_EQ(snapshot->speed_bps, 0U);
  auto pushed = sink_->from_ui();
  ASSERT_EQ(pushed.size(), 1U) << "one event, pushed by the command itself";
  auto paused = Json::parse(pushed[0].second);
  EXPECT_EQ(pushed[0].first, "progress");
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["speedBps"], 0);
  EXPECT_EQ(paused["kind"], "download");

  ASSERT_EQ(rejected(now("resume")), "answered null");
  pushed = sink_->from_ui();
  // The count is cumulative: 1 after pause, 2 after resume, 3 after the second pause, and still 3
  // after cancel.
  ASSERT_EQ(pushed.size(), 2U);
  EXPECT_EQ(Json::parse(pushed[1].second)["paused"], false);
  EXPECT_FALSE(control->paused());

  ASSERT_EQ(rejected(now("pause")), "answered null");
  ASSERT_EQ(sink_->from_ui().size(), 3U);
  ASSERT_EQ(rejected(now("cancel")), "answered null");
  EXPECT_TRUE(control->cancelled());
  EXPECT_FALSE(control->paused()) << "cancel lets a paused task see it";
  EXPECT_EQ(sink_->from_ui().size(), 3U) << "no event from cancel";

  // The task ends on its own threads some time after cancel has answered, so the event has to be
  // waited for.
  auto done = event_where("task_done", [](const Json&) { return true; });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, Json({{"kind", "download"}, {"cancelled", true}}));
  // Checked right after the event without waiting, so it relies on the active task being cleared
  // before "task_done" is pushed.
  EXPECT_FALSE(launcher_->active_task.get());
}

}  // namespace
}  // namespace quarvel::commands
