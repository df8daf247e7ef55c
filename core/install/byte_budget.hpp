// The byte budget of one install run: one number over every chunk byte it holds in memory.
//
// A download reserves the most its chunk's stored and decoded bytes hold at once (chunk_room in
// chunk_fetch.hpp) before it asks a source for a byte, and the reservation (a BudgetLease) goes
// back piece by piece as the bytes leave memory: what the decode freed once it is done, the
// decoded bytes when the last reference to them goes
// (the board's copy released and the apply step's reference dropped, the staged file written, or
// the bytes placed). The board's 64 MiB of copies and the apply step's write buffer are inside the
// budget; the board keeps its own cap as before.
//
// Reservations are granted in the order they were asked for, so a large chunk is never starved
// by small ones behind it. A reservation larger than what is free (even one larger than the whole
// budget) is granted once no other download holds a reservation in flight: bytes that are only
// held (the board's copies, the apply buffer) may wait for that very chunk, so they never block
// it, and memory stays within the budget plus one chunk. A wait ends with "cancelled" as soon as
// the task is cancelled (its token's change wakes it).
//
// Rooms: a download of a large chunk receives and decodes it in one buffer, its room (chunk_room
// in chunk_fetch.hpp). When the last reference to the decoded bytes goes, the room comes back
// with its lease and is kept idle while the budget's free part holds it: the bytes held and the
// idle rooms together never pass the capacity, and a grant or hold that would make them pass it
// lets idle rooms go first. A reservation for a room is granted with an idle one of its size
// when there is one, so a file of many large chunks does not have the system map and fault in a
// fresh buffer for each. used() does not count idle rooms: they are the free part, only not yet
// handed back to the system. Thread: every member from any thread; the waits are coroutines
// resumed on their own executor.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/notice.hpp"
#include "core/async/task_token.hpp"
#include "core/base/error.hpp"

namespace quarvel::install {

class ByteBudget;
using ByteBudgetPtr = std::shared_ptr<ByteBudget>;

// A granted share of the budget; gives what it still holds back when it ends. Move-only.
class [[nodiscard]] BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(BudgetLease&& other) noexcept;
  BudgetLease& operator=(BudgetLease&& other) noexcept;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  ~BudgetLease();

  std::uint64_t bytes() const { return bytes_; }
  // The idle room granted with the lease (a reservation for a room), or an empty string.
  std::string take_room() { return std::move(room_); }
  // Ends the lease and offers room, its chunk's buffer no longer needed, to the idle rooms.
  void end_with_room(std::string room) noexcept;
  // Gives back all but keep bytes (nothing when it holds no more than that).
  void shrink_to(std::uint64_t keep) noexcept;
  // The bytes have arrived where they wait for the apply step (the board): they stay counted but
  // no longer stand in the way of a reservation larger than what is free.
  void settle() noexcept;
  void reset() noexcept;

 private:
  friend class ByteBudget;
  BudgetLease(ByteBudgetPtr budget, std::uint64_t bytes, bool in_flight)
      : budget_(std::move(budget)), bytes_(bytes), in_flight_(in_flight) {}
  ByteBudgetPtr budget_;
  std::uint64_t bytes_ = 0;
  bool in_flight_ = false;
  std::string room_;
};

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // Use make_budget.
  explicit ByteBudget(std::uint64_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::uint64_t capacity() const { return capacity_; }
  // Every byte granted and not yet given back, and the part of it held by downloads in flight.
  std::uint64_t used() const;
  std::uint64_t in_flight() const;
  std::size_t waiting() const;
  // The bytes of the idle rooms.
  std::uint64_t idle() const;

  // Waits until n bytes are granted (see the header's rules), or fails with "cancelled"
  // (cancelled) once token is cancelled. A pause does not end the wait. For a room, the grant
  // brings an idle room of at least n bytes and at most an eighth more when there is one, and
  // then the lease holds the room's whole size.
  asio::awaitable<Result<BudgetLease>> reserve(std::uint64_t n, const async::TaskToken& token,
                                               bool room = false);

  // n bytes at once, counted as held and never waited for (the apply step's write buffer).
  BudgetLease hold(std::uint64_t n);
  // n bytes held when they fit in the free part now and no reservation waits (a download goes
  // first); none otherwise. For work that can do without (the apply step's reads ahead).
  std::optional<BudgetLease> try_hold(std::uint64_t n);

 private:
  friend class BudgetLease;
  struct Waiter {
    std::uint64_t bytes = 0;
    bool wants_room = false;
    bool granted = false;
    std::string room;
    async::Notice wake;
  };
  void give_back(std::uint64_t n, bool in_flight, std::string room = {}) noexcept;
  void settle(std::uint64_t n) noexcept;
  // Grants the waiters at the front that may go; returns them to be woken outside the lock.
  std::deque<std::shared_ptr<Waiter>> grant_locked();
  bool may_grant_locked(std::uint64_t n) const;
  // The bytes granted for n, and the idle room that comes with them when room is asked for.
  std::uint64_t grant_one_locked(std::uint64_t n, bool room, std::string& out);
  // Lets idle rooms go while they and the bytes held pass the capacity.
  void trim_locked() noexcept;

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;                       // guarded by mutex_
  std::uint64_t in_flight_ = 0;                  // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_, in order of asking
  std::vector<std::string> idle_;                // guarded by mutex_
  std::uint64_t idle_bytes_ = 0;                 // guarded by mutex_: their capacities
};

ByteBudgetPtr make_budget(std::uint64_t capacity);

}  // namespace quarvel::install
