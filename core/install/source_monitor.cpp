// The source statistics and the monitor's cycle and task.
#include "core/install/source_monitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/env/env.hpp"
#include "core/log/log.hpp"
#include "core/net/source_health.hpp"

namespace quarvel::install {

// Tunes how many parallel downloads each source gets, by watching what its current limit achieves.
// A periodic task compares the shared atomic counters with the values its slots kept from the
// previous cycle, and the difference gives a speed and shows new failures. Clear gains raise the
// limit step by step, while failures and cool-downs cut it and clear the best speed, so the climb
// starts afresh.
SourceStatsList new_source_stats(std::size_t n, const EngineLimits& limits) {
  // Sized once and for all: the atomic fields can be neither copied nor moved, so the vector could
  // not grow later.
  auto stats = std::make_shared<std::vector<SourceStats>>(n);
  for (auto& s : *stats)
    s.limit.store(limits.source_initial_limit);
  return stats;
}

std::string monitor_cycle(const std::vector<std::string>& sources, std::vector<SourceStats>& stats,
                          std::vector<MonitorSlot>& slots,
                          const std::function<bool(std::string_view)>& cooling,
                          const EngineLimits& limits) {
  const double cycle_seconds = std::chrono::duration<double>(limits.monitor_interval).count();
  const std::size_t n = std::min(sources.size(), stats.size());
  slots.resize(std::max(slots.size(), n));
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    SourceStats& s = stats[i];
    MonitorSlot& slot = slots[i];
    const std::uint64_t w = s.limit.load();
    const std::uint64_t b = s.bytes.load();
    const std::uint64_t f = s.failures.load();
    // A counter below the remembered value counts as no progress; the unsigned subtraction would
    // otherwise wrap to a huge speed.
    const double speed = static_cast<double>(b >= slot.bytes ? b - slot.bytes : 0) / cycle_seconds;
    if (cooling(sources[i])) {
      s.limit.store(1);
      slot.best_speed = 0.0;
    } else if (f > slot.failures) {
      // Repeated failures take a limit of 6 to 3, then 1, where the floor holds it; at 0 the
      // source could never prove itself again.
      s.limit.store(std::max<std::uint64_t>(w / 2, 1));
      slot.best_speed = 0.0;
    } else if (w < limits.source_max_limit && speed > 0.0 && speed >= slot.best_speed * 1.05) {
      // A cycle that brought no bytes shows no gain, even against a best of 0 after a setback:
      // raising on it would climb a source that is still connecting, or stuck, to the maximum.
      s.limit.store(std::min(w + limits.source_limit_step, limits.source_max_limit));
      slot.best_speed = speed;
    } else if (!std::isnan(speed)) {
      // Gains under 5% still lift the best: from 100, a cycle at 104 leaves the limit alone and
      // the next raise needs 109.2.
      slot.best_speed = std::max(slot.best_speed, speed);
    }
    text += fmt::format(" {} {:.2f} MB/s x{}", sources[i], speed * 0.000001, w);
    slot.bytes = b;
    slot.failures = f;
  }
  return text;
}

namespace {

inline constexpr std::string_view download_log_setting = "DOWNLOAD_LOG";

}  // namespace

MonitorHandle start_source_monitor(const async::SerialExecutor& executor,
                                   std::vector<std::string> sources, TaskControlPtr control,
                                   SourceStatsList stats, std::shared_ptr<std::atomic<bool>> stop,
                                   net::SourceHealth& health, const EngineLimits& limits) {
  // Sized before the capture below moves sources away.
  std::vector<MonitorSlot> slots(sources.size());
  // The health table is held by plain pointer and must outlive the task; the rest is owned by the
  // closure, whose slots persist between cycles.
  auto cycle = [sources = std::move(sources), control = std::move(control),
                stats = std::move(stats), health = &health, limits,
                slots = std::move(slots)]() mutable {
    // The slots stay untouched, so bytes that arrive during a pause count towards the first cycle
    // after it.
    if (control->paused())
      return;
    const auto cooling = [health](std::string_view source) { return health->cooling(source); };
    const std::string text = monitor_cycle(sources, *stats, slots, cooling, limits);
    if (env::env_flag(download_log_setting))
      log::log_line(fmt::format("launcher: download{}", text));
  };
  return async::PeriodicTask::start(executor, std::move(cycle),
                                    {.period = limits.monitor_interval,
                                     .cycle_at_start = false,
                                     .cycle_at_stop = false,
                                     .stop = std::move(stop)},
                                    "source monitor");
}

}  // namespace quarvel::install
