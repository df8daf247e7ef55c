// A value behind its own lock: copy it in or out, or run a short function on it under the lock.
//
// Locks are held only to copy a value in or out, never across a request, a sleep or a wait. An
// exception that escapes while the lock is held ends the program: a half-changed value must never
// be seen by another thread (the functions below are noexcept, so std::terminate runs).
//
// Debug builds count the Guarded locks each thread holds and keep the highest count any thread
// has reached, so tests can show that a reader that must take one lock at a time never holds two.
// They also count the times a point that must be reached holding no Guarded lock (a push to the
// page: expect_no_guarded_lock) was reached holding one; the tests' main fails the test during
// which that count rose.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace quarvel {

#ifndef NDEBUG
inline constexpr bool guarded_hold_counting = true;
#else
inline constexpr bool guarded_hold_counting = false;
#endif

namespace detail {

inline thread_local int guarded_held_here = 0;
inline std::atomic<int> guarded_hold_peak_seen{0};
inline std::atomic<int> held_at_no_lock_points_seen{0};

// Counts one held lock for its scope (nothing in release builds).
struct GuardedHold {
  GuardedHold() noexcept {
    if constexpr (guarded_hold_counting) {
      const int now = ++guarded_held_here;
      int peak = guarded_hold_peak_seen.load();
      while (now > peak && !guarded_hold_peak_seen.compare_exchange_weak(peak, now)) {
      }
    }
  }
  ~GuardedHold() {
    if constexpr (guarded_hold_counting)
      --guarded_held_here;
  }
  GuardedHold(const GuardedHold&) = delete;
  GuardedHold& operator=(const GuardedHold&) = delete;
};

}  // namespace detail

// The Guarded locks the calling thread holds now (always 0 in release builds).
inline int guarded_locks_held() {
  return detail::guarded_held_here;
}
// The most Guarded locks any one thread has held together since the last reset.
inline int guarded_hold_peak() {
  return detail::guarded_hold_peak_seen.load();
}
inline void reset_guarded_hold_peak() {
  detail::guarded_hold_peak_seen.store(0);
}

// Marks a point that must be reached holding no Guarded lock: counted when the calling thread holds
// one (nothing in release builds).
inline void expect_no_guarded_lock() noexcept {
  if constexpr (guarded_hold_counting) {
    if (detail::guarded_held_here != 0)
      detail::held_at_no_lock_points_seen.fetch_add(1);
  }
}
// The times a point marked with expect_no_guarded_lock was reached holding a Guarded lock since the
// last reset (always 0 in release builds).
inline int held_at_no_lock_points() {
  return detail::held_at_no_lock_points_seen.load();
}
inline void reset_held_at_no_lock_points() {
  detail::held_at_no_lock_points_seen.store(0);
}

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value.
  T get() const noexcept {
    std::lock_guard lock(mutex_);
    detail::GuardedHold hold;
    return value_;
  }

  // Replaces the whole value.
  void set(T value) noexcept {
    std::lock_guard lock(mutex_);
    detail::GuardedHold hold;
    value_ = std::move(value);
  }

  // Runs f(value&) under the lock and returns what it returns.
  template <typename F>
  decltype(auto) with(F&& f) noexcept {
    std::lock_guard lock(mutex_);
    detail::GuardedHold hold;
    return std::invoke(std::forward<F>(f), value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const noexcept {
    std::lock_guard lock(mutex_);
    detail::GuardedHold hold;
    return std::invoke(std::forward<F>(f), std::as_const(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quarvel
