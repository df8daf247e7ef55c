// The tests' child starter on real processes: a child ends with the process that started it,
// however that process ends, and starts with what it is given (environment with the run's
// marker, working folder, output file), or the start fails with its reason.
#include "tests/support/spawn_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {
namespace {

using namespace std::chrono_literals;

// Whether pid no longer runs: gone, or a zombie waiting for whoever adopted it.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SpawnChild, TheChildEndsWithItsOwnerHoweverTheOwnerEnds) {
  struct Case {
    const char* name;
    std::function<void()> end;  // how the owner ends once its child runs
  };
  const std::vector<Case> cases = {
      {"a normal end", [] { ::_exit(0); }},
      {"an abort", [] { std::abort(); }},
      {"an escaped exception", [] { std::terminate(); }},
      {"SIGKILL", [] { ::raise(SIGKILL); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto pid_file = folder / "pid";
    const int owner = run_in_child([&] {
      const pid_t child = spawn_child({"sleep", "60"});
      write_text(pid_file, std::to_string(child));
      c.end();
      return 0;
    });
    EXPECT_NE(owner, kChildCannotSetUp);
    const std::string text = read_text(pid_file);
    ASSERT_FALSE(text.empty()) << "the owner started its child";
    const pid_t child = static_cast<pid_t>(std::stoi(text));
    EXPECT_TRUE(ends_within(child, 10s)) << "the child outlived its owner";
    if (!ended(child))
      ::kill(child, SIGKILL);
  }
}

TEST(SpawnChild, StartsWithItsEnvironmentMarkerFolderAndOutputOrSaysWhyNot) {
  TempFolder folder;
  ScopedEnv marker(std::string(test_run_marker), std::string("run-7"));
  SpawnOptions o;
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  o.working_dir = folder.path();
  o.output = folder / "out";
  const pid_t pid = spawn_child(
      {"sh", "-c", "echo \"$FOO|$QUARVEL_TEST_RUN|$(pwd)|$HOME\"; echo to-stderr >&2"}, o);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(folder / "out"),
            "bar|run-7|" + std::filesystem::canonical(folder.path()).string() + "|\nto-stderr\n")
      << "exactly the given environment and the run's marker, in the given folder, both streams";

  try {
    (void)spawn_child({"/nonexistent/program"});
    ADD_FAILURE() << "a program that does not exist started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }
}

// stop_child asks first and kills only what does not listen, and reaps both: no zombie is left.
TEST(SpawnChild, StopChildAsksThenKillsAndReaps) {
  struct Case {
    const char* name;
    const char* script;  // writes "ready" once its signal handling is set
    int status;          // what stop_child gives: minus the signal that ended the child
  };
  const std::vector<Case> cases = {
      {"one that stops when asked", ": > ready; exec sleep 30", -SIGTERM},
      {"one that ignores the request", "trap '' TERM; : > ready; while :; do sleep 0.05; done",
       -SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    SpawnOptions options;
    options.working_dir = folder.path();
    const pid_t pid = spawn_child({"sh", "-c", c.script}, options);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(folder / "ready") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(folder / "ready"));
    EXPECT_EQ(stop_child(pid, 2s), c.status);
    siginfo_t info{};
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), 0)
        << "reaped: no child of that pid is left to wait for";
  }
}

}  // namespace
}  // namespace quarvel::testing
