// The progress ticker's speed average and its periodic task.
#include "core/install/progress_ticker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarvel::install {

Counter new_counter() {
  return std::make_shared<std::atomic<std::uint64_t>>(0);
}

// A span shorter than min_span_, or a clock that stepped back, returns before last_at_ and
// last_done_ move, so those bytes count in the next sample instead of being lost.
void SpeedAverage::sample(Clock::time_point now, std::uint64_t done) {
  const auto span = now > last_at_ ? now - last_at_ : Clock::duration::zero();
  if (span < min_span_)
    return;
  const double seconds = std::chrono::duration<double>(span).count();
  const double instant =
      done >= last_done_ ? static_cast<double>(done - last_done_) / seconds : 0.0;
  // An average of exactly 0.0 stands for no speed yet, so the next instant speed is taken whole.
  // After that, an average of 1000 and an instant of 2000 give 1250.
  average_ = average_ == 0.0 ? instant : 0.75 * average_ + 0.25 * instant;
  last_at_ = now;
  last_done_ = done;
}

std::uint64_t SpeedAverage::bytes_per_second() const {
  constexpr double max = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // Written as a negation because every comparison with NaN is false, so NaN also ends here.
  if (!(average_ > 0.0))
    return 0;  // negative, zero or not a number
  // As a double, max rounds up to 2^64, so the test needs >=: casting that value to 64 bits would
  // be undefined.
  if (average_ >= max)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(average_);
}

TickerHandle start_progress_ticker(const TickerEnv& env, TickerPhase phase) {
  // The cycle's state lives in the closure, which the loop's frame owns.
  auto cycle = [control = env.control, phase = std::move(phase), sink = env.sink, now = env.now,
                speed = SpeedAverage(env.now(), env.limits.tick_interval)]() mutable {
    const std::uint64_t done = phase.done_bytes->load();
    // Takes the uncapped count; only the record's done_bytes is held to the total.
    speed.sample(now(), done);
    const bool paused = control->paused();
    TaskProgress record;
    record.kind = phase.kind;
    record.done_bytes = std::min(done, phase.total_bytes);
    record.total_bytes = phase.total_bytes;
    record.speed_bps = paused ? 0 : speed.bytes_per_second();
    // Loaded once, so the test and the cap use the same limit even if it changes meanwhile; 0
    // means no limit.
    if (const std::uint64_t limit = control->limit.load(); phase.rate_limited && limit > 0)
      record.speed_bps = std::min(record.speed_bps, limit);
    record.files = phase.done_files->load();
    record.total_files = phase.total_files;
    record.paused = paused;
    sink(record);
  };
  // The first record at once, one per tick, and the last one after the stop.
  return async::PeriodicTask::start(env.executor, std::move(cycle),
                                    {.period = env.limits.tick_interval,
                                     .cycle_at_start = true,
                                     .cycle_at_stop = true,
                                     .stop = nullptr},
                                    "progress ticker");
}

}  // namespace quarvel::install
