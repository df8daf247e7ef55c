// Work on a thread of its own, always joined: ThreadTask (a blocking-thread task with its join),
// Beside (work beside the caller's, on a thread when one can be had, else run inline at its
// finish) and ThreadSet (threads nobody awaits, each joined once it has ended).
//
// These are the only places that start threads, apart from the runtime's own two (runtime.hpp)
// and the curl loops. Nothing is detached: a ThreadTask is joined by join(), wait() or its
// destructor. When the system cannot start a thread, try_start says so as an Error ("{what}:
// cannot start a thread: {why}", kind other) instead of throwing, so that every caller decides:
// fewer helpers, the work inline (Beside), or the caller's own failure path. An exception that
// escapes the work becomes its Error ("{what}: {exception text}").
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/async/notice.hpp"
#include "core/base/error.hpp"

namespace quarvel::async {

// The error of a thread the system would not start.
Error thread_start_error(std::string_view what, const std::system_error& why);

// Work on a thread of its own, so it never waits behind work queued on the pool.
template <typename R>
class ThreadTask {
 public:
  ThreadTask() = default;
  ThreadTask(ThreadTask&&) noexcept = default;
  ThreadTask& operator=(ThreadTask&& other) noexcept {
    if (this != &other) {
      join_thread();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  // Blocks until the work has ended.
  ~ThreadTask() { join_thread(); }

  // Starts fn() on a new thread, or says why none could be had (fn is then dropped unrun).
  template <typename F>
  static Result<ThreadTask> try_start(F fn, std::string what) {
    ThreadTask task;
    task.state_ = std::make_shared<State>();
    try {
      // what is copied: the error below still names the work.
      task.thread_ = std::thread(
          [state = task.state_, fn = std::move(fn), what]() mutable { state->run(fn, what); });
    } catch (const std::system_error& e) {
      return std::unexpected(thread_start_error(what, e));
    }
    return task;
  }

  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->finished.load(); }

  // Waits for the work's end without blocking the runtime, joins the thread and returns the work's
  // result (or the escaped exception's Error). From one coroutine, once.
  asio::awaitable<Result<R>> join() {
    co_await state_->done.wait();
    co_return take();
  }

  // The same for a caller on a thread of its own (never the runtime's): blocks until the end.
  Result<R> wait() { return take(); }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Result<R>> result;  // guarded by mutex
    std::atomic<bool> finished{false};
    Notice done;

    template <typename F>
    void run(F& fn, const std::string& what) {
      std::optional<Result<R>> out;
      try {
        if constexpr (std::is_void_v<R>) {
          if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            out.emplace();
          } else {
            out.emplace(fn());
          }
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        out.emplace(std::unexpected(escaped_error(what, std::current_exception())));
      }
      {
        std::lock_guard lock(mutex);
        result = std::move(out);
      }
      finished.store(true);
      done.notify();
    }
  };

  Result<R> take() {
    join_thread();  // the work has ended, or ends now
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->result);
  }
  void join_thread() {
    if (thread_.joinable())
      thread_.join();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Work beside the caller's: on a thread of its own when one can be had, else kept and run on the
// caller's thread by finish(). For work the caller can do itself afterwards (what it must not do
// then, wait for the caller, it must not do beside it either). One owner thread.
template <typename R>
class Beside {
 public:
  Beside() = default;
  Beside(Beside&&) noexcept = default;
  Beside& operator=(Beside&&) noexcept = default;

  template <typename F>
  static Beside start(F fn, std::string what) {
    Beside beside;
    auto work = std::make_shared<F>(std::move(fn));
    auto started = ThreadTask<R>::try_start([work] { return (*work)(); }, what);
    if (started)
      beside.task_.emplace(std::move(*started));
    else
      beside.inline_ = [work, what = std::move(what)]() -> Result<R> {
        try {
          if constexpr (std::is_void_v<R>) {
            (*work)();
            return {};
          } else {
            return (*work)();
          }
        } catch (...) {
          return std::unexpected(escaped_error(what, std::current_exception()));
        }
      };
    return beside;
  }

  // Whether the work runs on a thread of its own.
  bool on_thread() const { return task_.has_value(); }
  bool valid() const { return task_.has_value() || static_cast<bool>(inline_); }

  // The work's result: its thread joined, or the work run here now. Once.
  Result<R> finish() {
    if (task_)
      return task_->wait();
    auto work = std::exchange(inline_, {});
    return work();
  }

 private:
  std::optional<ThreadTask<R>> task_;
  std::move_only_function<Result<R>()> inline_;
};

// Threads nobody awaits (a game's watch, the orderly close's exit thread, a child's reaper): each
// is held until it has ended and is joined then (at the next start, or when the set goes, which
// waits for every thread still running). Safe from any thread.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet();

  // Starts fn on a thread of its own, or says why none could be had (fn is dropped unrun).
  Status start(std::move_only_function<void()> fn, std::string what);
  // The threads started and not yet joined.
  std::size_t size() const;
  // Joins the threads that have ended (those still running are left alone).
  void join_ended();

 private:
  mutable std::mutex mutex_;
  std::list<ThreadTask<void>> threads_;  // guarded by mutex_
};

// The program's one set of threads nobody awaits. It is never destroyed: a thread still running
// when the process ends (the exit thread itself, or a watch of a game that outlives the launcher)
// ends with the process; those that have ended are joined at the process's normal exit.
ThreadSet& background_threads();

}  // namespace quarvel::async
