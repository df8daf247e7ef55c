// The resumable GET's try loop: requests, waits and log lines around the ResumeState decisions.
#include "core/net/resumable_get.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/cancellation_state.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/task_token.hpp"
#include "core/log/log.hpp"
#include "core/net/curl_loop.hpp"

namespace quarvel::net {

std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t k) {
  if (k == 0)
    return std::chrono::nanoseconds::zero();
  return base * (std::int64_t{1} << std::min(k - 1, backoff_max_doublings));
}

namespace {

// Whether the caller cancelled this call. A cancel that lands while a completion is already on its
// way finds no wait to end; it is seen here before the next wait starts.
asio::awaitable<bool> cancel_requested() {
  const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  co_return cancel_state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_with_retry(const HttpClient& client, std::string url,
                                                      std::uint32_t attempts,
                                                      std::chrono::nanoseconds base_delay) {
  // A cancel ends the call with a cancelled result, never with an exception from the next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Timings timings = client.timings();
  ResumeState state;
  for (std::uint32_t k = 0; k < attempts; ++k) {
    if (co_await cancel_requested())
      co_return fail(async::cancelled_error());
    if (k >= 1 && base_delay > std::chrono::nanoseconds::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(backoff_delay(base_delay, k));
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || co_await cancel_requested())
        co_return fail(async::cancelled_error());
    }

    Request request;
    request.url = url;
    if (const auto range = state.begin_try()) {
      request.headers.emplace_back("Range", range->range);
      request.headers.emplace_back("If-Range", range->if_range);
    }
    Transfer transfer = client.start(std::move(request));

    ResumeState::Step step;
    auto head = co_await transfer.head(timings.answer_deadline);
    if (!head) {
      if (head.error().kind() == ErrorKind::cancelled)
        co_return fail(std::move(head.error()));
      step = state.send_failed(head.error());
    } else if (!head->has_value()) {
      step = state.answer_deadline_passed(timings.answer_deadline);
    } else {
      step = state.head((*head)->status, (*head)->headers);
    }

    while (step.next == ResumeState::Next::read_body) {
      if (co_await cancel_requested())
        co_return fail(async::cancelled_error());
      auto read = co_await transfer.next(timings.read_deadline);
      if (!read) {
        if (read.error().kind() == ErrorKind::cancelled)
          co_return fail(std::move(read.error()));
        step = state.read_failed(read.error());
      } else if (read->kind == BodyRead::Kind::deadline_passed) {
        step = state.read_deadline_passed(timings.read_deadline);
      } else if (read->kind == BodyRead::Kind::end) {
        step = state.body_end();
      } else {
        step = state.piece(read->bytes);
      }
    }

    if (!step.log.empty())
      log::log_line(fmt::format("launcher: get {} attempt {}: {}", url, k + 1, step.log));
    if (step.next == ResumeState::Next::done)
      co_return state.take_body();
    if (step.next == ResumeState::Next::stop)
      co_return fail(std::move(*step.error));
    // Next try: the transfer is dropped here, which stops whatever is left of its answer.
  }
  Error last = state.last_error();
  co_return fail(std::move(last).wrap("get {}", url));
}

asio::awaitable<Result<std::string>> fetch_with_default_backoff(const HttpClient& client,
                                                                std::string url,
                                                                std::uint32_t attempts) {
  const auto base = client.timings().default_backoff_base;
  co_return co_await fetch_with_retry(client, std::move(url), attempts, base);
}

}  // namespace quarvel::net
