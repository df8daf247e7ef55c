// The game's start with its breakaway retry, the bounded wait and the exit status texts.
#include "core/launch/game_process.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace quarvel::launch {

platform::SpawnSpec build_command(const LaunchSpec& spec) {
  return platform::SpawnSpec{spec.program, spec.working_dir, spec.arguments, spec.environment,
                             false};
}

std::expected<platform::Child, SpawnRefusal> spawn_detached(const platform::SpawnSpec& command,
                                                            bool /*breakaway*/) {
  auto child = platform::spawn_process(command);
  if (!child)
    return std::unexpected(SpawnRefusal{std::move(child.error()), false});
  return std::move(*child);
}

std::expected<platform::Child, platform::SpawnFailure> spawn_breakaway(const LaunchSpec& spec,
                                                                       const Spawner& spawner) {
  auto first = spawner(build_command(spec), true);
  if (first)
    return std::move(*first);
  if (!first.error().breakaway_denied)
    return std::unexpected(std::move(first.error().failure));
  log::log_line(
      fmt::format("launcher: breakaway spawn denied for {}, retrying with detached process group",
                  spec.program.string()));
  // The second refusal's breakaway_denied is not looked at, which limits a launch to two attempts.
  auto second = spawner(build_command(spec), false);
  if (second)
    return std::move(*second);
  return std::unexpected(std::move(second.error().failure));
}

WaitOutcome wait_child(platform::Child child, std::chrono::nanoseconds timeout,
                       const WaitClock& clock) {
  // The deadline is fixed once, so time spent in tests and sleeps counts against the timeout
  // instead of extending it.
  const auto deadline = clock.now() + timeout;
  for (;;) {
    // Testing comes before the deadline check: a zero timeout still gets one test, and a child
    // that ended during the last sleep is reported as Exited.
    auto tested = platform::try_wait(child);
    if (!tested)
      return WaitFailed{tested.error()};
    if (*tested)
      return Exited{**tested};
    const auto now = clock.now();
    if (now >= deadline)
      return StillRunning{std::move(child)};
    // The time left is above zero here because of the return above. If tests took no time and
    // sleeps were exact, a 60 ms timeout would sleep 25, 25 and 10 ms.
    clock.sleep(std::min<std::chrono::nanoseconds>(deadline - now, wait_poll_step));
  }
}

std::string exit_status_text(const platform::ChildExit& exit) {
  if (exit.signal)
    return fmt::format("signal: {}", *exit.signal);
  // An exit with neither signal nor code reads as "exit code: 0".
  const std::uint32_t code = exit.code.value_or(0);
  // For example, 3 gives "exit code: 3" and 0x80000001 gives "exit code: 0x80000001".
  if ((code & 0x80000000U) != 0)
    return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace quarvel::launch
