// The launcher's own process: id, start-up arguments, and the wall clock of the system.
//
// Thread-safe. startup_arguments reads a small kernel file on every call; the rest never blocks.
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

}  // namespace quarvel::platform
