// The byte budget's grants, waits and leases.
#include "core/install/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace quarvel::install {

BudgetLease::BudgetLease(BudgetLease&& other) noexcept
    : budget_(std::move(other.budget_)),
      bytes_(std::exchange(other.bytes_, 0)),
      in_flight_(std::exchange(other.in_flight_, false)),
      room_(std::move(other.room_)) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
    in_flight_ = std::exchange(other.in_flight_, false);
    room_ = std::move(other.room_);
  }
  return *this;
}

BudgetLease::~BudgetLease() {
  reset();
}

void BudgetLease::shrink_to(std::uint64_t keep) noexcept {
  if (!budget_ || bytes_ <= keep)
    return;
  budget_->give_back(bytes_ - keep, in_flight_);
  bytes_ = keep;
}

void BudgetLease::settle() noexcept {
  if (!budget_ || !in_flight_)
    return;
  budget_->settle(bytes_);
  in_flight_ = false;
}

void BudgetLease::reset() noexcept {
  if (budget_ && bytes_ > 0)
    budget_->give_back(bytes_, in_flight_);
  budget_.reset();
  bytes_ = 0;
  in_flight_ = false;
}

void BudgetLease::end_with_room(std::string room) noexcept {
  if (budget_)
    budget_->give_back(bytes_, in_flight_, std::move(room));
  budget_.reset();
  bytes_ = 0;
  in_flight_ = false;
}

ByteBudgetPtr make_budget(std::uint64_t capacity) {
  return std::make_shared<ByteBudget>(capacity);
}

std::uint64_t ByteBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t ByteBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::uint64_t ByteBudget::idle() const {
  std::lock_guard lock(mutex_);
  return idle_bytes_;
}

std::uint64_t ByteBudget::grant_one_locked(std::uint64_t n, bool room, std::string& out) {
  if (room) {
    // The smallest idle room that fits, wasting at most an eighth of it.
    std::size_t best = idle_.size();
    for (std::size_t i = 0; i < idle_.size(); ++i) {
      const std::uint64_t size = idle_[i].capacity();
      if (size >= n && size - n <= n / 8 &&
          (best == idle_.size() || size < idle_[best].capacity())) {
        best = i;
      }
    }
    if (best != idle_.size()) {
      std::swap(idle_[best], idle_.back());
      out = std::move(idle_.back());
      idle_.pop_back();
      idle_bytes_ -= out.capacity();
      n = out.capacity();
    }
  }
  used_ += n;
  in_flight_ += n;
  trim_locked();
  return n;
}

void ByteBudget::trim_locked() noexcept {
  while (!idle_.empty() && used_ + idle_bytes_ > capacity_) {
    idle_bytes_ -= idle_.back().capacity();
    idle_.pop_back();
  }
}

bool ByteBudget::may_grant_locked(std::uint64_t n) const {
  // Alone in flight, a reservation goes even when it is larger than what is free: what is only
  // held may be waiting for it.
  return in_flight_ == 0 || (used_ <= capacity_ && n <= capacity_ - used_);
}

std::deque<std::shared_ptr<ByteBudget::Waiter>> ByteBudget::grant_locked() {
  std::deque<std::shared_ptr<Waiter>> granted;
  while (!waiters_.empty() && may_grant_locked(waiters_.front()->bytes)) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->bytes = grant_one_locked(waiter->bytes, waiter->wants_room, waiter->room);
    waiter->granted = true;
    granted.push_back(std::move(waiter));
  }
  return granted;
}

asio::awaitable<Result<BudgetLease>> ByteBudget::reserve(std::uint64_t n,
                                                         const async::TaskToken& token, bool room) {
  if (token.cancelled())
    co_return fail(async::cancelled_error());
  auto self = shared_from_this();
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = n;
  waiter->wants_room = room;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && may_grant_locked(n)) {
      std::string granted_room;
      const std::uint64_t granted = grant_one_locked(n, room, granted_room);
      BudgetLease lease(std::move(self), granted, true);
      lease.room_ = std::move(granted_room);
      co_return std::move(lease);
    }
    waiters_.push_back(waiter);
  }
  // A cancel wakes the wait; the token's callback only gives the wake-up.
  const auto watch = token.on_change([waiter] { waiter->wake.notify(); });
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted)
        break;
      if (token.cancelled()) {
        std::erase(waiters_, waiter);
        // The waiter may have stood in front of others that fit now.
        auto granted = grant_locked();
        for (auto& w : granted)
          w->wake.notify();
        co_return fail(async::cancelled_error());
      }
    }
    co_await waiter->wake.wait();
  }
  // Granted: a cancel that came with it is the fetch's to see at its pause gate. The grant was
  // made under the lock, which this side took since.
  BudgetLease lease(std::move(self), waiter->bytes, true);
  lease.room_ = std::move(waiter->room);
  co_return std::move(lease);
}

BudgetLease ByteBudget::hold(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  used_ += n;
  trim_locked();
  return BudgetLease(shared_from_this(), n, false);
}

std::optional<BudgetLease> ByteBudget::try_hold(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || used_ > capacity_ || n > capacity_ - used_)
    return std::nullopt;
  used_ += n;
  trim_locked();
  return BudgetLease(shared_from_this(), n, false);
}

void ByteBudget::give_back(std::uint64_t n, bool in_flight, std::string room) noexcept {
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(used_, n);
    if (in_flight)
      in_flight_ -= std::min(in_flight_, n);
    // Kept only while the free part holds it; a room that cannot be kept goes with this call.
    const std::uint64_t size = room.capacity();
    if (size > std::string().capacity() && used_ + idle_bytes_ + size <= capacity_) {
      try {
        idle_.push_back(std::move(room));
        idle_bytes_ += size;
      } catch (...) {
        // No room for its entry: it goes back to the system.
      }
    }
    granted = grant_locked();
  }
  for (auto& w : granted)
    w->wake.notify();
}

void ByteBudget::settle(std::uint64_t n) noexcept {
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    in_flight_ -= std::min(in_flight_, n);
    granted = grant_locked();
  }
  for (auto& w : granted)
    w->wake.notify();
}

}  // namespace quarvel::install
