// The stand-in game: a small program that behaves as the game does towards the launcher.
//
// Command line: the engine's options first, then, after one word "--", the game's own options
// (engine options are accepted and only recorded). Its own options:
//   --run-ms=N        stay up N milliseconds (at most 60 000) before ending; default 0
//   --exit-code=N     end with exit code N (0 to 255); default 0
//   --crash           end by SIGSEGV with its default action (no core file)
//   --log=KIND        write godot.log in the engine's user-data folder (opening with its own
//                     folder and a server address, as the engine's log does), padded past 256 KiB:
//                     "plain" (no time-out line), "timeout-last" (the line at the end) or
//                     "timeout-early" (the line first, then the padding)
//   --report=PATH     where the report goes; default "stand-in-report.json" in the working folder
// Before anything else it writes its report (a temporary file renamed over the target): the
// arguments, the working folder, the six launcher variables (the launch codes only as length and
// fingerprint, never their text), where descriptors 0-2 point, every other open descriptor, the
// session and process group ids and the signal state. Without a launch code it then ends at once
// with exit code 1. It never runs longer than 60 s.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr long max_run_ms = 60'000;
constexpr std::size_t log_padding_bytes = 300 * 1024;  // past the 256 KiB the launcher reads
constexpr std::string_view timeout_line = "[net] disconnected: Timeout";
constexpr std::string_view server_address = "10.0.0.7:7777";  // only written, never dialled
constexpr const char* default_report = "stand-in-report.json";

struct Options {
  long run_ms = 0;
  int exit_code = 0;
  bool crash = false;
  std::string log;  // empty: no log
  std::string report = default_report;
};

Options read_options(int argc, char** argv) {
  Options o;
  bool own = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!own) {
      own = a == "--";
      continue;
    }
    auto value = [&](std::string_view prefix) -> std::optional<std::string> {
      if (a.starts_with(prefix))
        return std::string(a.substr(prefix.size()));
      return std::nullopt;
    };
    if (auto run = value("--run-ms="))
      o.run_ms = std::clamp(std::strtol(run->c_str(), nullptr, 10), 0L, max_run_ms);
    else if (auto code = value("--exit-code="))
      o.exit_code = static_cast<int>(std::clamp(std::strtol(code->c_str(), nullptr, 10), 0L, 255L));
    else if (a == "--crash")
      o.crash = true;
    else if (auto log = value("--log="))
      o.log = *log;
    else if (auto report = value("--report="))
      o.report = *report;
  }
  return o;
}

// 64-bit FNV-1a as 16 hexadecimal digits: lets a test check the code that arrived without the
// code itself being written anywhere.
std::string fingerprint(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

nlohmann::json variables() {
  nlohmann::json out = nlohmann::json::object();
  for (const char* prefix : {"QUARVEL", "OSKIRA", "PELLMARSH"}) {
    const std::string code_name = std::string(prefix) + "_LAUNCH_CODE";
    const std::string api_name = std::string(prefix) + "_API";
    if (const char* code = std::getenv(code_name.c_str()))
      out[code_name] = {{"length", std::string_view(code).size()}, {"fnv1a64", fingerprint(code)}};
    else
      out[code_name] = nullptr;
    if (const char* api = std::getenv(api_name.c_str()))
      out[api_name] = api;
    else
      out[api_name] = nullptr;
  }
  return out;
}

std::string link_target(const std::string& link) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string("?") : target.string();
}

// Every open descriptor with its target, read from /proc/self/fd (the listing's own descriptor
// left out).
nlohmann::json descriptors() {
  nlohmann::json standard = nlohmann::json::object();
  nlohmann::json others = nlohmann::json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return {{"standard", standard}, {"others", others}};
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own)
      fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    const std::string target = link_target("/proc/self/fd/" + std::to_string(fd));
    if (fd <= 2)
      standard[std::to_string(fd)] = target;
    else
      others.push_back({{"fd", fd}, {"target", target}});
  }
  ::closedir(dir);
  return {{"standard", standard}, {"others", others}};
}

nlohmann::json signal_state() {
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  nlohmann::json blocked_list = nlohmann::json::array();
  nlohmann::json ignored_list = nlohmann::json::array();
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&blocked, s) == 1)
      blocked_list.push_back(s);
    struct sigaction sa {};
    if (::sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
      ignored_list.push_back(s);
  }
  return {{"blocked", blocked_list}, {"ignored", ignored_list}};
}

bool write_report(int argc, char** argv, const std::string& path) {
  nlohmann::json report;
  report["argv"] = std::vector<std::string>(argv, argv + argc);
  std::error_code ec;
  report["cwd"] = std::filesystem::current_path(ec).string();
  report["env"] = variables();
  report["fds"] = descriptors();
  report["pid"] = ::getpid();
  report["sid"] = ::getsid(0);
  report["pgid"] = ::getpgrp();
  report["signals"] = signal_state();
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << report.dump() << '\n';
    if (!out.flush())
      return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// The engine's user-data folder for the game: $XDG_DATA_HOME (when absolute) or ~/.local/share,
// then godot/app_userdata/QUARVEL/logs.
std::optional<std::filesystem::path> log_folder() {
  std::filesystem::path root;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    root = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    root = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return root / "godot" / "app_userdata" / "QUARVEL" / "logs";
}

void write_log(const std::string& kind) {
  auto folder = log_folder();
  if (!folder)
    return;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  std::ofstream out(*folder / "godot.log", std::ios::binary | std::ios::trunc);
  out << "Godot Engine stand-in\n";
  out << "user data: " << folder->string() << "\n";
  out << "[net] connecting to " << server_address << "\n";
  if (kind == "timeout-early")
    out << timeout_line << '\n';
  const std::string filler(99, '.');
  for (std::size_t n = 0; n < log_padding_bytes; n += filler.size() + 1)
    out << filler << '\n';
  if (kind == "timeout-last")
    out << timeout_line << '\n';
}

[[noreturn]] void crash() {
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(SIGSEGV, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGSEGV);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGSEGV);
  std::_Exit(139);  // not reached
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  if (!write_report(argc, argv, options.report))
    return 2;
  const char* code = std::getenv("QUARVEL_LAUNCH_CODE");
  if (code == nullptr || code[0] == '\0')
    return 1;
  if (!options.log.empty())
    write_log(options.log);
  std::this_thread::sleep_for(std::chrono::milliseconds(options.run_ms));
  if (options.crash)
    crash();
  return options.exit_code;
}
