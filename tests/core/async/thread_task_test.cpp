// The thread helpers: a ThreadTask's result through its join and its wait, an escaped exception as
// its error, Beside on a thread and inline, the set of threads nobody awaits, every helper when
// the system starts no thread, and the two executor types that do not stand in for each other.
#include "core/async/thread_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "core/async/async.hpp"
#include "tests/support/child_process.hpp"

namespace quarvel::async {
namespace {

// Neither executor is the other, and neither is made from a bare asio executor unasked.
static_assert(!std::is_convertible_v<PoolExecutor, SerialExecutor>);
static_assert(!std::is_convertible_v<SerialExecutor, PoolExecutor>);
static_assert(!std::is_convertible_v<asio::any_io_executor, SerialExecutor>);
static_assert(!std::is_convertible_v<asio::any_io_executor, PoolExecutor>);
static_assert(!std::is_constructible_v<SerialExecutor, PoolExecutor>);
static_assert(!std::is_constructible_v<PoolExecutor, SerialExecutor>);
// A coroutine is spawned only on the serial executor, and pool work goes only to the pool.
struct Work {
  int operator()() const { return 1; }
};
template <typename E>
concept SpawnsOn = requires(JoinSet<void>& set, const E& e, asio::awaitable<Status> t) {
  set.spawn(e, std::move(t), "task");
};
template <typename E>
concept WorksOn = requires(const E& e) {
  on_pool(e, Work{}, "work");
};
static_assert(SpawnsOn<SerialExecutor>);
static_assert(!SpawnsOn<PoolExecutor>);
static_assert(WorksOn<PoolExecutor>);
static_assert(!WorksOn<SerialExecutor>);

TEST(ThreadTaskTest, TheWorkRunsOnItsOwnThreadAndItsResultComesThroughTheJoin) {
  auto runtime = Runtime::start({.pool_threads = 1});
  auto started =
      ThreadTask<std::thread::id>::try_start([] { return std::this_thread::get_id(); }, "probe");
  ASSERT_TRUE(started) << started.error().full_text();
  ASSERT_TRUE(started->valid());
  auto joined = run_to_end<std::thread::id>(
      runtime->executor(),
      [](ThreadTask<std::thread::id>& t) -> asio::awaitable<Result<std::thread::id>> {
        co_return co_await t.join();
      }(*started),
      "join");
  ASSERT_TRUE(joined) << joined.error().full_text();
  EXPECT_NE(*joined, std::this_thread::get_id());
  EXPECT_TRUE(started->finished());
}

TEST(ThreadTaskTest, AnEscapedExceptionIsTheWorksErrorNamedByIt) {
  auto started =
      ThreadTask<int>::try_start([]() -> int { throw std::runtime_error("boom"); }, "the work");
  ASSERT_TRUE(started);
  const Result<int> r = started->wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "the work: boom");
}

TEST(ThreadTaskTest, TheDestructorWaitsForTheWorksEnd) {
  std::atomic<bool> ended{false};
  std::promise<void> go;
  {
    auto started = ThreadTask<void>::try_start(
        [&ended, held = go.get_future().share()] {
          held.wait();
          ended.store(true);
        },
        "held");
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->finished());
    go.set_value();
  }
  EXPECT_TRUE(ended.load()) << "the task's end came before its destructor returned";
}

TEST(BesideTest, RunsOnAThreadOfItsOwnAndGivesItsResultAtTheFinish) {
  auto beside = Beside<std::thread::id>::start([] { return std::this_thread::get_id(); }, "side");
  ASSERT_TRUE(beside.valid());
  EXPECT_TRUE(beside.on_thread());
  const auto r = beside.finish();
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_NE(*r, std::this_thread::get_id());
}

TEST(ThreadSetTest, EveryThreadRunsAndIsJoinedOnceEndedOrWhenTheSetGoes) {
  std::atomic<int> ran{0};
  {
    ThreadSet set;
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(set.start([&ran] { ran.fetch_add(1); }, "count"));
    EXPECT_LE(set.size(), 20u);
  }
  EXPECT_EQ(ran.load(), 20) << "the set's end waited for every thread";

  ThreadSet set;
  ASSERT_TRUE(set.start([] {}, "first"));
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first one's end is seen at the next start, which joins it.
  while (true) {
    ASSERT_TRUE(set.start([] {}, "next"));
    if (set.size() <= 2 || std::chrono::steady_clock::now() > give_up)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(set.size(), 2u) << "ended threads are not kept";
}

// In a child that can start no thread: the task and the set say so and drop the work unrun; Beside
// runs its work inline at its finish.
TEST(ThreadHelpersTest, WithoutAThreadTheyFailOrRunInlineAndNeverAbort) {
  const int code = testing::run_in_child([] {
    if (!testing::no_more_threads())
      return testing::kChildCannotSetUp;
    bool ran = false;
    auto task = ThreadTask<void>::try_start([&ran] { ran = true; }, "the task");
    if (task || ran)
      return 10;
    if (task.error().full_text().rfind("the task: cannot start a thread: ", 0) != 0)
      return 11;
    ThreadSet set;
    if (set.start([&ran] { ran = true; }, "the set") || ran || set.size() != 0)
      return 12;
    const auto caller = std::this_thread::get_id();
    auto beside = Beside<std::thread::id>::start([] { return std::this_thread::get_id(); }, "side");
    if (beside.on_thread() || !beside.valid())
      return 13;
    const auto r = beside.finish();
    if (!r || *r != caller)
      return 14;
    auto throwing = Beside<int>::start([]() -> int { throw std::runtime_error("boom"); }, "side");
    const auto e = throwing.finish();
    if (e || e.error().full_text() != "side: boom")
      return 15;
    return 0;
  });
  if (code == testing::kChildCannotSetUp)
    GTEST_SKIP() << "cannot keep a process from starting threads here";
  EXPECT_EQ(code, 0) << "10-11: the task, 12: the set, 13-15: Beside; -1: an abort";
}

}  // namespace
}  // namespace quarvel::async
