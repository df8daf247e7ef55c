// The install engine's meeting points between the async runtime, the blocking-thread pool and
// threads of its own: a remembered wake-up, join handles, a join set, work handed to the pool or
// to a thread of its own, and one coroutine run to its end from a blocking thread.
//
// Everything here is safe from any thread. A coroutine that waits is resumed on its own executor
// (a post, never inline on the finishing thread), whose work is held until then. Nothing is
// detached: every spawned coroutine reports to a handle, and an exception that escapes it becomes
// the handle's Error ("{what}: {exception text}", kind other), so a failure is never lost.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/base/error.hpp"

namespace quarvel::install {

// A wake-up for one waiting coroutine. notify() wakes the waiter, or is remembered (once) when
// nobody waits, so a notify is never lost.
class Notice {
 public:
  void notify();
  asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool pending_ = false;                    // guarded by mutex_
  std::move_only_function<void()> waiter_;  // guarded by mutex_
};

// A sleep that another thread can cut short, for the periodic tasks (tickers, the source
// monitor). The sleeping coroutine must run on executor() (a strand of its own); a wake given while
// nobody sleeps is remembered, so the next sleep returns at once. Shared: wake() keeps the object
// alive until its handler ran.
class WakeableSleep : public std::enable_shared_from_this<WakeableSleep> {
 public:
  static std::shared_ptr<WakeableSleep> make(asio::any_io_executor executor);

  asio::any_io_executor executor() const { return strand_; }
  // Sleeps for d, or less when woken. Only from a coroutine running on executor().
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);
  // From any thread.
  void wake();

 private:
  explicit WakeableSleep(asio::any_io_executor executor);

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // strand only
  bool woken_ = false;        // strand only
};

// Result<T> for T, Status for void.
template <typename T>
struct TaskResultOf {
  using type = Result<T>;
};
template <>
struct TaskResultOf<void> {
  using type = Status;
};
template <typename T>
using TaskResult = typename TaskResultOf<T>::type;

// The end of one spawned coroutine: joined once by one awaiting coroutine.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;

  // Spawns task on executor; an escaped exception becomes "{what}: ..." in the joined result.
  static JoinHandle spawn(asio::any_io_executor executor, asio::awaitable<TaskResult<T>> task,
                          std::string what) {
    JoinHandle handle;
    handle.state_ = std::make_shared<State>();
    auto state = handle.state_;
    asio::co_spawn(
        std::move(executor), std::move(task),
        [state, what = std::move(what)](std::exception_ptr e, TaskResult<T> result) mutable {
          if (e)
            result = TaskResult<T>(std::unexpected(escaped_error(what, e)));
          {
            std::lock_guard lock(state->mutex);
            state->result.emplace(std::move(result));
          }
          state->finished.store(true);
          state->done.notify();
        });
    return handle;
  }

  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->finished.load(); }

  // Waits for the end and returns the task's result. Call once.
  asio::awaitable<TaskResult<T>> join() {
    co_await state_->done.wait();
    std::lock_guard lock(state_->mutex);
    co_return std::move(*state_->result);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<TaskResult<T>> result;  // guarded by mutex
    std::atomic<bool> finished{false};
    Notice done;
  };
  std::shared_ptr<State> state_;
};

// A set of spawned coroutines whose ends are awaited one at a time, in the order they end.
// One coroutine awaits next() at a time; spawn may be called from anywhere.
template <typename T>
class JoinSet {
 public:
  JoinSet() : state_(std::make_shared<State>()) {}

  void spawn(asio::any_io_executor executor, asio::awaitable<TaskResult<T>> task,
             std::string what) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    auto state = state_;
    asio::co_spawn(
        std::move(executor), std::move(task),
        [state, what = std::move(what)](std::exception_ptr e, TaskResult<T> result) mutable {
          if (e)
            result = TaskResult<T>(std::unexpected(escaped_error(what, e)));
          {
            std::lock_guard lock(state->mutex);
            state->ended.push_back(std::move(result));
          }
          state->changed.notify();
        });
  }

  // The result of the next task to end, or none when no task is left.
  asio::awaitable<std::optional<TaskResult<T>>> next() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->ended.empty()) {
          TaskResult<T> out = std::move(state_->ended.front());
          state_->ended.pop_front();
          --state_->running;
          co_return std::optional<TaskResult<T>>(std::move(out));
        }
        if (state_->running == 0)
          co_return std::nullopt;
      }
      co_await state_->changed.wait();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::size_t running = 0;          // spawned and not yet handed out by next()
    std::deque<TaskResult<T>> ended;  // guarded by mutex
    Notice changed;
  };
  std::shared_ptr<State> state_;
};

// Runs fn() on the blocking pool and resumes the awaiting coroutine with its result. An exception
// that escapes fn becomes "{what}: ...". fn returns R (a Result or Status, or a plain value). Not a
// coroutine itself: fn is moved straight into the pool's work item, never kept in a frame. Pass
// fn as a named local moved in, never as a lambda written inside the co_await expression: GCC 12
// destroys the captures of such a temporary twice.
template <typename F>
asio::awaitable<Result<std::invoke_result_t<F&>>> on_pool(asio::any_io_executor pool, F fn,
                                                          const char* what) {
  using Out = Result<std::invoke_result_t<F&>>;
  auto initiation = [pool = std::move(pool), fn = std::move(fn), what](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [fn = std::move(fn), what, handler = std::move(handler),
                      work = std::move(work)]() mutable {
      std::optional<Out> out;
      try {
        out.emplace(fn());
      } catch (...) {
        out.emplace(std::unexpected(escaped_error(what, std::current_exception())));
      }
      auto executor = work.get_executor();
      asio::post(executor,
                 [handler = std::move(handler), out = std::move(*out),
                  work = std::move(work)]() mutable { std::move(handler)(std::move(out)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(std::move(initiation),
                                                                        asio::use_awaitable);
}

// Work on a thread of its own, so it never waits behind work queued on the pool. The thread is
// joined by join() (or by the destructor, which blocks until the work ends).
template <typename R>
class ThreadTask {
 public:
  ThreadTask() = default;
  ThreadTask(ThreadTask&&) = default;
  ThreadTask& operator=(ThreadTask&&) = default;
  ~ThreadTask() {
    if (thread_.joinable())
      thread_.join();
  }

  template <typename F>
  static ThreadTask start(F fn, std::string what) {
    ThreadTask task;
    task.state_ = std::make_shared<State>();
    task.thread_ =
        std::thread([state = task.state_, fn = std::move(fn), what = std::move(what)]() mutable {
          std::optional<Result<R>> out;
          try {
            out.emplace(fn());
          } catch (...) {
            out.emplace(std::unexpected(escaped_error(what, std::current_exception())));
          }
          {
            std::lock_guard lock(state->mutex);
            state->result = std::move(out);
          }
          state->finished.store(true);
          state->done.notify();
        });
    return task;
  }

  bool finished() const { return state_ && state_->finished.load(); }

  // Waits for the work's end without blocking the runtime, joins the thread and returns the work's
  // result (or the escaped exception's Error). Call once.
  asio::awaitable<Result<R>> join() {
    co_await state_->done.wait();
    if (thread_.joinable())
      thread_.join();  // the thread has done its work and is only returning
    std::lock_guard lock(state_->mutex);
    co_return std::move(*state_->result);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Result<R>> result;  // guarded by mutex
    std::atomic<bool> finished{false};
    Notice done;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Runs one coroutine to its end on executor and blocks the calling thread until then. Never call
// it on a thread of that executor. An escaped exception becomes "{what}: ...".
template <typename T>
TaskResult<T> run_to_end(asio::any_io_executor executor, asio::awaitable<TaskResult<T>> task,
                         std::string what) {
  std::promise<TaskResult<T>> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      std::move(executor), std::move(task),
      [&promise, what = std::move(what)](std::exception_ptr e, TaskResult<T> result) mutable {
        if (e)
          result = TaskResult<T>(std::unexpected(escaped_error(what, e)));
        promise.set_value(std::move(result));
      });
  return future.get();
}

}  // namespace quarvel::install
