// The pause and cancel of one long task, told to every waiter at once: the task token.
//
// The page's commands pause, resume and cancel a task from the UI thread; whoever waits on the task
// (a transfer, a sleep, the pause gate, the chunk board, a blocking thread) is woken by the change
// itself, never by looking at a flag again after a step. Three ways to hear a change:
// - the coroutine waits here (until_running, sleep), which end at the change;
// - a blocking thread's gate (until_running_blocking), on the token's condition variable;
// - a Subscription: a short callback run at every change, for a wait that lives elsewhere (it
//   cancels a transfer, wakes the board's condition variable).
// Cancel is never undone and clears paused; a pause after a cancel changes nothing. The flags are
// read without a lock; every change is made under the token's lock, and the callbacks run under it
// too, on the thread that made the change, so a Subscription that has ended is never called again.
// A callback must be short and must not touch the token. Thread: every member from any thread; the
// coroutine waits on a serial executor (the runtime of runtime.hpp), which a posted wake-up cannot
// overtake.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "core/base/error.hpp"

namespace quarvel::async {

// What a wait that a cancel ended gives: "cancelled" (kind cancelled).
Error cancelled_error();

class TaskToken {
 public:
  using Clock = std::chrono::steady_clock;

  TaskToken() = default;
  TaskToken(const TaskToken&) = delete;
  TaskToken& operator=(const TaskToken&) = delete;

  void pause() { set_paused(true); }
  void resume() { set_paused(false); }
  void set_paused(bool paused);
  void cancel();

  bool paused() const { return paused_.load(); }
  bool cancelled() const { return cancelled_.load(); }

  // Calls back at every change until it ends. Move-only; ending it waits for a callback that runs.
  class [[nodiscard]] Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class TaskToken;
    Subscription(const TaskToken* token, std::uint64_t id) : token_(token), id_(id) {}
    const TaskToken* token_ = nullptr;
    std::uint64_t id_ = 0;
  };
  Subscription on_change(std::function<void()> callback) const;

  // The pause gate: returns at once while the task runs, waits while it is paused, and fails with
  // "cancelled" (cancelled) as soon as it is cancelled. The awaiting coroutine's own cancellation
  // (a race that ended first) ends the wait with "cancelled" too. A pause that comes again right
  // after the resume that woke it lets it pass (the next gate waits): only a cancel fails it.
  asio::awaitable<Status> until_running() const;
  // The same gate for a blocking thread (the apply step, the repair scan).
  Status until_running_blocking() const;
  // Sleeps d, or less: false as soon as the task is cancelled, or the awaiting coroutine is.
  // A pause does not end it.
  asio::awaitable<bool> sleep(Clock::duration d) const;

 private:
  void changed_locked() const;
  // Waits on the runtime's timer until done() holds, the deadline passes or the awaiting coroutine
  // is cancelled; done() is looked at after each change of the token, never on a step.
  template <typename Done>
  asio::awaitable<void> wait_until(Done done, Clock::time_point deadline) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> paused_{false};                                   // written under mutex_
  std::atomic<bool> cancelled_{false};                                // written under mutex_
  mutable std::uint64_t next_id_ = 1;                                 // guarded by mutex_
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;  // guarded by mutex_
};

}  // namespace quarvel::async
