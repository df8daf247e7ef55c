// Blocking work handed to the runtime's pool, awaited by a coroutine: on_pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async/executors.hpp"
#include "core/async/task_token.hpp"
#include "core/base/error.hpp"

namespace quarvel::async {

// What on_pool gives for work returning R: R itself when it is a Result or a Status, Status for
// void, Result<R> for a plain value. Never a Result of a Result.
template <typename R>
struct PoolResultOf {
  using type = Result<R>;
};
template <>
struct PoolResultOf<void> {
  using type = Status;
};
template <typename U>
struct PoolResultOf<Result<U>> {
  using type = Result<U>;
};
template <typename R>
using PoolResult = typename PoolResultOf<R>::type;

// Runs the pool's work once and gives its result; an escaped exception becomes
// "{what}: {exception text}". The work and what it holds end here, before the waiter can resume.
template <typename F>
PoolResult<std::invoke_result_t<F&>> run_pool_work(F&& fn, const char* what) {
  using R = std::invoke_result_t<F&>;
  std::remove_cvref_t<F> job = std::move(fn);
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (...) {
    return std::unexpected(escaped_error(what, std::current_exception()));
  }
}

// Runs fn() on pool and resumes the awaiting coroutine with its result, on the coroutine's own
// executor (a post; the executor is held busy until then). An exception that escapes fn becomes
// "{what}: {exception text}" (kind other). Not a coroutine itself: fn is moved straight into the
// pool's work item, never kept in a frame. Pass fn as a named local moved in, never as a lambda
// written inside the co_await expression (the g++ 12 rule of async.hpp).
template <typename F>
asio::awaitable<PoolResult<std::invoke_result_t<F&>>> on_pool(PoolExecutor pool, F fn,
                                                              const char* what) {
  using R = std::invoke_result_t<F&>;
  using Out = PoolResult<R>;
  auto initiation = [pool = pool.get(), fn = std::move(fn), what](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [fn = std::move(fn), what, handler = std::move(handler),
                      work = std::move(work)]() mutable {
      Out out = run_pool_work(std::move(fn), what);
      auto executor = work.get_executor();
      asio::post(executor,
                 [handler = std::move(handler), out = std::move(out),
                  work = std::move(work)]() mutable { std::move(handler)(std::move(out)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(std::move(initiation),
                                                                        asio::use_awaitable);
}

// The same, for work of a task: while the work waits in the pool's queue, a cancel of token ends
// the wait at once with the token's "cancelled" (cancelled_error), and the work's body never runs.
// Work that has started runs to its end (it hears the token itself if it must stop early) and its
// result is given as it is. token must outlive the wait, as it does for the task that awaits it.
template <typename F>
asio::awaitable<PoolResult<std::invoke_result_t<F&>>> on_pool(PoolExecutor pool, F fn,
                                                              const char* what,
                                                              const TaskToken& token) {
  using R = std::invoke_result_t<F&>;
  using Out = PoolResult<R>;
  auto initiation = [pool = pool.get(), fn = std::move(fn), what, &token](auto handler) mutable {
    using Handler = decltype(handler);
    using Guard = asio::executor_work_guard<asio::associated_executor_t<Handler>>;
    // Who ends the wait: the pool's work when it starts, or the cancel while the work is queued.
    // Exactly one of them claims it; the other does nothing.
    struct Wait {
      Wait(Handler h, Guard w) : handler(std::move(h)), work(std::move(w)) {}
      Handler handler;
      Guard work;
      std::atomic<bool> claimed{false};
      TaskToken::Subscription watch;  // ended on the waiter's executor, before the handler runs
      bool claim() { return !claimed.exchange(true); }
    };
    Guard guard = asio::make_work_guard(asio::get_associated_executor(handler));
    auto wait = std::make_shared<Wait>(std::move(handler), std::move(guard));
    // Ends the wait with out on the waiter's executor; the last reference to the wait goes there.
    const auto finish = [](std::shared_ptr<Wait> claimed_wait, Out out) {
      auto to = claimed_wait->work.get_executor();
      asio::post(to, [claimed_wait = std::move(claimed_wait), out = std::move(out)]() mutable {
        claimed_wait->watch.reset();
        auto work = std::move(claimed_wait->work);
        std::move(claimed_wait->handler)(std::move(out));
      });
    };
    // The callback runs under the token's lock: it only claims and posts, and holds the wait
    // weakly so that the subscription inside the wait is never a cycle.
    wait->watch = token.on_change([weak = std::weak_ptr<Wait>(wait), &token, finish] {
      if (!token.cancelled())
        return;
      if (auto alive = weak.lock(); alive && alive->claim())
        finish(std::move(alive), Out(std::unexpected(cancelled_error())));
    });
    if (token.cancelled() && wait->claim())
      finish(wait, Out(std::unexpected(cancelled_error())));
    asio::post(pool, [fn = std::move(fn), what, wait = std::move(wait), finish]() mutable {
      if (!wait->claim())
        return;  // cancelled while it was queued: the waiter has its answer already
      finish(std::move(wait), run_pool_work(std::move(fn), what));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(std::move(initiation),
                                                                        asio::use_awaitable);
}

// Work handed to the pool by a thread of its own that waits for it itself (the apply step's reads
// ahead). fn must not throw; whatever it ends, it tells its waiter.
template <typename F>
void post_work(const PoolExecutor& pool, F fn) {
  asio::post(pool.get(), std::move(fn));
}

}  // namespace quarvel::async
