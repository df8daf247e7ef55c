// What the program sets up for itself before anything runs, in one place so that the program and
// the install benchmark's driver run on the same settings: the process settings, the one async
// runtime and the install engine's environment on it.
//
// Owns: the process-wide settings made at start (SIGPIPE ignored, so a peer that closes a socket
// mid-write fails that write instead of ending the process; large allocations mapped on their own
// and returned to the system when freed), the program's runtime (its factory options) and the
// engine's limits, health table and clock as the program hands them to every install, update and
// repair.
#pragma once

#include "core/async/runtime.hpp"
#include "core/install/engine_env.hpp"

namespace quarvel::startup {

// The process settings; call it first in main, before any thread starts.
void apply_process_settings();

// The program's one runtime: started at its first use (after the Launcher is built, so the start
// instant stays the program's first step) and never stopped by the program; the process ends
// without tearing it down. Call it first on the main thread.
async::Runtime& program_runtime();

// The install engine's environment on runtime: its blocking pool, the product's limits, the
// process-wide source health table and the steady clock.
install::EngineEnv program_engine_env(async::Runtime& runtime);

}  // namespace quarvel::startup
