// Whether the caller of the running pass has abandoned it (cancelled the coroutine), so the pass
// stops before storing results that the abandonment cut short.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

namespace quarvel::remote {

inline asio::awaitable<bool> abandoned() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace quarvel::remote
