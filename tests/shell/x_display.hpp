// Test fixtures for the window tests: a private X server (Xvfb) with a screen of a chosen size, a
// child program with its own environment, and the X tools that read windows and take screenshots.
//
// Every wait is bounded; a fixture that cannot start throws, failing the test that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::testing {

// Xvfb on a display number it picks itself (-displayfd), no TCP listener. Stopped at the end of
// its scope; the kernel ends it with the thread that made it, so it never outlives the test.
class XServer {
 public:
  XServer(int width, int height);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A child program. Its standard output and error go to one file; its environment is exactly env
// (and the test run's marker); it starts in working_dir (empty: the test's own). Killed at the end
// of its scope, and by the kernel with the thread that made it.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, std::filesystem::path output,
        const std::filesystem::path& working_dir = {});
  ~Child();  // kills it when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code, or none when it did not end within timeout (or ended by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_now();
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
  std::optional<int> status_;
};

// Runs a tool to its end (at most 30 s) and returns what it wrote to standard output.
std::string run_tool(std::vector<std::string> argv, const std::string& display);

// The geometry xwininfo reports of the first window named name, or none when there is none yet.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<WindowGeometry> window_geometry(const std::string& display, const std::string& name);
// Waits (at most timeout) until a window named name is mapped.
std::optional<WindowGeometry> wait_for_window(const std::string& display, const std::string& name,
                                              std::chrono::milliseconds timeout);
// How many windows of the whole tree are named name.
int count_windows(const std::string& display, const std::string& name);

// Saves the screen as PNG under the build's screenshot folder; returns the file.
std::filesystem::path screenshot(const std::string& display, const std::string& name);

// The processes whose parent is pid (read from /proc).
std::vector<pid_t> children_of(pid_t pid);
// Waits (at most timeout) until none of pids runs; false when one still does.
bool wait_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout);

}  // namespace quarvel::testing
