// The one race of an operation against a deadline: with_deadline.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async/task_token.hpp"

namespace quarvel::async {

template <typename T>
struct DeadlineResultOf {
  using type = std::optional<T>;
};
template <>
struct DeadlineResultOf<void> {
  using type = bool;
};
// What with_deadline gives for an operation of T: the value (void: true), or none (false) when the
// deadline came first.
template <typename T>
using DeadlineResult = typename DeadlineResultOf<T>::type;

// Runs op against a timer of d on the awaiting coroutine's executor. The first to end wins; the
// other is cancelled through its cancellation slot and awaited, so nothing of op outlives the call.
// An exception of op is rethrown. Built from named awaitables (the g++ 12 rule of async.hpp): pass
// op as a named local moved in, and await the call's result as a named local too.
template <typename T>
asio::awaitable<DeadlineResult<T>> with_deadline(asio::awaitable<T> op,
                                                 std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto deadline = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(op) || std::move(deadline));
  if constexpr (std::is_void_v<T>) {
    co_return first.index() == 0;
  } else {
    if (first.index() != 0)
      co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  }
}

// The same race with the task's cancel as a third end: none (false) at the deadline or as soon as
// token is cancelled, whichever comes first; a pause ends nothing.
template <typename T>
asio::awaitable<DeadlineResult<T>> with_deadline(asio::awaitable<T> op,
                                                 std::chrono::steady_clock::duration d,
                                                 const TaskToken& token) {
  using namespace asio::experimental::awaitable_operators;
  auto deadline = token.sleep(d);
  auto first = co_await (std::move(op) || std::move(deadline));
  if constexpr (std::is_void_v<T>) {
    co_return first.index() == 0;
  } else {
    if (first.index() != 0)
      co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  }
}

}  // namespace quarvel::async
