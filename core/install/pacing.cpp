// The pause gate and the shared rate limiter of a task's transfers.
#include "core/install/pacing.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <mutex>

namespace quarvel::install {
namespace {

using Duration = MonotonicClock::duration;
using TimePoint = MonotonicClock::time_point;

// A booking longer than this (about 146 years) is cut to it, so the instant arithmetic never
// overflows whatever the piece and the limit.
constexpr Duration kMaxBooking = std::chrono::nanoseconds(std::int64_t{1} << 62);

Duration booking_length(std::uint64_t limit, std::uint64_t n) {
  const double ns = static_cast<double>(n) / static_cast<double>(limit) * 1e9;
  if (!(ns < static_cast<double>(kMaxBooking.count())))
    return kMaxBooking;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(std::llround(ns)));
}

TimePoint saturating_add(TimePoint t, Duration d) {
  if (t.time_since_epoch() > Duration::max() - d)
    return TimePoint(Duration::max());
  return t + d;
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Books n bytes on the task's budget with the clock read under the limiter lock, so concurrent
// pieces book in the order of their readings. Limit 0 takes no lock and books nothing.
template <typename Now>
Duration book_on(TaskControl& control, std::uint64_t n, const EngineLimits& limits, Now now) {
  const std::uint64_t limit = control.limit.load();
  if (limit == 0)
    return Duration::zero();
  std::lock_guard lock(control.next_free_mutex);
  const TransferBooking booking =
      book_transfer(now(), control.next_free, limit, n, limits.throttle_idle_credit);
  control.next_free = booking.next_free;
  return booking.wait;
}

}  // namespace

asio::awaitable<Status> cancellable_wait(const TaskControl& control) {
  co_return co_await control.until_running();
}

Status wait_while_paused(const TaskControl& control) {
  return control.until_running_blocking();
}

TransferBooking book_transfer(TimePoint now, std::optional<TimePoint> next_free,
                              std::uint64_t limit, std::uint64_t n, Duration idle_credit) {
  if (limit == 0)
    return {next_free.value_or(now), Duration::zero()};
  const TimePoint floor = now.time_since_epoch() < idle_credit ? now : now - idle_credit;
  const TimePoint start = (next_free && *next_free > floor) ? *next_free : floor;
  const TimePoint booked = saturating_add(start, booking_length(limit, n));
  return {booked, booked > now ? booked - now : Duration::zero()};
}

Duration reserve_transfer(TaskControl& control, std::uint64_t n, TimePoint now,
                          const EngineLimits& limits) {
  return book_on(control, n, limits, [now] { return now; });
}

asio::awaitable<void> throttle(TaskControl& control, std::uint64_t n, EngineLimits limits,
                               MonotonicNow now) {
  const Duration wait = book_on(control, n, limits, now);
  if (wait > Duration::zero())
    co_await sleep_for(wait);
}

}  // namespace quarvel::install
