// A child bound to the thread that starts it: fork, the parent-death signal, exec.
#include "tests/support/spawn_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarvel::testing {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The file that execvp would run, found before the fork (the child may only make calls that are
// safe after a fork in a threaded process).
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos)
      return name;  // not found: exec reports it
    rest.remove_prefix(colon + 1);
  }
}

// In the child, after the fork: only async-signal-safe calls, then exec. Never returns.
[[noreturn]] void become(const std::string& program, char* const* argv, char* const* envp,
                         const SpawnOptions& o, pid_t parent, int report) {
  // Killed when the starting thread ends; a parent that ended before this line is seen at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
    ::_exit(127);
  if (o.own_group)
    ::setpgid(0, 0);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    ::sigaction(sig, &defaults, nullptr);  // SIGKILL, SIGSTOP and reserved ones refuse: fine
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int failed = 0;
  if (!o.working_dir.empty() && ::chdir(o.working_dir.c_str()) != 0)
    failed = errno;
  int in = -1;
  if (!failed && ((in = ::open("/dev/null", O_RDONLY)) < 0 || ::dup2(in, STDIN_FILENO) < 0))
    failed = errno;
  int out = -1;
  if (!failed && !o.output.empty()) {
    const int mode = O_WRONLY | O_CREAT | (o.append_output ? O_APPEND : O_TRUNC);
    if ((out = ::open(o.output.c_str(), mode, 0600)) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0) {
      failed = errno;
    }
  }
  if (!failed) {
    if (in > STDERR_FILENO)
      ::close(in);
    if (out > STDERR_FILENO)
      ::close(out);
    ::execve(program.c_str(), argv, envp);
    failed = errno;
  }
  (void)!::write(report, &failed, sizeof failed);
  ::_exit(127);
}

}  // namespace

pid_t spawn_child(const std::vector<std::string>& argv_in, const SpawnOptions& options) {
  if (argv_in.empty())
    throw std::runtime_error("spawn: no program");
  std::vector<std::string> argv = argv_in;
  const std::string program = program_path(argv.front());
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
    const std::string marker = std::string(test_run_marker) + "=";
    const char* mark = std::getenv(std::string(test_run_marker).c_str());
    const bool has = std::any_of(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.starts_with(marker); });
    if (mark != nullptr && !has)
      env.push_back(marker + mark);
  } else {
    for (char** e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
  }
  auto args = pointers(argv);
  auto envp = pointers(env);

  // The exec's failure comes back through a pipe that the exec itself closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("spawn: pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("spawn " + argv.front() + ": " + std::strerror(e));
  }
  if (pid == 0) {
    ::close(report[0]);
    become(program, args.data(), envp.data(), options, parent, report[1]);
  }
  ::close(report[1]);
  int failed = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("spawn " + argv.front() + ": " + std::strerror(failed));
  }
  return pid;
}

namespace {

// A reaped child's waitpid status as the helpers give it: the exit code, or minus the signal.
int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  constexpr auto step = std::chrono::milliseconds(10);
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return exit_status(status);
    if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until)
      return std::nullopt;
    std::this_thread::sleep_for(step);
  }
}

int kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status(status);
}

int stop_child(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  if (const auto asked = wait_child(pid, grace))
    return *asked;
  return kill_child(pid);
}

}  // namespace quarvel::testing
