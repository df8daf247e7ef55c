// Engine runs in child processes for the kill-and-resume and power-cut tests: an install run of
// install_child started with its settings, killed on a condition or left to its end, and what a
// killed run left on disk that the next run must not fetch again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/records/manifest.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace quarvel::testing {

// How install_child runs (see install_child.cpp).
struct ChildSettings {
  std::uint64_t rate_limit = 0;  // bytes per second; 0: none
  std::optional<std::uint64_t> group_bytes;
  std::optional<std::uint64_t> board_bytes;  // also makes every chunk a large one
  std::optional<std::uint64_t> budget_bytes;
  std::optional<std::uint64_t> write_buffer_bytes;
  std::optional<std::filesystem::path> stats_file;  // the run's TaskStats, written on success
};

// A started process: its standard output and error appended to a log file.
class Child {
 public:
  static std::optional<Child> start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& extra_env,
                                    const std::filesystem::path& log);
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, {})) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      this->~Child();
      pid_ = std::exchange(other.pid_, -1);
      status_ = std::exchange(other.status_, {});
    }
    return *this;
  }
  // Kills a child that is still running and waits for it.
  ~Child();

  pid_t pid() const { return pid_; }
  // Its exit status (128 + the signal for a killed one) once it ended within the time, else none.
  std::optional<int> wait_for(std::chrono::milliseconds time);
  int kill_and_wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// install_child on dir for the manifest file, with the sources. Killed once kill_after has passed,
// or with kill_when (polled) as soon as it holds (kill_after is then only its bound); left to its
// end without either. The exit status, 128 + the signal when killed, -1 when it did not start.
int run_child(const std::filesystem::path& dir, const std::filesystem::path& manifest,
              const std::vector<std::string>& sources, const ChildSettings& settings,
              const std::filesystem::path& log,
              std::optional<std::chrono::milliseconds> kill_after = std::nullopt,
              const std::function<bool()>& kill_when = {});

// The chunks whose bytes lie verified on disk: staged chunk files that hold them, every place the
// plan would copy from (current files, the whole chunks within ".part" files), and the chunks of
// files in place without a record vouching for them, read and hashed.
std::set<std::string> verified_on_disk(const std::filesystem::path& dir,
                                       const records::Manifest& target,
                                       std::uint64_t max_chunk_bytes);

// A copy of a tree with its files' last-write times (an install folder's index vouches by them).
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// The chunks the sources were asked for since the last take (the first: since it was made), in
// the order each source logged them, source by source.
class RequestsSince {
 public:
  explicit RequestsSince(std::vector<const Source*> sources);
  std::vector<std::string> take();

 private:
  std::vector<std::pair<const Source*, std::size_t>> seen_;
};

}  // namespace quarvel::testing
