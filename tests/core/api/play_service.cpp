// Starts and stops the local service's play mode as a child process and steers its control file.
#include "tests/core/api/play_service.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/spawn_child.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::testing {
namespace {

// Starts the service as a child with a built-up argument list, then polls until the port file
// exists and copies the port of each role into ports_. A child that ends early or takes too long
// makes the constructor throw, with the child's output in the message. url reads only what the
// constructor stored, while set_control steers the running child through a file in its state
// folder. The destructor stops the child as long as pid_ is positive.
constexpr auto poll_step = std::chrono::milliseconds(20);
constexpr auto start_limit = std::chrono::seconds(60);
constexpr auto stop_limit = std::chrono::seconds(5);
constexpr const char* roles[] = {"api", "relay", "origin", "mirror"};

}  // namespace

// folder_ is declared before state_, so it is already constructed when this initializer reads it;
// swapping the two members would break that.
PlayService::PlayService(Options options) : state_(folder_ / "state") {
  const std::string port_path = (folder_ / "ports.json").string();
  const std::string out_path = (folder_ / "service.out").string();
  std::vector<std::string> args = {"/usr/bin/python3",
                                   (source_dir() / "tools/service/quarvel_service.py").string(),
                                   "--play",
                                   "--state",
                                   state_.string(),
                                   "--cert",
                                   service_cert().string(),
                                   "--key",
                                   service_key().string(),
                                   "--port-file",
                                   port_path,
                                   "--request-log",
                                   (folder_ / "requests.jsonl").string()};
  for (const auto& [version, root] : options.releases) {
    args.push_back("--release");
    args.push_back(version + "=" + root.string());
  }
  for (const char* role : roles) {
    args.push_back("--listen");
    // Port 0 lets the system pick a free port, so the real numbers are known only from the port
    // file.
    args.push_back(std::string(role) + "=127.0.0.1:0");
  }
  if (!options.launcher_update.empty()) {
    args.push_back("--launcher-update");
    args.push_back(options.launcher_update.string());
  }
  // The service must not inherit the test's ignored SIGPIPE (every signal starts at its default),
  // and it ends with the test however the test ends.
  try {
    SpawnOptions spawn;
    spawn.output = out_path;
    pid_ = spawn_child(args, spawn);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("cannot start the play service: ") + e.what());
  }

  const auto until = std::chrono::steady_clock::now() + start_limit;
  while (std::chrono::steady_clock::now() < until) {
    // The port file appears whole (renamed into place) once all four listen.
    if (std::filesystem::exists(port_path)) {
      const auto ports = nlohmann::json::parse(read_text(port_path));
      for (const char* role : roles)
        ports_[role] = ports.at(role).get<std::uint16_t>();
      return;
    }
    int status = 0;
    // WNOHANG returns 0 at once while the child runs, and the polling goes on. The child's pid
    // comes back once it has ended, and that same call reaps it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the play service ended at start: " + read_text(out_path));
    }
    std::this_thread::sleep_for(poll_step);
  }
  throw std::runtime_error("the play service did not start in time: " + read_text(out_path));
}

PlayService::~PlayService() {
  if (pid_ > 0)
    stop_child(pid_, stop_limit);
}

std::string PlayService::url(std::string_view role, std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(ports_.find(role)->second) + std::string(path);
}

void PlayService::set_control(const nlohmann::json& control) const {
  // The temporary file lies in the parent of the state folder, so a half-written one never shows
  // up among the files there.
  const auto tmp = folder_ / "control.json.tmp";
  write_text(tmp, control.dump());
  std::filesystem::rename(tmp, state_ / "control.json");
}

}  // namespace quarvel::testing
