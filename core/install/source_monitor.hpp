// The per-source download statistics and the source monitor that retunes each source's limit of
// parallel chunk downloads.
//
// SourceStats entries are shared by the dispatcher of the install run (reads limit and inFlight,
// adds to inFlight), the chunk downloads (bytes, failures, a transient failure sets limit 1, the
// end of a download lowers inFlight) and the monitor (rewrites limit every cycle). Every field is
// an atomic read and written without a lock. The monitor runs on its own strand of the async
// runtime, skips a cycle while the task is paused and writes "launcher: download{...}" once per
// cycle when the DOWNLOAD_LOG setting is present. That setting is looked up at every cycle (a
// change while a download runs applies from the next cycle), not once into the engine's
// configuration. The cool-downs are those of the health table handed in. Nothing here fails.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/periodic_task.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/task_control.hpp"
#include "core/net/source_health.hpp"

namespace quarvel::install {

struct SourceStats {
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> limit{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> failures{0};
};

// One entry per content source, in the source list's order; null or empty where no statistics are
// kept (the apply step's own downloads).
using SourceStatsList = std::shared_ptr<std::vector<SourceStats>>;

// n entries {inFlight 0, limit = the initial limit (6), bytes 0, failures 0}.
SourceStatsList new_source_stats(std::size_t n, const EngineLimits& limits = {});

// What the monitor remembers of one source between cycles.
struct MonitorSlot {
  std::uint64_t bytes = 0;
  std::uint64_t failures = 0;
  double best_speed = 0.0;  // bytes per second since the last setback
};

// One cycle over every source, in list order: the speed over the nominal cycle, then the new limit
// (a cooling source 1; new failures halve it, at least 1; a speed above 0 and of at least 1.05 ×
// the best raises it by the step, up to the maximum). Returns the cycle's log text, one
// " {source} {MB/s with two decimals} MB/s x{limit during the cycle}" piece per source. Pure apart
// from the atomics; cooling answers whether a source is cooling down.
std::string monitor_cycle(const std::vector<std::string>& sources, std::vector<SourceStats>& stats,
                          std::vector<MonitorSlot>& slots,
                          const std::function<bool(std::string_view)>& cooling,
                          const EngineLimits& limits = {});

// The running monitor (the periodic-task handle). stop() sets its stop flag, cuts its sleep short
// and waits for its end.
using MonitorHandle = async::PeriodicTask;

// Starts the monitor on executor over the given sources and their statistics; it also ends when
// the given stop flag (the download ticker's) is set, after a cycle.
MonitorHandle start_source_monitor(const async::SerialExecutor& executor,
                                   std::vector<std::string> sources, TaskControlPtr control,
                                   SourceStatsList stats, std::shared_ptr<std::atomic<bool>> stop,
                                   net::SourceHealth& health, const EngineLimits& limits = {});

}  // namespace quarvel::install
