// The wakeable sleep: a timer on a strand, cancelled by a wake.
#include "core/async/wakeable_sleep.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace quarvel::async {

// A single strand carries both the timer and the flag, so a wake from another thread is posted
// there and needs no lock.
std::shared_ptr<WakeableSleep> WakeableSleep::make(const SerialExecutor& executor) {
  return std::shared_ptr<WakeableSleep>(new WakeableSleep(executor));
}

WakeableSleep::WakeableSleep(const SerialExecutor& executor)
    : strand_(asio::make_strand(executor.get())), timer_(strand_) {}

asio::awaitable<void> WakeableSleep::sleep(std::chrono::steady_clock::duration d) {
  if (woken_) {
    woken_ = false;
    co_return;
  }
  timer_.expires_after(d);
  std::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The wake that ended this wait also set the flag; left set, it would make the next sleep return
  // at once for the same wake.
  woken_ = false;
}

void WakeableSleep::wake() {
  asio::post(strand_, [self = shared_from_this()] {
    self->woken_ = true;
    self->timer_.cancel();
  });
}

}  // namespace quarvel::async
