// The program's process settings, its runtime and the install engine's environment.
#include "app/program/program_setup.hpp"

#include <malloc.h>

#include <csignal>

#include "core/net/source_health.hpp"

namespace quarvel::program {

namespace {

// Allocations of at least this size (the buffers of large chunks, up to 64 MiB each) are mapped
// from the system on their own and returned to it when freed. A fixed value also stops the
// allocator from raising the threshold after the first large free, which would put later chunk
// buffers on heaps that keep their pages: the memory the install engine holds then follows its
// byte budget instead of the most it ever held. Smaller buffers (the write and transfer buffers,
// small chunks) stay on the heaps, whose free top is given back above twice that size, as the
// allocator's own rule would have it, so that a run of small files does not make it shrink and
// grow the heap at every file.
constexpr int mmap_threshold_bytes = 4 * 1024 * 1024;
constexpr int trim_threshold_bytes = 2 * mmap_threshold_bytes;

}  // namespace

void apply_process_settings() {
  std::signal(SIGPIPE, SIG_IGN);
  mallopt(M_MMAP_THRESHOLD, mmap_threshold_bytes);
  mallopt(M_TRIM_THRESHOLD, trim_threshold_bytes);
}

install::EngineEnv program_engine_env(async::Runtime& runtime) {
  return install::EngineEnv{.blocking = runtime.pool(),
                            .limits = install::EngineLimits{},
                            .health = &net::SourceHealth::global()};
}

}  // namespace quarvel::program
