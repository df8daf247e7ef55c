// The task token: the flags, the callbacks run at each change, and the waits they end.
#include "core/async/task_token.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

namespace quarvel::async {

Error cancelled_error() {
  return Error("cancelled", ErrorKind::cancelled);
}

void TaskToken::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  if (cancelled_.load() || paused_.load() == paused)
    return;
  paused_.store(paused);
  changed_locked();
}

void TaskToken::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_.load())
    return;
  cancelled_.store(true);
  paused_.store(false);
  changed_locked();
}

void TaskToken::changed_locked() const {
  changed_.notify_all();
  for (const auto& [id, callback] : callbacks_)
    callback();
}

TaskToken::Subscription TaskToken::on_change(std::function<void()> callback) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  return Subscription(this, id);
}

TaskToken::Subscription::Subscription(Subscription&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), id_(other.id_) {}

TaskToken::Subscription& TaskToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    token_ = std::exchange(other.token_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

TaskToken::Subscription::~Subscription() {
  reset();
}

void TaskToken::Subscription::reset() {
  if (!token_)
    return;
  std::function<void()> dropped;  // destroyed after the lock is let go
  {
    std::lock_guard lock(token_->mutex_);
    auto found = token_->callbacks_.find(id_);
    if (found != token_->callbacks_.end()) {
      dropped = std::move(found->second);
      token_->callbacks_.erase(found);
    }
  }
  token_ = nullptr;
}

template <typename Done>
asio::awaitable<void> TaskToken::wait_until(Done done, Clock::time_point deadline) const {
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the posted wake-ups, which may run after this frame ended.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_at(deadline);
  // A change cancels the timer's wait on the timer's own executor; on a serial executor the posted
  // cancel runs only once this coroutine is suspended in the wait, so no change is missed.
  Subscription subscription = on_change([executor, weak = std::weak_ptr(timer)] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock())
        alive->cancel();
    });
  });
  while (!done()) {
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
      co_return;  // the deadline passed
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return;
  }
}

asio::awaitable<Status> TaskToken::until_running() const {
  const auto done = [this] { return cancelled() || !paused(); };
  if (!done())
    co_await wait_until(done, Clock::time_point::max());
  if (cancelled())
    co_return fail(cancelled_error());
  // Still paused after the wait: either the awaiting coroutine's own cancellation ended it (a race
  // that ended first), which fails the gate, or a pause came back right after the resume that
  // woke it. Then the gate passes: the task did run at that moment, and the next gate waits for
  // the new pause, so a pause never fails a try.
  if (paused()) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return fail(cancelled_error());
  }
  co_return Status{};
}

Status TaskToken::until_running_blocking() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return cancelled() || !paused(); });
  if (cancelled())
    return fail(cancelled_error());
  return {};
}

asio::awaitable<bool> TaskToken::sleep(Clock::duration d) const {
  if (cancelled())
    co_return false;
  const auto now = Clock::now();
  const auto deadline = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  co_await wait_until([this] { return cancelled(); }, deadline);
  if (cancelled())
    co_return false;
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace quarvel::async
