// The progress ticker's speed average and its periodic task.
#include "core/install/progress_ticker.hpp"

#include <cmath>
#include <limits>

namespace quarvel::install {

Counter new_counter() {
  return std::make_shared<std::atomic<std::uint64_t>>(0);
}

void SpeedAverage::sample(Clock::time_point now, std::uint64_t done) {
  const auto span = now > last_at_ ? now - last_at_ : Clock::duration::zero();
  if (span < min_span_)
    return;
  const double seconds = std::chrono::duration<double>(span).count();
  const double instant =
      done >= last_done_ ? static_cast<double>(done - last_done_) / seconds : 0.0;
  average_ = average_ == 0.0 ? instant : 0.75 * average_ + 0.25 * instant;
  last_at_ = now;
  last_done_ = done;
}

std::uint64_t SpeedAverage::bytes_per_second() const {
  constexpr double max = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (!(average_ > 0.0))
    return 0;  // negative, zero or not a number
  if (average_ >= max)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(average_);
}

namespace {

struct TickerInputs {
  TaskControlPtr control;
  std::string phase;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  Counter done_bytes;
  Counter done_files;
  ProgressSink sink;
  std::chrono::milliseconds tick;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<async::WakeableSleep> wake;
};

asio::awaitable<Status> progress_ticker(TickerInputs in) {
  SpeedAverage speed(SpeedAverage::Clock::now(), in.tick);
  for (;;) {
    const std::uint64_t done = in.done_bytes->load();
    speed.sample(SpeedAverage::Clock::now(), done);
    const bool paused = in.control->paused.load();
    TaskProgress record;
    record.kind = in.phase;
    record.done_bytes = std::min(done, in.total_bytes);
    record.total_bytes = in.total_bytes;
    record.speed_bps = paused ? 0 : speed.bytes_per_second();
    record.files = in.done_files->load();
    record.total_files = in.total_files;
    record.paused = paused;
    in.sink(record);
    if (in.stop->load())
      co_return Status{};
    co_await in.wake->sleep(in.tick);
  }
}

}  // namespace

asio::awaitable<void> TickerHandle::stop() {
  if (!task_.valid())
    co_return;
  stop_->store(true);
  wake_->wake();
  (void)co_await task_.join();
}

TickerHandle start_progress_ticker(asio::any_io_executor executor, TaskControlPtr control,
                                   std::string phase, std::uint64_t total_bytes,
                                   std::uint64_t total_files, Counter done_bytes,
                                   Counter done_files, ProgressSink sink,
                                   const EngineLimits& limits) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto wake = async::WakeableSleep::make(std::move(executor));
  TickerInputs in{std::move(control),
                  std::move(phase),
                  total_bytes,
                  total_files,
                  std::move(done_bytes),
                  std::move(done_files),
                  std::move(sink),
                  limits.tick_interval,
                  stop,
                  wake};
  auto task =
      async::JoinHandle<void>::spawn(wake->executor(), progress_ticker(std::move(in)), "progress ticker");
  return TickerHandle(std::move(stop), std::move(wake), std::move(task));
}

}  // namespace quarvel::install
