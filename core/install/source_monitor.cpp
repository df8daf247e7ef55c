// The source statistics and the monitor's cycle and task.
#include "core/install/source_monitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/env/env.hpp"
#include "core/log/log.hpp"
#include "core/net/source_health.hpp"

namespace quarvel::install {

SourceStatsList new_source_stats(std::size_t n, const EngineLimits& limits) {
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
    const double speed = static_cast<double>(b >= slot.bytes ? b - slot.bytes : 0) / cycle_seconds;
    if (cooling(sources[i])) {
      s.limit.store(1);
      slot.best_speed = 0.0;
    } else if (f > slot.failures) {
      s.limit.store(std::max<std::uint64_t>(w / 2, 1));
      slot.best_speed = 0.0;
    } else if (w < limits.source_max_limit && speed >= slot.best_speed * 1.05) {
      s.limit.store(std::min(w + limits.source_limit_step, limits.source_max_limit));
      slot.best_speed = speed;
    } else if (!std::isnan(speed)) {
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

asio::awaitable<Status> source_monitor(std::vector<std::string> sources, TaskControlPtr control,
                                       SourceStatsList stats,
                                       std::shared_ptr<std::atomic<bool>> stop,
                                       std::shared_ptr<async::WakeableSleep> wake,
                                       EngineLimits limits) {
  std::vector<MonitorSlot> slots(sources.size());
  const auto cooling = [](std::string_view source) { return net::source_cooling(source); };
  for (;;) {
    if (stop->load())
      co_return Status{};
    co_await wake->sleep(limits.monitor_interval);
    if (stop->load())
      co_return Status{};
    if (control->paused.load())
      continue;
    const std::string text = monitor_cycle(sources, *stats, slots, cooling, limits);
    if (env::env_flag(download_log_setting))
      log::log_line(fmt::format("launcher: download{}", text));
  }
}

}  // namespace

asio::awaitable<void> MonitorHandle::stop() {
  if (!task_.valid())
    co_return;
  stop_->store(true);
  wake_->wake();
  (void)co_await task_.join();
}

MonitorHandle start_source_monitor(asio::any_io_executor executor, std::vector<std::string> sources,
                                   TaskControlPtr control, SourceStatsList stats,
                                   std::shared_ptr<std::atomic<bool>> stop,
                                   const EngineLimits& limits) {
  auto wake = async::WakeableSleep::make(std::move(executor));
  auto task = async::JoinHandle<void>::spawn(
      wake->executor(),
      source_monitor(std::move(sources), std::move(control), std::move(stats), stop, wake, limits),
      "source monitor");
  return MonitorHandle(std::move(stop), std::move(wake), std::move(task));
}

}  // namespace quarvel::install
