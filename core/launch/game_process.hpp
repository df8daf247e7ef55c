// Starting the game and waiting for it: the launch spec, the start with its one retry policy, the
// bounded wait on an injected clock, and the texts of how a run ended.
//
// The start runs in the play flow's task (it is quick); wait_child blocks its thread with short
// sleeps, so it runs only on the blocking pool. A death by a signal is a crash: no exit code, the
// signal kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/platform/spawn.hpp"

namespace quarvel::launch {

// What is started: the program, its working folder (the channel's install folder), its arguments
// (each one argument, unchanged) and the variables set over the inherited environment.
struct LaunchSpec {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
};

// The process command of a spec: streams on the null device, a session of its own (the starter's
// fixed settings); the program is a path, never looked up in PATH.
platform::SpawnSpec build_command(const LaunchSpec& spec);

// One start attempt, breaking away from the launcher's job or not. A platform whose job refuses a
// breakaway reports breakaway_denied; Linux has no such job, so its attempts never do.
struct SpawnRefusal {
  platform::SpawnFailure failure;
  bool breakaway_denied = false;
};
using Spawner = std::function<std::expected<platform::Child, SpawnRefusal>(
    const platform::SpawnSpec& command, bool breakaway)>;

// This platform's start: spawn_process; breakaway has no meaning here.
std::expected<platform::Child, SpawnRefusal> spawn_detached(const platform::SpawnSpec& command,
                                                            bool breakaway);

// Starts the spec with breakaway; when that is refused as a breakaway, logs
// "launcher: breakaway spawn denied for {program}, retrying with detached process group" and
// returns whatever one start without breakaway gives. Any other refusal is returned at once.
[[nodiscard]] std::expected<platform::Child, platform::SpawnFailure> spawn_breakaway(
    const LaunchSpec& spec, const Spawner& spawner = spawn_detached);

// How a wait for the game came out.
struct StillRunning {
  platform::Child child;
};
struct Exited {
  platform::ChildExit exit;
};
struct WaitFailed {
  int os_error = 0;
};
using WaitOutcome = std::variant<StillRunning, Exited, WaitFailed>;

// The waiting's clock and sleep, injected so tests can order the steps.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The longest single sleep of wait_child, so an early end is seen within it.
inline constexpr std::chrono::milliseconds wait_poll_step{25};
// How long the start-up check waits for the game.
inline constexpr std::chrono::milliseconds startup_check_timeout{250};

// Tests the child without blocking; while it runs and the deadline (now + timeout) has not come,
// sleeps min(left, 25 ms) and tests again. The child comes back only in StillRunning.
[[nodiscard]] WaitOutcome wait_child(platform::Child child, std::chrono::nanoseconds timeout,
                                     const WaitClock& clock = {});

// "exit code: N" in decimal, or "exit code: 0x…" in lower-case hexadecimal when the top bit of the
// 32-bit code is set; "signal: N" for a death by a signal.
std::string exit_status_text(const platform::ChildExit& exit);

}  // namespace quarvel::launch
