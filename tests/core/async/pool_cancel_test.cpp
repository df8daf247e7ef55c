// A task's cancel reaches work queued on the blocking pool: the queued body never runs and its
// waiter ends at once; work that has started gives its own result.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/async/async.hpp"

namespace quarvel::async {
namespace {

using namespace std::chrono_literals;

// Far longer than any answer takes on a loaded machine: only a missing wake-up runs into it.
constexpr auto kAnswerBound = 60s;

// Holds the pool's one thread until released, and says when it has started.
struct Blocker {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  void let_go() {
    if (!released_once.exchange(true))
      release.set_value();
  }
  std::atomic<bool> released_once{false};
};

// Lets go of the pool's thread when a failed assertion leaves the test early; made after the
// runtime, so it ends before the runtime joins its pool.
struct LetGoAtEnd {
  std::shared_ptr<Blocker> blocker;
  ~LetGoAtEnd() { blocker->let_go(); }
};

// Starts task on executor; its result arrives in the future.
template <typename T>
std::future<T> start(const SerialExecutor& executor, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(executor.get(), std::move(task), [promise](std::exception_ptr e, T out) {
    if (e)
      promise->set_exception(e);
    else
      promise->set_value(std::move(out));
  });
  return future;
}

asio::awaitable<Status> hold_pool(PoolExecutor pool, std::shared_ptr<Blocker> blocker) {
  auto work = [blocker] {
    blocker->started.set_value();
    blocker->released.wait();
  };
  co_return co_await on_pool(std::move(pool), std::move(work), "busy");
}

asio::awaitable<Result<int>> counted(PoolExecutor pool, const TaskToken& token,
                                     std::shared_ptr<std::atomic<int>> runs) {
  auto work = [runs] { return ++*runs; };
  co_return co_await on_pool(std::move(pool), std::move(work), "queued", token);
}

// Waits until the runtime ran what was handed to it before (its one thread takes handlers in
// order), so a coroutine started before is suspended in its wait.
void settle(Runtime& runtime) {
  std::promise<void> ran;
  asio::post(runtime.executor().get(), [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kAnswerBound), std::future_status::ready);
}

// Waits until every job queued before it on a pool of one thread has been taken.
void drain(Runtime& runtime) {
  auto marker = [] {};
  auto done = start(runtime.executor(), on_pool(runtime.pool(), std::move(marker), "marker"));
  ASSERT_EQ(done.wait_for(kAnswerBound), std::future_status::ready);
  ASSERT_TRUE(done.get());
}

TEST(OnPoolToken, AQueuedJobCancelledNeverRunsAndItsWaiterEndsAtOnce) {
  TaskToken token;  // outlives the runtime and every wait on it
  auto runtime = Runtime::start({.pool_threads = 1});
  auto blocker = std::make_shared<Blocker>();
  const LetGoAtEnd at_end{blocker};
  auto busy = start(runtime->executor(), hold_pool(runtime->pool(), blocker));
  ASSERT_EQ(blocker->started.get_future().wait_for(kAnswerBound), std::future_status::ready);

  auto runs = std::make_shared<std::atomic<int>>(0);
  auto queued = start(runtime->executor(), counted(runtime->pool(), token, runs));
  settle(*runtime);  // the job is in the pool's queue: only the cancel's own wake-up can end it
  token.pause();
  token.resume();
  EXPECT_NE(queued.wait_for(0s), std::future_status::ready) << "a pause is no cancel";
  token.cancel();
  // The busy job is still held: the answer can only come from the cancel.
  ASSERT_EQ(queued.wait_for(kAnswerBound), std::future_status::ready);
  EXPECT_NE(busy.wait_for(0s), std::future_status::ready);
  const Result<int> r = queued.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(r.error().full_text(), cancelled_error().full_text());

  blocker->let_go();
  ASSERT_EQ(busy.wait_for(kAnswerBound), std::future_status::ready);
  EXPECT_TRUE(busy.get());
  drain(*runtime);
  EXPECT_EQ(runs->load(), 0) << "the cancelled body never ran";
}

TEST(OnPoolToken, TheTokensStateDecidesWhatTheWaiterGets) {
  struct Case {
    std::string name;
    bool cancel_before_call;
    bool cancel_while_running;
    bool want_value;
  };
  const Case cases[] = {
      {"no cancel: the work's own value", false, false, true},
      {"cancelled before the call: nothing runs", true, false, false},
      {"cancelled once the work runs: its own value", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskToken token;
    auto runtime = Runtime::start({.pool_threads = 1});
    if (c.cancel_before_call)
      token.cancel();
    auto gate = std::make_shared<Blocker>();
    const LetGoAtEnd at_end{gate};
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto work = [gate, runs] {
      gate->started.set_value();
      gate->released.wait();
      return ++*runs;
    };
    auto call = [](PoolExecutor pool, decltype(work) w,
                   const TaskToken& t) -> asio::awaitable<Result<int>> {
      co_return co_await on_pool(std::move(pool), std::move(w), "gated", t);
    };
    auto answer = start(runtime->executor(), call(runtime->pool(), std::move(work), token));
    if (!c.cancel_before_call) {
      ASSERT_EQ(gate->started.get_future().wait_for(kAnswerBound), std::future_status::ready);
      if (c.cancel_while_running)
        token.cancel();
    }
    gate->let_go();
    ASSERT_EQ(answer.wait_for(kAnswerBound), std::future_status::ready);
    const Result<int> r = answer.get();
    drain(*runtime);
    if (c.want_value) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(*r, 1);
      EXPECT_EQ(runs->load(), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
      EXPECT_EQ(runs->load(), 0);
    }
  }
}

}  // namespace
}  // namespace quarvel::async
