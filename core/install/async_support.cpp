// The remembered wake-up and the Error of an escaped exception.
#include "core/install/async_support.hpp"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <stdexcept>

namespace quarvel::install {

void Notice::notify() {
  std::move_only_function<void()> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiter_) {
      waiter = std::move(waiter_);
      // A moved-from std::move_only_function may still test true, so it is emptied by hand;
      // otherwise the next notify could call it instead of setting pending_.
      waiter_ = nullptr;
    } else {
      // A flag, not a count: three notifies before a wait end just one wait, so the waiter must
      // recheck its own state.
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
        // Testing pending_ and storing the waiter share one lock, so no notify can fall between
        // them and be missed.
        std::unique_lock lock(mutex_);
        if (pending_) {
          pending_ = false;
          lock.unlock();
          complete();
          return;
        }
        waiter_ = std::move(complete);
      },
      asio::use_awaitable);
}

std::shared_ptr<WakeableSleep> WakeableSleep::make(asio::any_io_executor executor) {
  return std::shared_ptr<WakeableSleep>(new WakeableSleep(std::move(executor)));
}

WakeableSleep::WakeableSleep(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), timer_(strand_) {}

asio::awaitable<void> WakeableSleep::sleep(std::chrono::steady_clock::duration d) {
  if (woken_) {
    woken_ = false;
    co_return;
  }
  timer_.expires_after(d);
  std::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A wake during the wait set this before cancelling the timer; left set, it would end the next
  // sleep at once.
  woken_ = false;
}

void WakeableSleep::wake() {
  asio::post(strand_, [self = shared_from_this()] {
    // With no wait pending, cancel has nothing to end and this flag alone carries the wake.
    self->woken_ = true;
    self->timer_.cancel();
  });
}

}  // namespace quarvel::install
