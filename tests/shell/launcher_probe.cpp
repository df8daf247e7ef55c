// quarvel-launcher-probe: the program's real start-up, shell and start-up tasks around a test page
// of its own, with a few probe commands in front of the program's command table. They write what
// the page reports to a file and ask the shell for a restart, an orderly close or the folder
// picker, so the window tests drive the real paths of a real process.
//
// Environment: QUARVEL_PROBE_REPORT names the report file (one JSON object a line, appended);
// QUARVEL_PROBE_MODE tells the page which case runs.
#include "tests/shell/launcher_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program/program_parts.hpp"
#include "app/startup/close_launcher.hpp"
#include "shell/run_launcher.hpp"

namespace {

using nlohmann::json;
using namespace quarvel;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The descriptors open when main began (the one that lists them left out).
std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return out;
  }
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir)) {
      out.push_back(std::atoi(e->d_name));
    }
  }
  closedir(dir);
  return out;
}

// One line, in one write, so that two processes never mix their lines.
void append_report(json line) {
  line["pid"] = getpid();
  const std::string text = line.dump() + "\n";
  const int fd = open(env_text("QUARVEL_PROBE_REPORT").c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
}

int earlier_starts() {
  std::ifstream in(env_text("QUARVEL_PROBE_REPORT"));
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    count += json::parse(line, nullptr, false).value("what", "") == "start" ? 1 : 0;
  }
  return count;
}

std::vector<int> descriptors_at_start;
std::vector<std::string> arguments_at_start;
// The program's own command table, behind the probe commands.
std::function<startup::CommandDispatcher(state::LauncherPtr, app::ShellPtr, async::Runtime&)>
    program_table;

startup::CommandDispatcher probe_dispatcher(state::LauncherPtr launcher, app::ShellPtr shell,
                                            async::Runtime& runtime) {
  const int start = earlier_starts() + 1;
  append_report({{"what", "start"},
                 {"start", start},
                 {"args", arguments_at_start},
                 {"fds", descriptors_at_start}});
  startup::CommandDispatcher table = program_table
                                         ? program_table(std::move(launcher), shell, runtime)
                                         : startup::placeholder_dispatcher();
  return [shell, start, table](std::string_view name, startup::PageArgs page_args,
                               startup::CommandDone done) {
    const json args = json::parse(page_args.text(), nullptr, false);
    if (name == "probe_config") {
      done(json{{"mode", env_text("QUARVEL_PROBE_MODE")}, {"start", start}}.dump());
    } else if (name == "probe_report") {
      append_report(args);
      done("null");
    } else if (name == "probe_restart") {
      if (args.value("remove_program", false)) {
        // The program file is gone (as after a self-update by another copy): the start fails.
        std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe"));
      }
      auto restarted = shell->restart();
      done(std::unexpected(restarted ? "restart returned" : restarted.error().full_text()));
    } else if (name == "probe_close") {
      done("null");
      startup::close_launcher(
          shell, {.before_request = std::chrono::milliseconds(60),
                  .before_end = std::chrono::milliseconds(args.value("before_end_ms", 1500))});
      // An event loop that does not take the exit request: only the exit thread can end it.
      std::this_thread::sleep_for(std::chrono::milliseconds(args.value("block_ms", 0)));
    } else if (name == "probe_pick") {
      shell->pick_folder(args.value("start", ""),
                         [done = std::move(done)](app::PickResult picked) mutable {
                           if (!picked) {
                             done(std::unexpected(picked.error().full_text()));
                           } else {
                             done(picked->has_value() ? json((*picked)->string()).dump() : "null");
                           }
                         });
      // Written while the dialog is still open: the shell waits for the player nowhere.
      append_report({{"what", "pick-returned"}});
    } else {
      table(name, std::move(page_args), std::move(done));
    }
  };
}

}  // namespace

namespace quarvel::testing {

int run_probe(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  descriptors_at_start = open_descriptors();
  arguments_at_start.assign(argv, argv + argc);
  startup::ProgramParts parts = program::program_parts();
  program_table = std::move(parts.dispatcher);
  parts.dispatcher = &probe_dispatcher;
  shell::run_launcher(argc, argv, std::move(parts));
}

}  // namespace quarvel::testing
