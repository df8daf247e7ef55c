// The recording fake shell: its UI thread, the ordered record and the scripted answers.
#include "tests/support/fake_shell.hpp"

#include <fmt/format.h>

#include <future>
#include <stdexcept>

namespace quarvel::testing {

FakeShell::FakeShell() : loop_(std::make_shared<Loop>()) {
  // The thread captures the loop and not this, so it can finish its work after the fake itself is
  // destroyed.
  thread_ = std::thread([loop = loop_]() { run_loop(loop); });
}

FakeShell::~FakeShell() {
  {
    std::lock_guard lock(loop_->mutex);
    // Set under the mutex so that the UI thread cannot miss the wake-up between testing its
    // condition and going to sleep.
    loop_->stopping = true;
  }
  loop_->wake.notify_all();
  // Dropped by a closure on the UI thread itself: that thread ends by itself after the closure.
  if (std::this_thread::get_id() == thread_.get_id()) {
    // A thread cannot join itself. Once detached, run_loop() goes on with its own reference to the
    // Loop, sees stopping and returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void FakeShell::run_loop(const std::shared_ptr<Loop>& loop) {
  for (;;) {
    // Declared inside the loop so that each closure, with everything it captured, is destroyed
    // before the next wait.
    std::move_only_function<void()> next;
    {
      std::unique_lock lock(loop->mutex);
      loop->wake.wait(lock,
                      [&] { return loop->stopping || (!loop->held && !loop->queue.empty()); });
      if (loop->stopping) {
        auto dropped = std::move(loop->queue);
        // Destroying a closure can run code that posts again, which takes this same mutex, so the
        // lock is released before the dropped queue goes out of scope.
        lock.unlock();
        return;  // dropped closures are destroyed here, unrun
      }
      next = std::move(loop->queue.front());
      loop->queue.pop_front();
    }
    // Runs without the lock, so the closure may post or hold the loop itself. It has already left
    // the queue, so queued() does not count it.
    next();
  }
}

void FakeShell::post(std::move_only_function<void()> closure) {
  // Once the closure is queued the fake may be destroyed (a test ending the loop): only the shared
  // loop is touched after that.
  auto loop = loop_;
  {
    std::lock_guard lock(loop->mutex);
    // A closure that comes after the stop is dropped unrun, like those still queued at that
    // moment.
    if (loop->stopping)
      return;
    loop->queue.push_back(std::move(closure));
  }
  loop->wake.notify_all();
}

std::size_t FakeShell::queued() const {
  std::lock_guard lock(loop_->mutex);
  return loop_->queue.size();
}

// Takes mutex_, which is not recursive, so callers record first and lock afterwards. The same
// holds for maybe_fail().
bool FakeShell::record(std::string entry) {
  const bool on_ui = std::this_thread::get_id() == thread_.get_id();
  {
    std::lock_guard lock(mutex_);
    if (on_ui) {
      calls_.push_back(std::move(entry));
    } else {
      calls_.push_back("off-ui-thread " + entry);
      ++off_thread_;
    }
  }
  changed_.notify_all();
  return on_ui;
}

Status FakeShell::maybe_fail(const std::string& call) {
  std::lock_guard lock(mutex_);
  // The lookup uses the bare name, "create", and not the recorded entry with its arguments,
  // "create 1280x760".
  if (failing_.contains(call))
    return fail(ErrorKind::other, "fake shell: {} failed", call);
  return {};
}

Result<std::vector<app::Monitor>> FakeShell::monitors() {
  record("monitors");
  std::lock_guard lock(mutex_);
  return monitors_;
}

Status FakeShell::create_main_window(std::uint32_t width, std::uint32_t height) {
  record(fmt::format("create {}x{}", width, height));
  // A Status tests false when it carries an error. A scripted failure returns here, after the call
  // was recorded but before the window comes to exist.
  if (auto failed = maybe_fail("create"); !failed)
    return failed;
  std::lock_guard lock(mutex_);
  window_exists_ = true;
  return {};
}

bool FakeShell::main_window_exists() {
  record("exists");
  std::lock_guard lock(mutex_);
  return window_exists_;
}

Status FakeShell::set_zoom(double factor) {
  record(fmt::format("zoom {}", factor));
  if (auto failed = maybe_fail("zoom"); !failed)
    return failed;
  std::lock_guard lock(mutex_);
  if (!window_exists_)
    return fail(ErrorKind::other, "window main does not exist");
  return {};
}

Status FakeShell::window(app::WindowOp op) {
  const std::string name(app::window_op_name(op));
  record(name);
  if (auto failed = maybe_fail(name); !failed)
    return failed;
  std::lock_guard lock(mutex_);
  if (!window_exists_)
    return fail(ErrorKind::other, "window main does not exist");
  // Of the window requests only close changes the state; after it, zoom and window requests fail
  // until a window is created again.
  if (op == app::WindowOp::close)
    window_exists_ = false;
  return {};
}

void FakeShell::pick_folder(std::filesystem::path start, app::PickDone done) {
  record("pick " + start.string());
  PickAnswer answer;
  {
    std::lock_guard lock(mutex_);
    // With no script left, answer keeps its default kind, cancel.
    if (!pick_script_.empty()) {
      answer = std::move(pick_script_.front());
      pick_script_.pop_front();
    }
    if (answer.kind == PickAnswer::Kind::hold) {
      // Nothing is posted for a held picker. Its position in held_ is the index answer_held()
      // takes.
      held_.emplace_back(std::move(done));
      return;
    }
  }
  // Like a real dialog, the answer comes later from the loop, never inside this call.
  post([this, done = std::move(done), answer = std::move(answer)]() mutable {
    deliver_pick(std::move(done), std::move(answer));
  });
}

void FakeShell::deliver_pick(app::PickDone done, PickAnswer answer) {
  switch (answer.kind) {
    case PickAnswer::Kind::folder:
      record("picked " + answer.folder.string());
      // The entry is recorded before done runs, and no member is touched afterwards, because done
      // may drop the last reference to the fake.
      done(std::optional<std::filesystem::path>(answer.folder));
      return;
    case PickAnswer::Kind::fail:
      record("picked failure");
      done(fail(Error(answer.error)));
      return;
    case PickAnswer::Kind::cancel:
    case PickAnswer::Kind::hold:
      record("picked nothing");
      // An empty optional is a successful answer without a folder, distinct from the error of a
      // failed picker.
      done(std::optional<std::filesystem::path>());
      return;
  }
}

void FakeShell::push_event(std::string_view name, std::string payload_json) {
  // An event pushed off the UI thread shows up in calls() with its mark, but not in events().
  if (record(fmt::format("event {} {}", name, payload_json))) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload_json));
  }
}

void FakeShell::request_exit(int code) {
  record(fmt::format("exit {}", code));
}

Status FakeShell::restart() {
  record("restart");
  return maybe_fail("restart");
}

void FakeShell::set_monitors(Result<std::vector<app::Monitor>> answer) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(answer);
}

void FakeShell::script_pick(PickAnswer answer) {
  std::lock_guard lock(mutex_);
  pick_script_.push_back(std::move(answer));
}

void FakeShell::fail_call(std::string call) {
  std::lock_guard lock(mutex_);
  failing_.insert(std::move(call));
}

void FakeShell::hold_ui() {
  std::lock_guard lock(loop_->mutex);
  // No wake-up is needed, since holding only gives the loop more reason to wait. A closure already
  // running still finishes.
  loop_->held = true;
}

void FakeShell::release_ui() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->held = false;
  }
  loop_->wake.notify_all();
}

void FakeShell::answer_held(std::size_t index, PickAnswer answer) {
  if (answer.kind == PickAnswer::Kind::hold)
    throw std::logic_error("answer_held: a held picker needs a closing answer");
  std::optional<app::PickDone> done;
  {
    std::lock_guard lock(mutex_);
    if (index >= held_.size() || !held_[index])
      throw std::logic_error(fmt::format("answer_held: no open held picker {}", index));
    done = std::move(held_[index]);
    // The slot is emptied but not erased, so later pickers keep their index: after answering 0,
    // the second one is still 1. The reset is needed because a moved-from optional still counts as
    // filled.
    held_[index].reset();
  }
  post([this, done = std::move(*done), answer = std::move(answer)]() mutable {
    deliver_pick(std::move(done), std::move(answer));
  });
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t FakeShell::held_pickers() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& done : held_)
    open += done ? 1 : 0;
  return open;
}

std::size_t FakeShell::off_thread_calls() const {
  std::lock_guard lock(mutex_);
  return off_thread_;
}

std::thread::id FakeShell::ui_thread() const {
  return thread_.get_id();
}

bool FakeShell::wait_for_calls(const std::function<bool(const std::vector<std::string>&)>& pred) {
  std::unique_lock lock(mutex_);
  // pred runs with mutex_ held, so it must look only at the list it is given and not call the
  // fake's locking members.
  return changed_.wait_for(lock, wait_limit, [&] { return pred(calls_); });
}

bool FakeShell::wait_for_call(const std::string& entry) {
  return wait_for_calls([&](const std::vector<std::string>& calls) {
    for (const auto& call : calls) {
      // The whole entry must match, so a call made off the UI thread, with its prefix, is not
      // found under its plain name.
      if (call == entry)
        return true;
    }
    return false;
  });
}

void FakeShell::sync() {
  // The queue is first in, first out, so when this empty closure has run, those posted earlier
  // have too. While the UI is held it runs into the time limit and throws.
  run_on_ui([] {});
}

void FakeShell::run_on_ui(std::move_only_function<void()> fn) {
  // Shared with the closure, which may still run and set the promise after this call has timed out
  // and thrown. Calling this on the UI thread blocks the very loop that has to run fn, so it would
  // only time out.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  });
  if (finished.wait_for(wait_limit) != std::future_status::ready)
    throw std::runtime_error("fake shell: the UI thread did not run the closure in time");
}

}  // namespace quarvel::testing
