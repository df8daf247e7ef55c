// The launcher's own process on POSIX: pid, /proc/self/cmdline, the real-time clock, the
// allocator's free memory and the huge-page advice for large buffers.
#include <malloc.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "core/platform/files.hpp"
#include "core/platform/process.hpp"

namespace quarvel::platform {

namespace {

constexpr const char* kCommandLineFile = "/proc/self/cmdline";
// Far above any argument list the kernel accepts; only a bound against a broken /proc.
constexpr std::uint64_t kMaxCommandLineBytes = 64ULL * 1024 * 1024;

}  // namespace

std::uint32_t process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::vector<std::string> startup_arguments() {
  auto content = read_file(kCommandLineFile, kMaxCommandLineBytes);
  if (!content)
    return {};
  // Each argument ends with a NUL; a process that rewrote its arguments may leave the last one
  // without it, and that tail still counts as an argument.
  std::vector<std::string> arguments;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) {
      arguments.emplace_back(rest);
      break;
    }
    arguments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

std::uint64_t unix_seconds_now() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
    return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

void return_free_memory() noexcept {
  // glibc gives back the free top of each heap and, inside them, every free page (madvise).
  (void)::malloc_trim(0);
}

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < huge_buffer_bytes)
    return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + bytes) / page * page;
  if (end > first)
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void size_for_overwrite(std::string& buffer, std::size_t n) {
  // The size asked for, not the one handed to the operation: when libstdc++ 12 grows the string by
  // less than twice its capacity it hands over the new capacity instead (later releases hand over
  // the size asked for).
  buffer.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  advise_huge_pages(buffer.data(), n);
}

}  // namespace quarvel::platform
