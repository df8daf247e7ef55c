// The machine's description for this run: the cached collection, its getter on the blocking pool,
// the start-up task that tells the page, and the JSON, screen and log forms.
//
// The Launcher's system_info part starts empty, is filled by the first collection that completes
// (the later store wins when two overlap) and is never emptied. The lock is held only to look and
// to store, never during the query or the monitor request. The query is injectable: tests count
// its runs and hand fixed machines.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/shell.hpp"
#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "app/system/system_constants.hpp"
#include "core/async/executors.hpp"
#include "core/json/writer.hpp"
#include "core/records/system_info.hpp"
#include "core/sysinfo/machine_class.hpp"

namespace quarvel::system {

// A system query: a record without screens. Blocking; never fails.
using SystemQuery = std::function<records::SystemInfo()>;

// The system query of this machine.
SystemQuery machine_query();

// What the collection runs with. The pool runs the blocking collection; the shell answers the
// monitor request on its UI thread.
struct SystemEnv {
  app::ShellPtr shell;
  state::LauncherPtr launcher;
  async::PoolExecutor pool;
  SystemQuery query = machine_query();
  std::chrono::milliseconds monitor_timeout = monitor_request_timeout;
};

// The cached description, or a new one: the query and the monitors with no lock held, one log
// line, then stored. Blocking: only on the blocking pool (never on the UI thread, whose answer it
// waits for).
records::SystemInfo collect_system_info(app::Shell& shell, state::Launcher& launcher,
                                        const SystemQuery& query,
                                        std::chrono::milliseconds monitor_timeout);

// collect_system_info on the pool. Never fails: when the pool job fails, the empty record, and
// nothing is cached.
asio::awaitable<records::SystemInfo> system_info(SystemEnv env);

// The start-up task: awaits system_info, then pushes "system" with a null payload.
asio::awaitable<void> system_info_task(SystemEnv env, std::shared_ptr<state::EventSink> sink);

// The record as a generic object with sorted keys, absent values as null.
json::Sorted system_info_json(const records::SystemInfo& info);

// "{width}x{height} @{scale}" per monitor, in the shell's order; the scale rounded to two
// decimals (half away from zero) in its shortest form ("@1.25", "@1").
std::vector<std::string> screen_lines(const std::vector<app::Monitor>& monitors);

// "{name} (Some(8192) MiB, Some(\"driver\"))" per adapter, None for what is absent.
std::vector<std::string> gpu_log_lines(const std::vector<records::GpuInfo>& gpus);

// The collection's log line: "launcher: system cpu=… threads=… ram=… MiB gpus=[…] os=… class=…
// […]".
std::string system_log_line(const records::SystemInfo& info, const sysinfo::MachineClass& mc);

}  // namespace quarvel::system
