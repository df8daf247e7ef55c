// Starting a program as a detached child and learning how it ended: the one process starter of
// the launcher (the game, and the helpers that open a web page).
//
// A child starts in a session and process group of its own, with standard input, output and error
// on the null device, no other descriptor of the launcher, an empty signal mask and every signal
// at its default action (the launcher itself ignores SIGPIPE), in the working folder given, with
// the launcher's environment plus the pairs given. Only the child's own pid is ever waited for:
// the launcher never waits for any child and never ignores SIGCHLD, so other children's ends are
// never taken from their owners. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace quarvel::platform {

struct SpawnSpec {
  std::filesystem::path program;       // a path; a bare name only with search_path
  std::filesystem::path working_dir;   // empty: the launcher's own
  std::vector<std::string> arguments;  // after the program's own argv[0] (its path as given)
  std::vector<std::pair<std::string, std::string>> environment;  // set in order over the inherited
  bool search_path = false;                                      // look a bare name up in PATH
};

// A started process: its pid. Dropping it neither kills nor reaps the process (the game outlives
// the launcher); a child that is waited for to its end is used up. Move-only.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

// A failed start: the OS error number and its text, for the caller's log line.
struct SpawnFailure {
  int os_error = 0;
  std::string text;
};

// Starts the program. The error is the OS error of the start (also of the exec, which the spawn
// reports); nothing is left running on failure.
[[nodiscard]] std::expected<Child, SpawnFailure> spawn_process(const SpawnSpec& spec);

// How a child ended.
struct ChildExit {
  std::optional<std::uint32_t> code;  // the exit status, when it exited
  std::optional<int> signal;          // the signal that ended it, when one did
};

// The end of the child, or none while it still runs; never blocks. The error is the OS error of
// waitpid (interruptions retried). After an end is returned the child is used up.
[[nodiscard]] std::expected<std::optional<ChildExit>, int> try_wait(const Child& child);

// Blocks until the child ends (interruptions retried); the error is waitpid's OS error.
[[nodiscard]] std::expected<ChildExit, int> wait_end(const Child& child);

// Gives the program file execute bits where it has read bits (0644 becomes 0755), as the install
// engine writes every file without modes. Opens the file without following a final link and
// changes only a regular file; fails with the subject's path (io) otherwise.
[[nodiscard]] Status make_executable(const std::filesystem::path& program);

}  // namespace quarvel::platform
