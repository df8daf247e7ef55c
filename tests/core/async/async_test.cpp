// The execution model on the real runtime: one serial thread for every coroutine, the pool's
// results as the work's own Result, escaped exceptions as Errors in a join set.
#include "core/async/async.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::async {
namespace {

// Pins down at compile time which result type pool work gets, then runs coroutines on a real
// runtime and looks at what comes back. Each test starts its own Runtime and hands a coroutine to
// run_to_end, which returns the outcome to the test's thread. Inside, on_pool carries a piece of
// work to a pool thread and resumes the coroutine on the runtime thread, while a JoinSet collects
// the ends of spawned tasks. An exception that escapes from either comes back as an Error that
// starts with the label given at the call.
static_assert(std::is_same_v<PoolResult<Result<int>>, Result<int>>, "a Result stays itself");
static_assert(std::is_same_v<PoolResult<Status>, Status>, "a Status stays itself");
static_assert(std::is_same_v<PoolResult<int>, Result<int>>, "a plain value gets a Result");
static_assert(std::is_same_v<PoolResult<void>, Status>, "nothing gets a Status");

// Where one coroutine ran before and after its pool work.
struct Seen {
  std::thread::id before;
  std::thread::id pool;
  std::thread::id after;
};

// The three ids come from both sides of one co_await and from the work itself, which returns the
// id of the thread it ran on.
asio::awaitable<Result<Seen>> hop(PoolExecutor pool) {
  Seen seen;
  seen.before = std::this_thread::get_id();
  auto work = [] { return std::this_thread::get_id(); };
  auto on = co_await on_pool(std::move(pool), std::move(work), "hop");
  if (!on)
    co_return fail(std::move(on.error()));
  seen.pool = *on;
  seen.after = std::this_thread::get_id();
  co_return seen;
}

asio::awaitable<Result<std::vector<Seen>>> many_hops(PoolExecutor pool, int n) {
  JoinSet<Seen> set;
  const SerialExecutor executor = co_await this_serial();
  // All tasks are spawned before the first end is awaited, so many hops can be under way at the
  // same time.
  for (int i = 0; i < n; ++i)
    set.spawn(executor, hop(pool), "hop task");
  std::vector<Seen> out;
  // Three layers are unpacked here: an empty optional means the set has no tasks left, *next is
  // one task's Result, and **next is its value.
  while (auto next = co_await set.next()) {
    if (!*next)
      co_return fail(std::move(next->error()));
    out.push_back(**next);
  }
  co_return out;
}

TEST(Runtime, EveryCoroutineRunsOnTheOneRuntimeThread) {
  auto runtime = Runtime::start({.pool_threads = 3});
  EXPECT_FALSE(runtime->on_runtime_thread()) << "the test's own thread";
  const auto seen =
      run_to_end<std::vector<Seen>>(runtime->executor(), many_hops(runtime->pool(), 40), "hops");
  ASSERT_TRUE(seen) << seen.error().full_text();
  ASSERT_EQ(seen->size(), 40u);
  // 40 hops put 80 ids into this set, and a single stray resume on a pool thread would make its
  // size 2.
  std::set<std::thread::id> runtime_threads;
  for (const Seen& s : *seen) {
    runtime_threads.insert(s.before);
    runtime_threads.insert(s.after);
    EXPECT_NE(s.pool, s.before) << "the work ran on the pool";
  }
  EXPECT_EQ(runtime_threads.size(), 1u) << "before and after every hop: one thread";
  EXPECT_NE(*runtime_threads.begin(), std::this_thread::get_id());
}

// Counts the copies that still own something: a move hands ownership on, and a copy destroyed
// twice would drive the count below zero.
struct Probe {
  std::shared_ptr<std::atomic<int>> live;
  explicit Probe(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
  Probe(const Probe& o) : live(o.live) { ++*live; }
  // The moved-from pointer is null, so the source's destructor no longer counts. One probe that is
  // made, moved once and then fully destroyed takes the count 0, 1, 1, 0.
  Probe(Probe&& o) noexcept : live(std::move(o.live)) {}
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    if (live)
      --*live;
  }
};

TEST(OnPool, GivesTheWorksOwnResultAndEscapesAsErrors) {
  auto runtime = Runtime::start({.pool_threads = 1});
  auto ex = runtime->executor();
  auto pool = runtime->pool();
  auto run = [&](auto work) {
    // The value type is worked out from the work's return type: both int and Result<int> map to
    // Result<int>, whose value_type is int. The & asks for the result of calling the work as an
    // lvalue.
    return run_to_end<typename PoolResult<std::invoke_result_t<decltype(work)&>>::value_type>(
        ex, on_pool(pool, std::move(work), "pool task"), "test");
  };
  {
    SCOPED_TRACE("a Result's error comes back as it is, not wrapped in another Result");
    // The text must come back without the "pool task" label, which is added to escaped exceptions
    // only.
    const Result<int> r = run([]() -> Result<int> { return fail(ErrorKind::io, "read x"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "read x");
    EXPECT_EQ(r.error().kind(), ErrorKind::io);
  }
  {
    SCOPED_TRACE("a plain value");
    const Result<int> r = run([] { return 7; });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
  }
  {
    SCOPED_TRACE("an escaped exception names the work");
    const Result<int> r = run([]() -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "pool task: boom");
  }
}

asio::awaitable<Status> run_probe(PoolExecutor pool, std::shared_ptr<std::atomic<int>> l,
                                  std::shared_ptr<std::atomic<int>> runs) {
  // The body is a statement and returns nothing, so on_pool gives a Status. The closure owns the
  // only counted Probe; after the move the local work holds a null one.
  auto work = [probe = Probe(l), runs] { ++*runs; };
  co_return co_await on_pool(std::move(pool), std::move(work), "probe");
}

TEST(OnPool, WorkIsDestroyedOnceAfterItRan) {
  auto runtime = Runtime::start({.pool_threads = 2});
  auto live = std::make_shared<std::atomic<int>>(0);
  auto runs = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const Status s =
        run_to_end<void>(runtime->executor(), run_probe(runtime->pool(), live, runs), "probe run");
    ASSERT_TRUE(s);
    // The count is read as soon as run_to_end returns, so the work has to be destroyed before its
    // waiter gets the result, not some time later on the pool thread.
    EXPECT_EQ(live->load(), 0) << "every copy of the work destroyed exactly once";
  }
  EXPECT_EQ(runs->load(), 20) << "each work ran once";
}

asio::awaitable<Status> throws_later() {
  // The body of an awaitable starts when it is run, not when it is called, so the exception arises
  // inside the set and not at the spawn.
  co_await asio::this_coro::executor;
  throw std::runtime_error("lost?");
  co_return Status{};
}

TEST(JoinSetTest, AnEscapedExceptionIsTheTasksError) {
  auto runtime = Runtime::start({.pool_threads = 1});
  // This body ends in failure on every path, and only the text tells them apart: the task's own
  // error is the wanted one, the other two messages name what went wrong.
  auto body = []() -> asio::awaitable<Status> {
    JoinSet<void> set;
    set.spawn(co_await this_serial(), throws_later(), "the task");
    auto first = co_await set.next();
    if (!first || *first)
      co_return fail(ErrorKind::other, "no error came back");
    if (co_await set.next())
      co_return fail(ErrorKind::other, "a second end");
    co_return fail(std::move(first->error()));
  };
  auto task = body();
  const Status s = run_to_end<void>(runtime->executor(), std::move(task), "set");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full_text(), "the task: lost?");
}

asio::awaitable<Result<int>> ends_with(int value) {
  co_await asio::this_coro::executor;
  if (value < 0)
    co_return fail(ErrorKind::other, "ended with {}", value);
  co_return value;
}

// Ends taken without waiting, in a set its spawner keeps: each one once, whatever it was, and the
// set empty afterwards.
asio::awaitable<Result<std::vector<std::string>>> take_ends_as_they_come() {
  JoinSet<int> set;
  const SerialExecutor executor = co_await this_serial();
  for (const int value : {1, -2, 3})
    set.spawn(executor, ends_with(value), "the task");
  std::vector<std::string> taken;
  // Each turn of the runtime's queue lets the spawned tasks run on to their ends.
  for (int turn = 0; turn < 100 && taken.size() < 3; ++turn) {
    while (auto ended = set.try_next())
      taken.push_back(*ended ? std::to_string(**ended) : ended->error().full_text());
    auto turned = asio::post(executor.get(), asio::use_awaitable);
    co_await std::move(turned);
  }
  // Once the three ends are taken, the size, try_next and next must all agree that nothing is
  // left. next is awaited only if the first two found nothing.
  auto last = set.next();
  const bool more = set.size() != 0 || set.try_next().has_value();
  if (more || (co_await std::move(last)).has_value())
    co_return fail(ErrorKind::other, "an end handed out twice");
  co_return taken;
}

TEST(JoinSetTest, EndsTakenWithoutWaitingAreHandedOutOnce) {
  auto runtime = Runtime::start({.pool_threads = 1});
  auto task = take_ends_as_they_come();
  const auto taken =
      run_to_end<std::vector<std::string>>(runtime->executor(), std::move(task), "set");
  ASSERT_TRUE(taken) << taken.error().full_text();
  // The order of the ends is not part of the contract, so it is dropped here. A multiset still
  // shows an end that was handed out twice, which a set would hide.
  EXPECT_EQ(std::multiset<std::string>(taken->begin(), taken->end()),
            (std::multiset<std::string>{"1", "3", "ended with -2"}));
}

}  // namespace
}  // namespace quarvel::async
