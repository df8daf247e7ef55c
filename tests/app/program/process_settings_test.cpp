// The process settings: large buffers come from the system on their own and go back to it when
// freed, also after a large buffer was freed (the allocator does not raise the size by itself).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "app/program/program_setup.hpp"

// Under a sanitizer the sanitizer's own allocator serves malloc, and these settings do nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARVEL_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARVEL_OWN_ALLOCATOR 1
#endif
#endif

namespace quarvel::program {
namespace {

// Bytes held in regions mapped on their own.
std::size_t mapped_bytes() {
  return mallinfo2().hblkhd;
}

// Whether a buffer of n bytes (written, so its pages are real) is mapped on its own.
bool mapped_alone(std::size_t n) {
  const std::size_t before = mapped_bytes();
  void* p = std::malloc(n);
  if (p == nullptr)
    return false;
  std::memset(p, 1, n);
  const bool alone = mapped_bytes() >= before + n;
  std::free(p);
  return alone;
}

TEST(ProcessSettingsTest, LargeBuffersAreMappedAloneAndGivenBack) {
#ifdef QUARVEL_OWN_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator serves malloc";
#endif
  apply_process_settings();
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t bytes;
    bool alone;
  };
  const Case cases[] = {
      {"a write buffer", 1 * MiB, false},
      {"a large chunk", 16 * MiB, true},
      {"the largest chunk", 64 * MiB, true},
      // After those frees the threshold must not have moved up past them.
      {"a large chunk again", 16 * MiB, true},
      {"a middle-sized chunk", 5 * MiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapped_alone(c.bytes), c.alone);
  }
  // Nothing of those stays mapped.
  EXPECT_LT(mapped_bytes(), 4 * MiB);
}

}  // namespace
}  // namespace quarvel::program
