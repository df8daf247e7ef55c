// The launcher's own process: id, start-up arguments, the wall clock of the system, and the memory
// its allocator keeps.
//
// Thread-safe. startup_arguments reads a small kernel file on every call; return_free_memory walks
// the allocator's heaps (a few milliseconds after a large install); the rest never blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::platform {

std::uint32_t process_id();

// The program's start-up arguments, the program's path first, as the OS handed them (read from
// /proc/self/cmdline on Linux). Empty when they cannot be read.
std::vector<std::string> startup_arguments();

// The system's wall clock as whole seconds since 1970-01-01 UTC; 0 for an earlier time.
std::uint64_t unix_seconds_now();

// Gives the memory the allocator holds free (pages of its heaps that no allocation uses) back to
// the system. The install engine calls it when a phase has let go of much at once (a release's
// text, its downloads' sets and buffers), so that the launcher, which stays open beside the game,
// keeps only what it uses, and the next phase's memory does not come on top of freed pages that
// the heaps kept.
void return_free_memory() noexcept;

}  // namespace quarvel::platform
