// Prints how long a cancel takes to end a wait on a stalled transfer (blocking and coroutine
// waits), against the TLS test service on 127.0.0.1. Run by hand: bench_net_cancel [rounds].
#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/net/http_client.hpp"
#include "tests/support/test_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quarvel::net::HttpClient;
using quarvel::net::Request;

// Sorts its own copy. The list must not be empty; with an even count the median is the upper of
// the two middle values, index 10 of 20.
void print(const char* name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-22s rounds %zu  min %.0f us  median %.0f us  max %.0f us\n", name, us.size(),
              us.front(), us[us.size() / 2], us.back());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, which is raised to 1 so that print has a sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // The head is held back for 600000 ms, ten minutes, so a wait that ends early was ended by the
  // cancel.
  quarvel::testing::TestService service(
      {.script = {{"routes", {{"/stall", {{"body", "x"}, {"head_delay_ms", 600000}}}}}}});
  auto built = quarvel::net::download_client();
  if (!built) {
    std::fprintf(stderr, "client: %s\n", built.error().full_text().c_str());
    return 1;
  }
  const HttpClient client = std::move(*built);
  Request request;
  request.url = service.url("/stall");

  std::vector<double> blocking;
  for (int i = 0; i < rounds; ++i) {
    auto transfer = client.start(request);
    Clock::time_point ended;
    std::thread waiter([&] {
      (void)transfer.head_blocking();
      // Taken on the waiting thread, so the figure includes its wake-up but not the join. The join
      // makes the value readable by the main thread.
      ended = Clock::now();
    });
    if (!service.wait_for_requests(static_cast<std::size_t>(i + 1)))
      return 1;
    // Gives the waiter time to settle into its wait; it lies before start, so it isn't measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = Clock::now();
    transfer.cancel();
    waiter.join();
    blocking.push_back(std::chrono::duration<double, std::micro>(ended - start).count());
  }
  print("blocking head wait", blocking);

  std::vector<double> async;
  asio::cancellation_signal signal;  // emitted on the runtime's thread, one wait at a time
  // Created after the signal and so destroyed before it.
  auto runtime = quarvel::async::Runtime::start({.pool_threads = 1});
  for (int i = 0; i < rounds; ++i) {
    auto transfer = client.start(request);
    Clock::time_point start;
    Clock::time_point ended;
    // A promise can be fulfilled once, so each round needs a new one.
    std::promise<void> done;
    asio::co_spawn(runtime->executor().get(), transfer.head(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, auto) {
                     // Stored before set_value, which lets the main thread go on to read it.
                     ended = Clock::now();
                     done.set_value();
                   }));
    std::thread canceller([&] {
      // The service's count runs on from the blocking rounds: with 20 rounds, the first coroutine
      // round waits for request 21.
      service.wait_for_requests(static_cast<std::size_t>(rounds + i + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // A cancellation signal isn't thread-safe, so it is emitted on the executor that runs the
      // coroutine. Taking start inside the posted function leaves the queueing delay out.
      asio::post(runtime->executor().get(), [&] {
        start = Clock::now();
        signal.emit(asio::cancellation_type::terminal);
      });
    });
    done.get_future().wait();
    // The thread refers to this round's locals, so it must end before they do.
    canceller.join();
    async.push_back(std::chrono::duration<double, std::micro>(ended - start).count());
  }
  print("coroutine head wait", async);
  return 0;
}
