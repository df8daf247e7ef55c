// The byte budget: which reservations go at once and which wait, the order of the waiters, the
// leases giving bytes back, and the task token ending a wait.
#include "core/install/byte_budget.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "core/async/runtime.hpp"

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;
using Reserved = Result<BudgetLease>;

// Generous: the machine may be loaded; an event that must come comes well within it.
constexpr auto kPatience = 20s;

class ByteBudgetTest : public ::testing::Test {
 protected:
  std::unique_ptr<async::Runtime> runtime_ = async::Runtime::start({.pool_threads = 1});

  // Starts a reservation on the runtime; its result arrives in the future.
  std::future<Reserved> start(const ByteBudgetPtr& budget, std::uint64_t n,
                              const async::TaskToken& token) {
    auto promise = std::make_shared<std::promise<Reserved>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime_->executor(), budget->reserve(n, token),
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
    asio::post(runtime_->executor(), [&done] { done.set_value(); });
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

TEST_F(ByteBudgetTest, WaitersGoInTheOrderTheyAsked) {
  auto budget = make_budget(100);
  async::TaskToken token;
  auto first = start(budget, 60, token);
  BudgetLease a = granted(first);
  auto large = start(budget, 50, token);
  ASSERT_FALSE(granted_or_waiting(large, *budget, 1));
  // Would fit beside the first, but the larger one asked before it.
  auto small = start(budget, 10, token);
  ASSERT_FALSE(granted_or_waiting(small, *budget, 2));
  a.reset();
  BudgetLease b = granted(large);
  BudgetLease c = granted(small);
  EXPECT_EQ(budget->used(), 60u);
  EXPECT_EQ(budget->in_flight(), 60u);
  EXPECT_EQ(budget->waiting(), 0u);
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

TEST_F(ByteBudgetTest, SettlingTheOnlyDownloadInFlightLetsALargeWaiterGo) {
  auto budget = make_budget(100);
  async::TaskToken token;
  auto first = start(budget, 80, token);
  BudgetLease on_board = granted(first);
  auto large = start(budget, 90, token);
  ASSERT_FALSE(granted_or_waiting(large, *budget, 1));
  // The first chunk reached the board, which may keep it until the apply step needs the second.
  on_board.settle();
  BudgetLease lease = granted(large);
  EXPECT_EQ(budget->used(), 170u);
}

TEST_F(ByteBudgetTest, ACancelEndsTheWaitAndAPauseDoesNot) {
  auto budget = make_budget(100);
  async::TaskToken token;
  async::TaskToken other_task;
  auto first = start(budget, 90, other_task);
  BudgetLease full = granted(first);
  auto blocked = start(budget, 50, token);
  ASSERT_FALSE(granted_or_waiting(blocked, *budget, 1));
  auto behind = start(budget, 10, other_task);
  ASSERT_FALSE(granted_or_waiting(behind, *budget, 2));

  token.pause();
  settle_runtime();
  EXPECT_EQ(budget->waiting(), 2u);
  EXPECT_NE(blocked.wait_for(0s), std::future_status::ready);

  token.cancel();
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(r.error().message(), "cancelled");
  // The one behind it fits now that the cancelled one no longer stands in front.
  BudgetLease small = granted(behind);
  EXPECT_EQ(budget->used(), 100u);
  EXPECT_EQ(budget->waiting(), 0u);

  // A cancelled task gets nothing more.
  auto late = start(budget, 1, token);
  ASSERT_EQ(late.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(late.get());
}

}  // namespace
}  // namespace quarvel::install
