// A recording desktop shell for tests: a UI thread of its own, every call and every event in one
// ordered list, a scripted folder picker (answer, cancel, fail, hold) and scripted monitors.
//
// The fake runs posted closures on its own UI thread, in order, like an event loop; every member
// of app::Shell other than post() must be called on that thread (run_on_ui() gets a test there),
// and a call from any other thread is recorded as "off-ui-thread <call>" and counted. Entries:
//   "monitors", "create 1280x760", "exists", "zoom 0.8", "hide" (and the other window requests by
//   name), "pick <start folder>", "picked <folder>" / "picked nothing" / "picked failure" (the
//   answer handed to the caller), "event <name> <payload>", "exit <code>", "restart".
// Every wait is bounded (wait_limit); a wait that runs out throws, failing the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/shell.hpp"

namespace quarvel::testing {

// One scripted answer of the folder picker.
struct PickAnswer {
  enum class Kind { folder, cancel, fail, hold };
  Kind kind = Kind::cancel;
  std::filesystem::path folder;  // Kind::folder
  std::string error;             // Kind::fail

  static PickAnswer chosen(std::filesystem::path folder) {
    return {Kind::folder, std::move(folder), {}};
  }
  static PickAnswer cancelled() { return {Kind::cancel, {}, {}}; }
  static PickAnswer failed(std::string error) { return {Kind::fail, {}, std::move(error)}; }
  // The dialog stays open until answer_held() closes it.
  static PickAnswer held() { return {Kind::hold, {}, {}}; }
};

class FakeShell final : public app::Shell {
 public:
  static constexpr std::chrono::seconds wait_limit{30};

  static std::shared_ptr<FakeShell> make() { return std::make_shared<FakeShell>(); }
  FakeShell();
  // Stops the UI thread; closures still queued are dropped unrun, as after the loop's end.
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // app::Shell
  void post(std::move_only_function<void()> closure) override;
  Result<std::vector<app::Monitor>> monitors() override;
  Status create_main_window(std::uint32_t width, std::uint32_t height) override;
  bool main_window_exists() override;
  Status set_zoom(double factor) override;
  Status window(app::WindowOp op) override;
  void pick_folder(std::filesystem::path start, app::PickDone done) override;
  void push_event(std::string_view name, std::string payload_json) override;
  void request_exit(int code) override;
  Status restart() override;

  // Script. From any thread.
  void set_monitors(Result<std::vector<app::Monitor>> answer);
  // Answers for the next pickers, in order; with none left a picker is cancelled.
  void script_pick(PickAnswer answer);
  // Makes every later call named `call` ("create", "zoom", "hide", "restart", ...) fail.
  void fail_call(std::string call);
  // A busy event loop: posted closures wait until release_ui().
  void hold_ui();
  void release_ui();
  // Closes the index-th held picker (in the order they opened) with answer (not held).
  void answer_held(std::size_t index, PickAnswer answer);

  // Observation. From any thread.
  std::vector<std::string> calls() const;
  // The events in order, as (name, payload).
  std::vector<std::pair<std::string, std::string>> events() const;
  std::size_t held_pickers() const;
  // Closures posted and not yet run.
  std::size_t queued() const;
  std::size_t off_thread_calls() const;
  std::thread::id ui_thread() const;
  // Waits until pred(calls()) holds; false when wait_limit ran out first.
  bool wait_for_calls(const std::function<bool(const std::vector<std::string>&)>& pred);
  // Waits until the calls contain entry.
  bool wait_for_call(const std::string& entry);
  // Returns once every closure posted before it has run.
  void sync();
  // Runs fn on the UI thread and waits for its end.
  void run_on_ui(std::move_only_function<void()> fn);

 private:
  // The event loop's state, shared with its thread so that the last reference to the fake may be
  // dropped by a closure running on that thread.
  struct Loop {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> queue;
    bool held = false;
    bool stopping = false;
  };
  static void run_loop(const std::shared_ptr<Loop>& loop);

  // Records entry (marked when off the UI thread); true when on it.
  bool record(std::string entry);
  Status maybe_fail(const std::string& call);
  void deliver_pick(app::PickDone done, PickAnswer answer);

  std::shared_ptr<Loop> loop_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::size_t off_thread_ = 0;
  Result<std::vector<app::Monitor>> monitors_ = std::vector<app::Monitor>{{1920, 1080, 1.0, true}};
  std::deque<PickAnswer> pick_script_;
  std::vector<std::optional<app::PickDone>> held_;
  std::set<std::string> failing_;
  bool window_exists_ = false;
};

}  // namespace quarvel::testing
