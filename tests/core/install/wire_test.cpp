// The download side's use of the wire and of memory: a source's request slot is given back once
// a body is in, the dispatch keeps as many requests open as the limit allows, and every download
// reserves room in the run's byte budget before it asks for a byte and gives it back as its bytes
// leave memory.
#include <gtest/gtest.h>
#include <zstd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/async/async.hpp"
#include "core/install/byte_budget.hpp"
#include "core/install/chunk_board.hpp"
#include "core/install/chunk_fetch.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/release_fixture.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

struct TestChunk {
  std::string raw;
  std::string stored;
  records::Chunk chunk;
};

TestChunk make_chunk(std::size_t size, std::uint32_t seed) {
  TestChunk c;
  c.raw = testing::release_bytes(size, seed);
  c.stored.resize(ZSTD_compressBound(c.raw.size()));
  c.stored.resize(ZSTD_compress(c.stored.data(), c.stored.size(), c.raw.data(), c.raw.size(), 1));
  c.chunk = {records::HexDigest::of(c.raw), c.raw.size(), c.stored.size()};
  return c;
}

std::string chunk_path(const records::Chunk& c) {
  const std::string h = c.h.hex();
  return std::string(testing::content_prefix) + "/chunks/" + h.substr(0, 2) + "/" + h + ".zst";
}

// Waits (bounded) until done() holds.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (done())
      return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_real_folders(temp_ / "install", ".pmh/staging/chunks"));
  }

  // A service that serves the chunk's stored bytes at its path.
  testing::TestService serve(const TestChunk& c) {
    std::string hex;
    for (const unsigned char b : c.stored) {
      constexpr char digits[] = "0123456789abcdef";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return testing::TestService(testing::TestService::Options{
        .alpn = "http/1.1", .script = {{"routes", {{chunk_path(c.chunk), {{"body_hex", hex}}}}}}});
  }

  // Starts chunk_task on the runtime (source 0, whose slot the test counted); its end arrives in
  // the future.
  std::future<Status> start_task(const InstallContextPtr& context, const TestChunk& c,
                                 const SourceStatsList& stats, const ChunkBoardPtr& board,
                                 const EngineEnv& env,
                                 std::shared_ptr<async::Notice> freed = nullptr) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    auto run = testing::download_run(runtime_, context, env, board, stats);
    if (freed)
      run->downloads_wake = std::move(freed);
    asio::co_spawn(runtime_.executor().get(), chunk_task(std::move(run), c.chunk, 0),
                   [promise](std::exception_ptr e, Status s) {
                     if (e)
                       s = fail(ErrorKind::other, "escaped");
                     promise->set_value(std::move(s));
                   });
    return future;
  }

  testing::TempFolder temp_;
  testing::EngineRuntime runtime_;
  net::HttpClient client_ = testing::test_client();
};

TEST_F(WireTest, TheSlotGoesBackOnceTheBodyIsInBeforeTheHandOver) {
  const TestChunk c = make_chunk(40000, 3);
  auto service = serve(c);
  auto limits = testing::test_limits();
  limits.board_memory_cap = 1000;  // the chunk is staged, on the pool held below
  limits.inline_decode_bytes = 0;  // and decoded there too
  auto board = std::make_shared<ChunkBoard>(limits);
  auto context =
      testing::make_context(temp_ / "install", {service.url(testing::content_prefix)}, client_);
  auto stats = new_source_stats(1);
  (*stats)[0].in_flight.store(1);
  auto freed = std::make_shared<async::Notice>();

  // A pool of its own whose one thread is busy until the test lets it go: the decode and the
  // hand-over wait.
  asio::thread_pool pool(1);
  std::promise<void> gate;
  asio::post(pool, [held = gate.get_future().share()] { held.wait(); });
  EngineEnv env = runtime_.env(limits);
  env.blocking = async::PoolExecutor(pool.get_executor());

  auto task = start_task(context, c, stats, board, env, freed);
  const bool slot_back = eventually([&] { return (*stats)[0].in_flight.load() == 0; });
  const bool still_running = task.wait_for(0s) != std::future_status::ready;
  gate.set_value();
  ASSERT_TRUE(slot_back) << "the slot was held through the decode or the hand-over";
  EXPECT_TRUE(still_running);
  // The dispatcher was told.
  auto told = async::run_to_end<void>(
      runtime_.executor(),
      [](std::shared_ptr<async::Notice> n) -> asio::awaitable<Status> {
        co_await n->wait();
        co_return Status{};
      }(freed),
      "notice");
  EXPECT_TRUE(told);

  ASSERT_EQ(task.wait_for(kPatience), std::future_status::ready);
  auto done = task.get();
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ((*stats)[0].in_flight.load(), 0u) << "given back once only";
  EXPECT_TRUE(board->is_ready(c.chunk.h));
  EXPECT_EQ(testing::read_text(temp_ / "install/.pmh/staging/chunks" / c.chunk.h.hex()), c.raw);
  EXPECT_EQ(board->budget()->used(), 0u) << "the staged bytes left memory";
  pool.join();
}

TEST_F(WireTest, ASmallChunkIsDecodedWithoutThePoolAndALargerOneOnIt) {
  const TestChunk c = make_chunk(40000, 7);
  auto service = serve(c);
  auto context =
      testing::make_context(temp_ / "install", {service.url(testing::content_prefix)}, client_);
  for (const bool small : {true, false}) {
    SCOPED_TRACE(small ? "small" : "larger");
    auto limits = testing::test_limits();
    limits.inline_decode_bytes = small ? c.chunk.s : c.chunk.s - 1;
    auto board = std::make_shared<ChunkBoard>(limits);
    auto stats = new_source_stats(1);
    (*stats)[0].in_flight.store(1);
    // The pool is busy until the test lets it go.
    asio::thread_pool pool(1);
    std::promise<void> gate;
    asio::post(pool, [held = gate.get_future().share()] { held.wait(); });
    EngineEnv env = runtime_.env(limits);
    env.blocking = async::PoolExecutor(pool.get_executor());
    auto task = start_task(context, c, stats, board, env);
    const bool ended = small ? task.wait_for(kPatience) == std::future_status::ready
                             : eventually([&] { return (*stats)[0].in_flight.load() == 0; }) &&
                                   task.wait_for(0s) == std::future_status::ready;
    gate.set_value();
    EXPECT_EQ(ended, small);
    ASSERT_EQ(task.wait_for(kPatience), std::future_status::ready);
    auto done = task.get();
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_TRUE(board->is_ready(c.chunk.h));
    pool.join();
  }
}

TEST_F(WireTest, TheBudgetFollowsTheBytesUntilTheirLastReferenceGoes) {
  const TestChunk c = make_chunk(40000, 4);
  auto service = serve(c);
  auto board = std::make_shared<ChunkBoard>(testing::test_limits());
  auto context =
      testing::make_context(temp_ / "install", {service.url(testing::content_prefix)}, client_);
  auto stats = new_source_stats(1);
  (*stats)[0].in_flight.store(1);
  auto task = start_task(context, c, stats, board, runtime_.env());
  ASSERT_EQ(task.wait_for(kPatience), std::future_status::ready);
  auto done = task.get();
  ASSERT_TRUE(done) << done.error().full_text();
  const ByteBudget& budget = *board->budget();
  // On the board: the decoded bytes only (the stored ones went with the decode), held, not in
  // flight.
  EXPECT_EQ(budget.used(), c.chunk.s);
  EXPECT_EQ(budget.in_flight(), 0u);
  SharedBytes taken = board_take(*board, c.chunk.h);
  ASSERT_TRUE(taken);
  board_release(*board, c.chunk.h);
  EXPECT_EQ(budget.used(), c.chunk.s) << "a reference still holds them";
  taken.reset();
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(WireTest, AChunkLargerThanTheBudgetIsFetchedAlone) {
  const TestChunk c = make_chunk(40000, 5);
  auto service = serve(c);
  auto limits = testing::test_limits();
  limits.memory_budget = 1000;
  auto board = std::make_shared<ChunkBoard>(limits);
  auto context =
      testing::make_context(temp_ / "install", {service.url(testing::content_prefix)}, client_);
  auto stats = new_source_stats(1);
  (*stats)[0].in_flight.store(1);
  auto task = start_task(context, c, stats, board, runtime_.env(limits));
  ASSERT_EQ(task.wait_for(kPatience), std::future_status::ready);
  auto done = task.get();
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(board_take(*board, c.chunk.h) ? board_take(*board, c.chunk.h)->size() : 0, c.chunk.s);
}

TEST_F(WireTest, ACancelEndsTheWaitForRoomBeforeAnyRequest) {
  const TestChunk c = make_chunk(40000, 6);
  auto service = serve(c);
  auto limits = testing::test_limits();
  limits.memory_budget = c.chunk.s + c.chunk.z;
  auto board = std::make_shared<ChunkBoard>(limits);
  auto control = std::make_shared<TaskControl>();
  auto context = testing::make_context(temp_ / "install", {service.url(testing::content_prefix)},
                                       client_, control);
  // Another download holds one byte in flight: the chunk's room is not free.
  async::TaskToken other;
  auto one = async::run_to_end<BudgetLease>(runtime_.executor(), board->budget()->reserve(1, other),
                                            "reserve");
  ASSERT_TRUE(one);
  auto stats = new_source_stats(1);
  (*stats)[0].in_flight.store(1);
  auto task = start_task(context, c, stats, board, runtime_.env(limits));
  ASSERT_TRUE(eventually([&] { return board->budget()->waiting() == 1; }));
  control->cancel();
  ASSERT_EQ(task.wait_for(kPatience), std::future_status::ready);
  auto done = task.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(service.requests().empty()) << "no byte asked for";
  EXPECT_EQ((*stats)[0].in_flight.load(), 0u);
  EXPECT_EQ(board->budget()->waiting(), 0u);
}

TEST_F(WireTest, TheDispatchKeepsTheLimitOfRequestsOpen) {
  const auto root = temp_ / "content";
  testing::ReleaseFiles files;
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i)
    files["f" + std::to_string(i)] = testing::release_bytes(3000, static_cast<std::uint32_t>(i));
  testing::write_release(temp_ / "v1", files);
  const auto v1 = testing::pack(temp_ / "v1", root, "1.0.0", 16 * 1024);
  testing::Source source(root);
  // No chunk is answered until the limit's worth of requests is open at the service at once (a
  // dispatch that opens fewer shows it when the service's bounded hold runs out), and every answer
  // waits before its head, so later requests overlap too and one over the limit would show.
  auto script = testing::content_script(root, testing::Fault::none);
  auto limits = testing::test_limits();
  limits.monitor_interval = 1h;  // the limit stays at its start
  for (auto& [path, route] : script["routes"].items()) {
    if (path.find("/chunks/") != std::string::npos) {
      route["hold_until_open"] = limits.source_initial_limit;
      route["hold_ms"] = 20000;  // under the client's answer deadline below
      route["head_delay_ms"] = 150;
    }
  }
  source.service().set_script(script);
  auto timings = testing::test_timings(60000);
  timings.answer_deadline = std::chrono::seconds(40);
  const net::HttpClient patient = testing::test_client(timings);
  auto stats = testing::run_install_now(
      runtime_, testing::make_context(temp_ / "game", {source.base()}, patient), v1.result.manifest,
      {}, limits);
  ASSERT_TRUE(stats) << stats.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp_ / "v1", temp_ / "game"));
  int most = 0;
  std::size_t chunk_requests = 0;
  for (const auto& r : source.service().requests()) {
    if (testing::chunk_hash_of(r.path).empty())
      continue;
    ++chunk_requests;
    most = std::max(most, r.open);
  }
  EXPECT_EQ(chunk_requests, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(most, static_cast<int>(limits.source_initial_limit));
}

}  // namespace
}  // namespace quarvel::install
