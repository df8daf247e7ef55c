// Tests of the process facts: pid, the start-up arguments of a real child process, the clock, and
// the huge-page advice of large buffers as the kernel shows it.
#include "core/platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/spawn_child.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::platform {
namespace {

// Set for the child run of this binary: the file where the child writes its start-up arguments.
constexpr const char* kChildOutputVariable = "QUARVEL_TEST_ARGUMENTS_OUT";

TEST(Process, IdIsThisProcess) {
  EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid())) << "pid";
}

// The child side: runs only inside the process started by StartupArgumentsOfAChild.
TEST(Process, ChildWritesItsArguments) {
  const char* out = std::getenv(kChildOutputVariable);
  if (out == nullptr)
    GTEST_SKIP() << "runs only as the child of StartupArgumentsOfAChild";
  std::string text;
  for (const auto& argument : startup_arguments()) {
    text += argument;
    text.push_back('\0');
  }
  quarvel::testing::write_text(out, text);
}

TEST(Process, StartupArgumentsOfAChild) {
  quarvel::testing::TempFolder tmp;
  const std::string out = (tmp / "arguments").string();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0) << "path of this test binary";
  self[n] = '\0';
  const std::vector<std::string> arguments = {self,
                                              "--gtest_filter=Process.ChildWritesItsArguments",
                                              "",
                                              "two words",
                                              "quarvel://join/AB12",
                                              "caf\xC3\xA9"};
  quarvel::testing::ScopedEnv env(kChildOutputVariable, out);
  quarvel::testing::SpawnOptions quiet;
  quiet.output = "/dev/null";
  const pid_t child = quarvel::testing::spawn_child(arguments, quiet);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child) << "wait for the child";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child passed";

  const std::string text = quarvel::testing::read_text(out);
  std::vector<std::string> seen;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      seen.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(seen, arguments) << "program path first, then every argument as given";
}

// The flags the kernel shows for the mapping that holds address ("VmFlags" of /proc/self/smaps),
// each behind a space; empty when no mapping holds it.
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(line.find(':') + 1) + " ";
    }
  }
  return {};
}

TEST(Process, LargeBuffersAreAdvisedForHugePagesSmallOnesAreNot) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
    GTEST_SKIP() << "this kernel has no huge pages for buffers";
  std::string large(16, 'x');
  size_for_overwrite(large, 2 * huge_buffer_bytes);
  EXPECT_EQ(large.size(), 2 * huge_buffer_bytes) << "the size asked for";
  EXPECT_NE(mapping_flags(large.data() + large.size() / 2).find(" hg "), std::string::npos)
      << "a large buffer's pages are advised";

  // A string made to grow by less than twice its room, and by more: the size asked for, with the
  // bytes it held before kept.
  for (const std::size_t size : {std::size_t{23}, std::size_t{40}, std::size_t{100}}) {
    SCOPED_TRACE(size);
    std::string grown = "kept";
    size_for_overwrite(grown, size);
    EXPECT_EQ(grown.size(), size) << "the size asked for";
    EXPECT_EQ(grown.substr(0, 4), "kept") << "what it held stays";
  }

  std::string small;
  size_for_overwrite(small, huge_buffer_bytes - 1);
  EXPECT_EQ(small.size(), huge_buffer_bytes - 1);
  EXPECT_EQ(mapping_flags(small.data() + small.size() / 2).find(" hg "), std::string::npos)
      << "a buffer below the size is left alone";
}

TEST(Process, UnixSecondsMatchTheSystemClock) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const std::uint64_t now = unix_seconds_now();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(before, now) << "not before the first reading";
  EXPECT_LE(now, after) << "not after the second reading";
}

}  // namespace
}  // namespace quarvel::platform
