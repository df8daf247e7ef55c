// The remembered wake-up: a stored completion posted to the waiter's executor.
#include "core/async/notice.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quarvel::async {

// Whichever of notify() and wait() takes mutex_ first leaves a mark, pending_ or waiter_, and the
// other consumes it. Both run the completion after unlocking, and it only posts the handler. Three
// notifies before a wait end just one wait.
void Notice::notify() {
  std::move_only_function<void()> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiter_) {
      waiter = std::move(waiter_);
      // A moved-from move_only_function is in an unspecified state, so it is emptied explicitly
      // for the next test of waiter_.
      waiter_ = nullptr;
    } else {
      pending_ = true;
    }
  }
  if (waiter)
    waiter();
}

asio::awaitable<void> Notice::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto complete = [handler = std::move(handler), work = std::move(work)]() mutable {
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
            std::move(handler)();
          });
        };
        std::unique_lock lock(mutex_);
        if (pending_) {
          pending_ = false;
          lock.unlock();
          complete();
          return;
        }
        // Stored under the same lock that saw pending_ false, so no notify can slip in between.
        waiter_ = std::move(complete);
      },
      asio::use_awaitable);
}

}  // namespace quarvel::async
