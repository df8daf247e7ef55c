// A stand-in for the earlier game's process: a copy of a small program that sleeps until it is
// killed, started under a chosen file name and first argument, seen on /proc, killed and reaped
// when the object ends.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/spawn_child.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy::testing {

class StandInProcess {
 public:
  // Copies the system's sleep program to folder / file_name and runs it as argv[0] first_argument
  // ("infinity" as its one argument); returns once the new program runs (its cmdline shows it).
  StandInProcess(const std::filesystem::path& folder, const std::string& file_name,
                 const std::string& first_argument)
      : program_(folder / file_name) {
    std::filesystem::copy_file(sleep_program(), program_,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
      const std::string infinity = "infinity";
      char* argv[] = {const_cast<char*>(first_argument.c_str()),
                      const_cast<char*>(infinity.c_str()), nullptr};
      ::execv(program_.c_str(), argv);
      ::_exit(127);
    }
    const auto cmdline = std::filesystem::path("/proc") / std::to_string(pid_) / "cmdline";
    for (int i = 0; i < 3000; ++i) {  // at most 30 s
      if (quarvel::testing::read_text(cmdline).starts_with(first_argument + '\0'))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("the stand-in did not start");
  }
  ~StandInProcess() { stop(); }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& program() const { return program_; }

  // Kills the process and reaps it (once).
  void stop() {
    if (pid_ <= 0)
      return;
    quarvel::testing::kill_child(pid_);
    pid_ = -1;
  }

 private:
  static std::filesystem::path sleep_program() {
    for (const char* p : {"/bin/sleep", "/usr/bin/sleep"}) {
      if (std::filesystem::exists(p))
        return p;
    }
    throw std::runtime_error("no sleep program");
  }

  std::filesystem::path program_;
  pid_t pid_ = -1;
};

}  // namespace quarvel::legacy::testing
