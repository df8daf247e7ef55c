// The progress ticker: one periodic task per phase that turns the workers' shared counters into
// progress records with a smoothed speed, for the task's progress sink.
//
// Workers only add to atomic counters; the ticker reads them every tick (150 ms), keeps the speed
// average and calls the sink, one call at a time, from its own strand on the async runtime. It
// emits a record at once when started, one per tick, and a last one with the final counters after
// it is asked to stop. Nothing here fails.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/async/async.hpp"
#include "core/async/periodic_task.hpp"
#include "core/install/engine_env.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/progress.hpp"
#include "core/install/task_control.hpp"

namespace quarvel::install {

// A shared 64-bit counter of one phase (bytes or items done).
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
Counter new_counter();

// Where a task's progress records go (the Launcher's progress reporter); callable from several
// threads at once.
using ProgressSink = std::function<void(const TaskProgress&)>;

// The ticker's speed average: sampled when at least the tick interval has passed since the last
// sample (instant speed over that span; a counter that went down counts as 0), smoothed as
// 0.75 × average + 0.25 × instant after the first sample. Pure; tests drive it with their own
// instants.
class SpeedAverage {
 public:
  using Clock = EngineClock;

  SpeedAverage(Clock::time_point start, std::chrono::milliseconds min_span)
      : last_at_(start), min_span_(min_span) {}

  void sample(Clock::time_point now, std::uint64_t done);
  double average() const { return average_; }
  // The average as whole bytes per second (fraction dropped; negative or not a number gives 0,
  // beyond 64 bits the largest value).
  std::uint64_t bytes_per_second() const;

 private:
  Clock::time_point last_at_;
  std::chrono::milliseconds min_span_;
  std::uint64_t last_done_ = 0;
  double average_ = 0.0;
};

// A running ticker (the periodic-task handle). stop() sets its stop flag, wakes it and waits until
// it emitted its last record and ended.
using TickerHandle = async::PeriodicTask;

// What every ticker of one task shares: where it runs, the task it reports on, where its records
// go, its period (the limits' tick_interval) and the clock its speed is sampled on. An install run
// gives its own (InstallRun::ticker_env); the repair scan's ticker is made by its task.
struct TickerEnv {
  async::SerialExecutor executor;
  TaskControlPtr control;
  ProgressSink sink;
  EngineLimits limits;
  EngineNow now = &EngineClock::now;
};

// One phase as its ticker shows it: kind, totals, and the counters the workers add to.
struct TickerPhase {
  std::string kind;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  Counter done_bytes;
  Counter done_files;
  // The phase's bytes pass the task's rate limiter (the downloads): its speed reads at most the
  // control's limit while one is set. The limiter lets half a second's worth of the limit through
  // after a lull, which an average over well under a second would show as a speed above a limit
  // that holds over any longer span.
  bool rate_limited = false;
};

// Starts the ticker of one phase: kind = phase.kind, doneBytes = done_bytes capped at total_bytes,
// files = done_files, speedBps = 0 while the control is paused (the average keeps being sampled
// meanwhile) and at most the control's limit for a rate-limited phase, paused = the control's flag.
TickerHandle start_progress_ticker(const TickerEnv& env, TickerPhase phase);

}  // namespace quarvel::install
