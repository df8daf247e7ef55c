// Spawned coroutines that report to a handle: JoinHandle, JoinSet, and run_to_end for a blocking
// caller. Nothing is detached: an exception that escapes a task becomes its Error ("{what}:
// {exception text}", kind other).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/async/executors.hpp"
#include "core/async/notice.hpp"
#include "core/base/error.hpp"

namespace quarvel::async {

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
  static JoinHandle spawn(const SerialExecutor& executor, asio::awaitable<TaskResult<T>> task,
                          std::string what) {
    JoinHandle handle;
    handle.state_ = std::make_shared<State>();
    auto state = handle.state_;
    asio::co_spawn(
        executor.get(), std::move(task),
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

  void spawn(const SerialExecutor& executor, asio::awaitable<TaskResult<T>> task,
             std::string what) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    auto state = state_;
    asio::co_spawn(
        executor.get(), std::move(task),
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
      if (auto ended = try_next())
        co_return ended;
      if (size() == 0)
        co_return std::nullopt;
      co_await state_->changed.wait();
    }
  }

  // The result of a task that has already ended, without waiting; none when none has. A caller
  // that spawns tasks for as long as it runs takes their ends as it goes, so that the set holds
  // only the results not yet taken instead of one per task it ever spawned.
  std::optional<TaskResult<T>> try_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->ended.empty())
      return std::nullopt;
    TaskResult<T> out = std::move(state_->ended.front());
    state_->ended.pop_front();
    --state_->running;
    return out;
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

// Runs one coroutine to its end on executor and blocks the calling thread until then. Never call
// it on a thread of that executor. An escaped exception becomes "{what}: ...".
template <typename T>
TaskResult<T> run_to_end(const SerialExecutor& executor, asio::awaitable<TaskResult<T>> task,
                         std::string what) {
  std::promise<TaskResult<T>> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      executor.get(), std::move(task),
      [&promise, what = std::move(what)](std::exception_ptr e, TaskResult<T> result) mutable {
        if (e)
          result = TaskResult<T>(std::unexpected(escaped_error(what, e)));
        promise.set_value(std::move(result));
      });
  return future.get();
}

}  // namespace quarvel::async
