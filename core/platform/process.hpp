// The launcher's own process: id, start-up arguments, the wall clock of the system, the memory its
// allocator keeps, and large buffers backed by huge pages.
//
// Thread-safe. startup_arguments reads a small kernel file on every call; return_free_memory walks
// the allocator's heaps (a few milliseconds after a large install); the rest never blocks.
#pragma once

#include <cstddef>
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

// Buffers of at least this many bytes are backed by huge pages where the system offers them.
inline constexpr std::size_t huge_buffer_bytes = 4 * 1024 * 1024;

// Asks the system to back the whole pages of a buffer of at least huge_buffer_bytes with huge
// pages where it offers them (madvise), so that the first touch of a large buffer costs a few page
// faults instead of one for every 4 KiB, which on a virtual machine is most of what filling it
// costs. Only a hint: memory and content are the same either way, and nothing beside the buffer
// is advised. Smaller buffers are left alone.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// Sizes buffer to n bytes for the caller to overwrite all of them: nothing is set, and a large one
// is advised as above.
void size_for_overwrite(std::string& buffer, std::size_t n);

}  // namespace quarvel::platform
