// Blocking work handed to the runtime's pool, awaited by a coroutine: on_pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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

// Runs fn() on pool and resumes the awaiting coroutine with its result, on the coroutine's own
// executor (a post; the executor is held busy until then). An exception that escapes fn becomes
// "{what}: {exception text}" (kind other). Not a coroutine itself: fn is moved straight into the
// pool's work item, never kept in a frame. Pass fn as a named local moved in, never as a lambda
// written inside the co_await expression (the g++ 12 rule of async.hpp).
template <typename F>
asio::awaitable<PoolResult<std::invoke_result_t<F&>>> on_pool(asio::any_io_executor pool, F fn,
                                                              const char* what) {
  using R = std::invoke_result_t<F&>;
  using Out = PoolResult<R>;
  auto initiation = [pool = std::move(pool), fn = std::move(fn), what](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [fn = std::move(fn), what, handler = std::move(handler),
                      work = std::move(work)]() mutable {
      std::optional<Out> out;
      {
        // The work and what it holds end here, before the waiter can resume.
        F job = std::move(fn);
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            out.emplace();
          } else {
            out.emplace(job());
          }
        } catch (...) {
          out.emplace(std::unexpected(escaped_error(what, std::current_exception())));
        }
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

}  // namespace quarvel::async
