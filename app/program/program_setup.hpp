// What the program sets up for itself, in one place so that the program and the install
// benchmark's driver run on the same settings: the process settings and the install engine's
// environment on the runtime.
//
// Owns: the process-wide settings made at start (SIGPIPE ignored, so a peer that closes a socket
// mid-write fails that write instead of ending the process; large allocations mapped on their own
// and returned to the system when freed) and the engine's limits, health table and clock as the
// program hands them to every install, update and repair. The runtime itself is made by the
// start-up (shell/run_launcher.cpp) through the one factory, async::Runtime::start.
#pragma once

#include "core/async/runtime.hpp"
#include "core/install/engine_env.hpp"

namespace quarvel::program {

// The process settings; call it first in main, before any thread starts.
void apply_process_settings();

// The install engine's environment on runtime: its blocking pool, the product's limits, the
// process-wide source health table and the steady clock.
install::EngineEnv program_engine_env(async::Runtime& runtime);

}  // namespace quarvel::program
