// The cached collection of the machine's description, its async getter and start-up task.
#include "app/system/system_info.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "core/async/on_pool.hpp"
#include "core/log/log.hpp"
#include "core/sysinfo/system_query.hpp"
#include "core/text/debug_notation.hpp"

namespace quarvel::system {

// Collects the machine's description and keeps it in the Launcher for later callers.
// system_info_task awaits system_info, which runs collect_system_info on the pool; that returns
// the cached record or runs the query, adds the screens, logs and stores. The query made here does
// its work afresh at each call, so the cache is what spares later callers the wait.
SystemQuery machine_query() {
  return [] { return sysinfo::run_system_query(sysinfo::this_host()); };
}

std::vector<std::string> screen_lines(const std::vector<app::Monitor>& monitors) {
  std::vector<std::string> lines;
  lines.reserve(monitors.size());
  for (const auto& m : monitors) {
    // A scale of 1.333 becomes 133.3, then 133, then 1.33.
    const double scale = std::round(m.scale * 100.0) / 100.0;  // std::round: halves away from 0
    char digits[64];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, scale);
    // to_chars writes no terminating null, so the length comes from its end pointer; a failed
    // conversion leaves the text after "@" empty.
    const std::string_view shortest(digits, ec == std::errc() ? end - digits : 0);
    lines.push_back(fmt::format("{}x{} @{}", m.width, m.height, shortest));
  }
  return lines;
}

std::vector<std::string> gpu_log_lines(const std::vector<records::GpuInfo>& gpus) {
  std::vector<std::string> lines;
  lines.reserve(gpus.size());
  for (const auto& g : gpus) {
    lines.push_back(fmt::format("{} ({} MiB, {})", g.name, text::debug_optional(g.memory_mb),
                                text::debug_optional(g.driver)));
  }
  return lines;
}

std::string system_log_line(const records::SystemInfo& info, const sysinfo::MachineClass& mc) {
  return fmt::format("launcher: system cpu={} threads={} ram={} MiB gpus={} os={} class={} {}",
                     info.cpu, info.threads, info.ram_mb,
                     text::debug_list(gpu_log_lines(info.gpus)), info.os,
                     sysinfo::machine_class_log_name(mc), text::debug_list(mc.reasons));
}

json::Sorted system_info_json(const records::SystemInfo& info) {
  return json::to_sorted(info);
}

records::SystemInfo collect_system_info(app::Shell& shell, state::Launcher& launcher,
                                        const SystemQuery& query,
                                        std::chrono::milliseconds monitor_timeout) {
  // A cached record skips the query, the monitor request and the log line.
  if (auto cached = launcher.system_info.get())
    return std::move(*cached);
  records::SystemInfo info = query();
  // A failed or late monitor answer leaves the screens empty, without a log line.
  if (auto monitors = app::request_monitors(shell, monitor_timeout))
    info.screens = screen_lines(*monitors);
  // The class is worked out for the log line only; the cache holds just the description.
  log::log_line(system_log_line(info, sysinfo::classify_machine(info)));
  launcher.system_info.set(info);  // a record stored meanwhile by another first caller is replaced
  return info;
}

asio::awaitable<records::SystemInfo> system_info(SystemEnv env) {
  // The job owns copies of what it uses, so on the pool thread it refers to nothing in the
  // coroutine's frame.
  auto job = [shell = env.shell, launcher = env.launcher, query = env.query,
              timeout = env.monitor_timeout] {
    return collect_system_info(*shell, *launcher, query, timeout);
  };
  auto collected = co_await async::on_pool(env.pool, std::move(job), "system information");
  // The empty record is not stored, so the next call tries the collection again.
  if (!collected)
    co_return records::SystemInfo{};
  co_return std::move(*collected);
}

asio::awaitable<void> system_info_task(SystemEnv env, std::shared_ptr<state::EventSink> sink) {
  (void)co_await system_info(std::move(env));  // stored by the call; the event only says so
  // Also sent after a failed collection, when the cache may still be empty.
  sink->emit(event_system, "null");
}

}  // namespace quarvel::system
