// The window tests' X server, child programs and X tools.
#include "tests/shell/x_display.hpp"

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/spawn_child.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {

namespace {

using namespace std::chrono_literals;

// Every program of the window tests runs in a process group of its own and ends with the test.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string>* env,
            const std::filesystem::path& output, const std::filesystem::path& working_dir = {}) {
  SpawnOptions options;
  // A null env leaves options.env at its default, while an empty list is still assigned, so the
  // two cases stay distinct.
  if (env != nullptr) {
    options.env = *env;
  }
  options.output = output;
  options.working_dir = working_dir;
  options.own_group = true;
  return spawn_child(argv, options);
}

// A file that cannot be opened gives an empty string, not an error. The /proc readers below count
// on this, because a process can end between being listed and being read.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

XServer::XServer(int width, int height) {
  int fds[2];
  if (pipe2(fds, 0) != 0) {
    throw std::runtime_error("pipe");
  }
  // The write end stays open in the child (no close-on-exec): Xvfb writes its number there.
  std::vector<std::string> argv{
      "Xvfb",      "-displayfd", std::to_string(fds[1]),
      "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-nolisten", "tcp",        "-noreset"};
  pid_ = spawn(argv, nullptr, "/dev/null");
  // With the parent's copy closed, only the child holds the write end. If Xvfb ends early, read()
  // then returns 0 and the loop stops at once instead of running out its 30 s.
  close(fds[1]);
  std::string number;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    // The 200 ms slices let the loop look at its deadline again. The number may come in pieces, so
    // reading goes on until a newline: "9" and then "9\n" make "99\n", which becomes display
    // ":99".
    if (poll(&p, 1, 200) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) {
        break;
      }
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) {
    number.pop_back();
  }
  if (number.empty()) {
    // The destructor does not run for an object whose constructor throws, so the server has to be
    // ended here.
    kill_child(pid_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

XServer::~XServer() {
  stop_child(pid_);
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env,
             std::filesystem::path output, const std::filesystem::path& working_dir)
    : output_(std::move(output)) {
  // The path is taken from output_ because the output parameter has already been moved from.
  pid_ = spawn(std::move(argv), &env, output_, working_dir);
}

Child::~Child() {
  // A stored status means the child has ended. Its pid may by then belong to another process, so
  // it is not signalled again.
  if (!status_) {
    kill_now();
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // A timeout leaves status_ empty, so wait() can be called again. Once a status is stored, later
  // calls return it without waiting.
  if (!status_) {
    status_ = wait_child(pid_, timeout);
  }
  return status_;
}

void Child::kill_now() {
  status_ = kill_child(pid_);
}

std::string Child::output() const {
  return slurp(output_);
}

std::string run_tool(std::vector<std::string> argv, const std::string& display) {
  TempFolder folder;
  std::vector<std::string> env{"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  auto out = folder / "out";
  pid_t pid = spawn(std::move(argv), &env, out);
  if (!wait_child(pid, 30s))
    kill_child(pid);
  // The text is read while folder still exists, since the file goes away with it. After a timeout
  // this returns whatever the tool had written until it was killed.
  return slurp(out);
}

std::optional<WindowGeometry> window_geometry(const std::string& display, const std::string& name) {
  std::string info = run_tool({"xwininfo", "-name", name}, display);
  std::smatch m;
  WindowGeometry g;
  auto field = [&](const char* label, int& out) {
    // The sign is optional because a window may lie left of or above the screen's origin:
    // "Absolute upper-left X:  -5" gives -5.
    std::regex re(std::string(label) + R"(:\s+(-?\d+))");
    if (!std::regex_search(info, m, re)) {
      return false;
    }
    out = std::stoi(m[1]);
    return true;
  };
  // A window that exists but is not viewable counts as none, which is what makes wait_for_window()
  // wait for the mapping and not just for the creation.
  if (!field("Absolute upper-left X", g.x) || !field("Absolute upper-left Y", g.y) ||
      !field("Width", g.width) || !field("Height", g.height) ||
      info.find("Map State: IsViewable") == std::string::npos) {
    return std::nullopt;
  }
  return g;
}

std::optional<WindowGeometry> wait_for_window(const std::string& display, const std::string& name,
                                              std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The check comes before the deadline, so even a zero timeout looks once.
  do {
    if (auto g = window_geometry(display, name)) {
      return g;
    }
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

int count_windows(const std::string& display, const std::string& name) {
  std::string tree = run_tool({"xwininfo", "-root", "-tree"}, display);
  int count = 0;
  // The quotes and the colon keep longer names from matching: for Notes the needle is "Notes": and
  // a window titled "Notes 2" is not counted.
  std::string needle = "\"" + name + "\":";
  for (std::size_t at = tree.find(needle); at != std::string::npos;
       at = tree.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::filesystem::path screenshot(const std::string& display, const std::string& name) {
  std::filesystem::path dir = QUARVEL_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  auto file = dir / (name + ".png");
  TempFolder folder;
  auto xwd = folder / "screen.xwd";
  std::string raw = run_tool({"xwd", "-root", "-silent"}, display);
  // The temporary stream closes at the end of this statement, so all bytes are in the file before
  // convert reads it.
  std::ofstream(xwd, std::ios::binary) << raw;
  run_tool({"convert", "xwd:" + xwd.string(), file.string()}, display);
  return file;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With ec, a /proc that cannot be opened gives an empty range instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string stat = slurp(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one: "42 (a) b) S 7" gives state S and parent 7.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

bool wait_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool any = false;
    for (pid_t p : pids) {
      std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
      auto close_paren = stat.rfind(')');
      // A zombie has ended; only its parent has not collected it yet.
      if (close_paren != std::string::npos && stat.size() > close_paren + 2 &&
          stat[close_paren + 2] != 'Z') {
        any = true;
      }
    }
    if (!any) {
      return true;
    }
    // The deadline is tested after a full scan, so pids already gone give true even with a zero
    // timeout, as does an empty list.
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace quarvel::testing
