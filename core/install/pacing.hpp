// The two gates every transfer of a task passes: the pause gate (cancellable_wait, and its
// blocking form for the apply thread) and the shared rate limiter (throttle).
//
// Both read the task's TaskControl (task_control.hpp). The coroutines suspend on a steady timer of
// the awaiting coroutine's own executor and never block a thread; the gate is woken by the task
// token's change, never by a step; the limiter's lock is held only
// for the booking arithmetic, never across the sleep. Neither allocates beyond the coroutine frame.
// The only error is "cancelled" (cancelled), made new each time.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/base/error.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/task_control.hpp"

namespace quarvel::install {

using MonotonicClock = TaskControl::Clock;
// The limiter's reading of the monotonic clock; tests hand in their own.
using MonotonicNow = MonotonicClock::time_point (*)();

// The pause gate: fails with "cancelled" when the task is cancelled, returns when it is not
// paused, and otherwise waits for the resume or the cancel, which wake it at once (the task
// token's until_running).
asio::awaitable<Status> cancellable_wait(const TaskControl& control);

// The same gate for a blocking thread (the apply step between chunks, the repair scan between
// reads): blocks this thread until the resume or the cancel.
Status wait_while_paused(const TaskControl& control);

// One booking of the shared transfer budget.
struct TransferBooking {
  // The budget's next free instant after this piece.
  MonotonicClock::time_point next_free;
  // How long the piece must wait (zero when its booking does not reach past now).
  MonotonicClock::duration wait{};

  bool operator==(const TransferBooking&) const = default;
};

// The limiter's arithmetic for a piece of n bytes at limit bytes per second (limit > 0): the piece
// books n / limit seconds (double precision, rounded to whole nanoseconds) from the later of the
// previous booking and now less the idle credit (or now itself, while the clock reads less than the
// credit), and waits for the part of its booking beyond now. Pure.
TransferBooking book_transfer(MonotonicClock::time_point now,
                              std::optional<MonotonicClock::time_point> next_free,
                              std::uint64_t limit, std::uint64_t n,
                              MonotonicClock::duration idle_credit);

// Books a piece on the task's shared budget at the instant now, under the limiter lock, and returns
// its wait. With limit 0 nothing is booked and the wait is zero.
MonotonicClock::duration reserve_transfer(TaskControl& control, std::uint64_t n,
                                          MonotonicClock::time_point now,
                                          const EngineLimits& limits = {});

// The rate limiter for a body piece of n bytes that has just arrived: books it and sleeps its wait
// on the current executor's timer. A limit changed during the sleep applies from the next piece.
// Does not fail; a sleep cut short by the awaiting coroutine's cancellation just ends.
asio::awaitable<void> throttle(TaskControl& control, std::uint64_t n, EngineLimits limits = {},
                               MonotonicNow now = &MonotonicClock::now);

}  // namespace quarvel::install
