// A value behind its own lock: copy it in or out, or run a short function on it under the lock.
//
// Locks are held only to copy a value in or out, never across a request, a sleep or a wait. An
// exception that escapes while the lock is held ends the program: a half-changed value must never
// be seen by another thread (the functions below are noexcept, so std::terminate runs).
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace quarvel {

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
    return value_;
  }

  // Replaces the whole value.
  void set(T value) noexcept {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Runs f(value&) under the lock and returns what it returns.
  template <typename F>
  decltype(auto) with(F&& f) noexcept {
    std::lock_guard lock(mutex_);
    return std::invoke(std::forward<F>(f), value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const noexcept {
    std::lock_guard lock(mutex_);
    return std::invoke(std::forward<F>(f), std::as_const(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quarvel
