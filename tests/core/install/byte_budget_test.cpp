// The byte budget: which reservations go at once and which wait, the order of the waiters, the
// leases giving bytes back, the task token ending a wait, and the idle rooms kept for reuse.
#include "core/install/byte_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;
using Reserved = Result<BudgetLease>;

// Generous: the machine may be loaded; an event that must come comes well within it.
constexpr auto kPatience = 20s;

class ByteBudgetTest : public ::testing::Test {
 protected:
  // Members end in reverse order: these tokens outlive the runtime, so a wait that a failed
  // assertion leaves behind never outlives the token it watches.
  std::deque<async::TaskToken> tokens_;
  std::unique_ptr<async::Runtime> runtime_ = async::Runtime::start({.pool_threads = 1});

  async::TaskToken& new_token() { return tokens_.emplace_back(); }

  // Starts a reservation on the runtime; its result arrives in the future.
  std::future<Reserved> start(const ByteBudgetPtr& budget, std::uint64_t n,
                              const async::TaskToken& token, bool room = false) {
    auto promise = std::make_shared<std::promise<Reserved>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime_->executor().get(), budget->reserve(n, token, room),
                   [promise](std::exception_ptr e, Reserved r) {
                     if (e)
                       r = fail(ErrorKind::other, "escaped");
                     promise->set_value(std::move(r));
                   });
    return future;
  }

  // Everything posted to the runtime before this call has run when it returns.
  void settle_runtime() {
    std::promise<void> done;
    asio::post(runtime_->executor().get(), [&done] { done.set_value(); });
    done.get_future().wait();
  }

  // Waits (bounded) until the reservation is granted or stands in the queue; true when granted.
  static bool granted_or_waiting(std::future<Reserved>& f, const ByteBudget& budget,
                                 std::size_t waiters) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (f.wait_for(1ms) == std::future_status::ready)
        return true;
      if (budget.waiting() == waiters)
        return false;
    }
    ADD_FAILURE() << "neither granted nor waiting";
    return false;
  }

  static BudgetLease granted(std::future<Reserved>& f) {
    if (f.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "not granted in time";
      return {};
    }
    auto r = f.get();
    if (!r) {
      ADD_FAILURE() << r.error().full_text();
      return {};
    }
    return std::move(*r);
  }
};

TEST_F(ByteBudgetTest, AReservationGoesWhenItFitsOrWhenNothingElseIsInFlight) {
  struct Case {
    const char* name;
    std::uint64_t held;       // bytes held that never block (the board's, the apply buffer)
    std::uint64_t in_flight;  // bytes of another download in flight
    std::uint64_t ask;
    bool at_once;
  };
  constexpr std::uint64_t cap = 100;
  const Case cases[] = {
      {"fits exactly", 0, 60, 40, true},
      {"one byte more", 0, 60, 41, false},
      {"held and in flight fill it exactly", 30, 30, 40, true},
      {"one byte more with held bytes", 30, 30, 41, false},
      {"larger than the whole budget, alone", 0, 0, 150, true},
      {"larger than what is free, only held bytes", 80, 0, 50, true},
      {"larger than the whole budget, another in flight", 0, 1, 150, false},
      {"nothing", 0, 100, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = make_budget(cap);
    async::TaskToken token;
    BudgetLease held = budget->hold(c.held);
    std::optional<BudgetLease> other;
    if (c.in_flight > 0) {
      auto first = start(budget, c.in_flight, token);
      other = granted(first);
    }
    auto asked = start(budget, c.ask, token);
    const bool at_once = granted_or_waiting(asked, *budget, 1);
    EXPECT_EQ(at_once, c.at_once);
    if (!at_once) {
      // The other download's bytes leave memory: now it goes.
      other.reset();
      BudgetLease lease = granted(asked);
      EXPECT_EQ(lease.bytes(), c.ask);
      EXPECT_EQ(budget->used(), c.held + c.ask);
    }
  }
}

// A first download holds most of the budget and others wait behind it in the order they asked (a
// small one behind a larger one, although it would fit beside the first); then one thing happens
// and the waiters get their bytes, or the cancelled one "cancelled".
TEST_F(ByteBudgetTest, WhatLetsTheQueueGo) {
  enum class Then {
    release_first,      // the first download's bytes leave memory
    settle_first,       // the first chunk reaches the board: still counted, no longer in flight
    pause_then_cancel,  // the first waiter's task is paused (nothing moves), then cancelled
  };
  struct Waiter {
    std::uint64_t bytes;
    bool granted;  // else its wait ends with "cancelled"
  };
  struct Case {
    const char* name;
    std::uint64_t first;
    // The first waiter is of the task that Then::pause_then_cancel pauses and cancels; the first
    // download and the other waiters are of another task.
    std::vector<Waiter> waiters;
    Then then;
    std::uint64_t used_after;
    std::uint64_t in_flight_after;
  };
  const Case cases[] = {
      {"waiters go in the order they asked",
       60,
       {{50, true}, {10, true}},
       Then::release_first,
       60,
       60},
      {"settling the only download in flight lets a large waiter go",
       80,
       {{90, true}},
       Then::settle_first,
       170,
       90},
      {"a cancel ends the wait, a pause does not; the one behind fits then",
       90,
       {{50, false}, {10, true}},
       Then::pause_then_cancel,
       100,
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = make_budget(100);
    async::TaskToken& task = new_token();
    async::TaskToken& other_task = new_token();
    auto first_wait = start(budget, c.first, other_task);
    BudgetLease first = granted(first_wait);
    std::vector<std::future<Reserved>> waits;
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      waits.push_back(start(budget, c.waiters[i].bytes, i == 0 ? task : other_task));
      ASSERT_FALSE(granted_or_waiting(waits.back(), *budget, i + 1)) << "waiter " << i;
    }

    switch (c.then) {
      case Then::release_first:
        first.reset();
        break;
      case Then::settle_first:
        first.settle();
        break;
      case Then::pause_then_cancel:
        task.pause();
        settle_runtime();
        EXPECT_EQ(budget->waiting(), c.waiters.size()) << "a pause ends no wait";
        EXPECT_NE(waits[0].wait_for(0s), std::future_status::ready);
        task.cancel();
        break;
    }

    std::vector<BudgetLease> leases;
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      SCOPED_TRACE("waiter " + std::to_string(i));
      if (c.waiters[i].granted) {
        leases.push_back(granted(waits[i]));
        EXPECT_EQ(leases.back().bytes(), c.waiters[i].bytes);
        continue;
      }
      ASSERT_EQ(waits[i].wait_for(kPatience), std::future_status::ready);
      auto r = waits[i].get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
      EXPECT_EQ(r.error().message(), "cancelled");
    }
    EXPECT_EQ(budget->used(), c.used_after);
    EXPECT_EQ(budget->in_flight(), c.in_flight_after);
    EXPECT_EQ(budget->waiting(), 0u);

    if (c.then == Then::pause_then_cancel) {
      auto late = start(budget, 1, task);
      ASSERT_EQ(late.wait_for(kPatience), std::future_status::ready);
      EXPECT_FALSE(late.get()) << "a cancelled task gets nothing more";
    }
  }
}

// A hold that may be refused (the apply step's reads ahead) takes only free bytes, and none while
// a download waits for room: the download goes first.
TEST_F(ByteBudgetTest, ATryHoldTakesOnlyFreeBytesAndNoneWhileADownloadWaits) {
  auto budget = make_budget(100);
  auto first = budget->try_hold(60);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget->used(), 60u);
  EXPECT_FALSE(budget->try_hold(41)) << "more than is free";

  async::TaskToken& token = new_token();
  auto other = start(budget, 1, token);
  BudgetLease in_flight = granted(other);  // another download's byte in flight
  auto waiting = start(budget, 50, token);
  ASSERT_FALSE(granted_or_waiting(waiting, *budget, 1)) << "39 bytes free: the download waits";
  EXPECT_FALSE(budget->try_hold(10)) << "it would fit, but a download waits";
  first.reset();
  BudgetLease second = granted(waiting);
  EXPECT_EQ(budget->used(), 51u);
  auto third = budget->try_hold(10);
  ASSERT_TRUE(third) << "nothing waits now";
  EXPECT_EQ(budget->used(), 61u);
}

TEST_F(ByteBudgetTest, LeasesGiveTheirBytesBack) {
  auto budget = make_budget(100);
  async::TaskToken token;
  auto first = start(budget, 70, token);
  BudgetLease lease = granted(first);
  EXPECT_EQ(budget->used(), 70u);
  // The stored bytes are decoded: 30 stay.
  lease.shrink_to(30);
  EXPECT_EQ(lease.bytes(), 30u);
  EXPECT_EQ(budget->used(), 30u);
  lease.shrink_to(50);  // never grows
  EXPECT_EQ(budget->used(), 30u);
  // On the board: still counted, no longer in flight.
  lease.settle();
  EXPECT_EQ(budget->used(), 30u);
  EXPECT_EQ(budget->in_flight(), 0u);
  BudgetLease moved = std::move(lease);
  EXPECT_EQ(lease.bytes(), 0u);
  EXPECT_EQ(budget->used(), 30u);
  moved.reset();
  EXPECT_EQ(budget->used(), 0u);
  // The apply buffer's share is taken at once, even past the budget.
  BudgetLease buffer = budget->hold(150);
  EXPECT_EQ(budget->used(), 150u);
  EXPECT_EQ(budget->in_flight(), 0u);
}

// Rooms given back with their leases stay idle while the free part of the budget holds them, and
// a reservation for a room gets the smallest idle one of its size (the very buffer, so no fresh
// memory); idle rooms go whenever what is held would pass the capacity with them.
TEST_F(ByteBudgetTest, IdleRoomsAreReusedWithinTheCapacity) {
  struct Case {
    const char* what;
    std::uint64_t held;                // held before the rooms come back, and all along
    std::vector<std::uint64_t> rooms;  // given back in this order
    std::uint64_t idle_before;         // idle once the rooms are back
    std::uint64_t ask;
    bool room;
    std::uint64_t granted_room;  // the size of the room that comes with the grant; 0: none
    std::uint64_t idle_after;
  };
  const Case cases[] = {
      {"a room of the size asked for", 0, {200}, 200, 200, true, 200, 0},
      {"a room up to an eighth larger", 0, {220}, 220, 200, true, 220, 0},
      {"a room much larger stays idle", 0, {300}, 300, 200, true, 0, 300},
      {"a smaller room stays idle", 0, {150}, 150, 200, true, 0, 150},
      {"no room unless one is asked for", 0, {200}, 200, 200, false, 0, 200},
      {"the smallest room that fits", 0, {220, 210, 224}, 654, 200, true, 210, 444},
      {"a grant that would pass the capacity lets idle rooms go",
       0,
       {200, 100},
       300,
       800,
       false,
       0,
       200},
      {"a room the free part cannot hold is not kept", 850, {200}, 0, 50, false, 0, 0},
  };
  auto& token = new_token();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = make_budget(1000);
    BudgetLease held = budget->hold(c.held);
    std::vector<const char*> buffers;
    for (const std::uint64_t size : c.rooms) {
      std::string room(size, 'r');
      ASSERT_EQ(room.capacity(), size);
      buffers.push_back(room.data());
      budget->hold(0).end_with_room(std::move(room));
    }
    EXPECT_EQ(budget->idle(), c.idle_before);
    auto asked = start(budget, c.ask, token, c.room);
    BudgetLease lease = granted(asked);
    const std::string room = lease.take_room();
    if (c.granted_room == 0) {
      EXPECT_TRUE(room.empty()) << "a room of " << room.capacity();
      EXPECT_EQ(lease.bytes(), c.ask);
    } else {
      EXPECT_EQ(room.capacity(), c.granted_room);
      const std::size_t given = static_cast<std::size_t>(
          std::find(c.rooms.begin(), c.rooms.end(), c.granted_room) - c.rooms.begin());
      ASSERT_LT(given, buffers.size());
      EXPECT_EQ(room.data(), buffers[given]) << "the very buffer given back";
      EXPECT_EQ(lease.bytes(), c.granted_room) << "the lease holds the room's whole size";
    }
    EXPECT_EQ(budget->used(), c.held + lease.bytes());
    EXPECT_EQ(budget->idle(), c.idle_after);
    EXPECT_LE(budget->used() + budget->idle(), budget->capacity());
  }
}

}  // namespace
}  // namespace quarvel::install
