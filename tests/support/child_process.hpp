// Runs a check in a forked child process, for tests that change what a process may do (its user,
// its mounts, its limits) without touching the test process.
#pragma once

#include <grp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace quarvel::testing {

// The exit code of a child that could not set up what its check needs (the test is skipped).
inline constexpr int kChildCannotSetUp = 77;
// A child still running after this long is ended by SIGALRM: a hang fails instead of stalling.
inline constexpr unsigned kChildSeconds = 120;

// Runs check() in a child and returns its exit code; -1 when the child did not exit normally
// (a signal, the alarm above).
template <typename Check>
int run_in_child(Check check) {
  const pid_t child = ::fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    ::alarm(kChildSeconds);
    ::_exit(check());
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// No new thread can be started in this process from now on: as root the process first becomes an
// unused user, whose task count the limit then holds at what it has. False when the machine does
// not allow it (a thread still starts). For a child of run_in_child only.
inline bool no_more_threads() {
  constexpr uid_t kUnusedUser = 54329;
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(kUnusedUser) != 0 || ::setuid(kUnusedUser) != 0)) {
    return false;
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0)
    return false;
  pthread_t probe;
  if (::pthread_create(
          &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    ::pthread_join(probe, nullptr);
    return false;
  }
  return true;
}

}  // namespace quarvel::testing
