// The periodic loop and its handle.
#include "core/async/periodic_task.hpp"

#include "core/async/spawn_logged.hpp"

namespace quarvel::async {
namespace {

// A plain coroutine function taking its inputs by value (the g++ 12 rule of async.hpp).
asio::awaitable<Status> periodic_loop(std::function<void()> cycle,
                                      std::shared_ptr<std::atomic<bool>> stop,
                                      std::shared_ptr<WakeableSleep> wake,
                                      std::chrono::steady_clock::duration period, bool at_start,
                                      bool at_stop) {
  if (at_start && !stop->load())
    cycle();
  for (;;) {
    if (stop->load())
      break;
    co_await wake->sleep(period);
    if (stop->load())
      break;
    cycle();
  }
  if (at_stop)
    cycle();
  co_return Status{};
}

}  // namespace

PeriodicTask PeriodicTask::start(const SerialExecutor& executor, std::function<void()> cycle,
                                 PeriodicOptions options, std::string what) {
  PeriodicTask task;
  task.stop_ = options.stop ? options.stop : std::make_shared<std::atomic<bool>>(false);
  task.wake_ = WakeableSleep::make(executor);
  task.task_ = JoinHandle<void>::spawn(
      SerialExecutor(task.wake_->executor()),
      periodic_loop(std::move(cycle), task.stop_, task.wake_, options.period,
                    options.cycle_at_start, options.cycle_at_stop),
      std::move(what));
  return task;
}

asio::awaitable<void> PeriodicTask::stop() {
  if (!task_.valid())
    co_return;
  stop_->store(true);
  wake_->wake();
  // Only a cycle that threw ends the loop with an error; this stop is its one awaiter, so it logs
  // it.
  auto ended = co_await task_.join();
  if (!ended)
    log_escaped(ended.error());
}

}  // namespace quarvel::async
