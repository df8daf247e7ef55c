// Work on a named thread of its own (the apply step), joined from a coroutine.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/async/notice.hpp"
#include "core/base/error.hpp"

namespace quarvel::async {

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

}  // namespace quarvel::async
