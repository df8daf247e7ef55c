// A remembered wake-up for one waiting coroutine, given from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <mutex>

namespace quarvel::async {

// notify() wakes the waiter, or is remembered (once) when nobody waits, so a notify is never lost.
// The waiter is resumed on its own executor (a post), held busy until then. One waiter at a time.
class Notice {
 public:
  void notify();
  asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool pending_ = false;                    // guarded by mutex_
  std::move_only_function<void()> waiter_;  // guarded by mutex_
};

}  // namespace quarvel::async
