// The program's entry point: start-up in its fixed order, the event loop, and the one end path.
#pragma once

#include <functional>
#include <vector>

#include "app/context/app_context.hpp"
#include "app/startup/program_parts.hpp"

namespace quarvel::shell {

// The context thread's body: builds the application context around the embedded page files.
Result<context::AppContext> run_context_builder(const context::PageFiles& files);

// The stack size and name of the context thread.
inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
inline constexpr const char* context_thread_name = "gen-app-context";

// Never returns. In order: the start instant; the program's path and arguments saved; the
// Launcher built (on failure "launcher state: {error}", exit 101, no window); the context built on
// its own thread and joined; GTK started without touching the arguments (no display: exit 101);
// the shell; the one async runtime, made here through its factory; the parts' dispatcher and
// start-up tasks on it; the set-up hook at the loop's first idle; the loop; then the log flushed
// and the process ended with the loop's exit code. What start-up made lives in this frame, which
// the process ends inside without unwinding it. No exception leaves it.
[[noreturn]] void run_launcher(int argc, char** argv, startup::ProgramParts parts);

}  // namespace quarvel::shell
