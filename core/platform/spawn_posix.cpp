// The process starter and the waits on POSIX: posix_spawn in a new session, waitpid on the pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/platform/fd.hpp"
#include "core/platform/spawn.hpp"

// A start runs in one pass: SpawnSetup turns the SpawnSpec into spawn attributes and file actions,
// child_environment and pointers build the argument and environment arrays, and posix_spawn or
// posix_spawnp takes them and yields the pid that Child holds. try_wait and wait_end hand that pid
// to waitpid and translate its status through exit_of. The inherited environment is read from
// environ at each start. make_executable is independent of all this and works on the program file
// alone.
extern char** environ;

namespace quarvel::platform {
namespace {

constexpr const char* null_device = "/dev/null";
constexpr int first_inherited_fd = 3;  // every descriptor from here on is closed in the child

std::string os_text(int error) {
  return std::strerror(error);
}

// The inherited environment with each pair set over it, in order (a later pair wins).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    out.emplace_back(*e);
  for (const auto& [name, value] : pairs) {
    const std::string prefix = name + "=";
    // The "=" in the prefix keeps longer names apart: setting HOME removes "HOME=/root" but leaves
    // "HOMEPAGE=x". Pairs added earlier in this loop are removed too.
    std::erase_if(out, [&](const std::string& entry) { return entry.starts_with(prefix); });
    out.push_back(prefix + value);
  }
  return out;
}

// The result points into the strings' own buffers, so texts must stay alive and unchanged until
// the spawn call returns. The closing null marks the end of the array for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute and file-action objects, destroyed with the scope.
class SpawnSetup {
 public:
  SpawnSetup() {
    // Each init result is kept so that the destructor destroys only what was set up and prepare
    // can report the failure.
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_)
      ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the error number of the first step that failed.
  int prepare(const SpawnSpec& spec) {
    if (!attr_ok_ || !actions_ok_)
      return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Without these flags the mask and default set stored below would have no effect.
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int e = ::posix_spawnattr_setflags(&attr_, flags))
      return e;
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &none))
      return e;
    // An ignored signal stays ignored across exec, so it has to be reset explicitly.
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &all))
      return e;
    if (int e = ::posix_spawn_file_actions_addopen(&actions_, 0, null_device, O_RDONLY, 0))
      return e;
    for (int fd : {1, 2}) {
      if (int e = ::posix_spawn_file_actions_addopen(&actions_, fd, null_device, O_WRONLY, 0))
        return e;
    }
    // File actions run in the order added; descriptors 0 to 2 lie below the bound and stay open.
    if (int e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, first_inherited_fd))
      return e;
    // The folder change comes before the exec, so a relative program path is resolved from
    // working_dir.
    if (!spec.working_dir.empty()) {
      if (int e = ::posix_spawn_file_actions_addchdir_np(&actions_, spec.working_dir.c_str()))
        return e;
    }
    return 0;
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Exit status 3 gives code 3 and death by SIGKILL gives signal 9; the two are never both set.
ChildExit exit_of(int status) {
  ChildExit out;
  if (WIFEXITED(status))
    out.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

std::expected<Child, SpawnFailure> spawn_process(const SpawnSpec& spec) {
  SpawnSetup setup;
  if (int e = setup.prepare(spec))
    return std::unexpected(SpawnFailure{e, os_text(e)});
  std::vector<std::string> argv_texts;
  argv_texts.push_back(spec.program.string());
  argv_texts.insert(argv_texts.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<std::string> env_texts = child_environment(spec.environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  pid_t pid = -1;
  // Both calls return the error number directly instead of setting errno.
  const int e = spec.search_path ? ::posix_spawnp(&pid, spec.program.c_str(), setup.actions(),
                                                  setup.attr(), argv.data(), envp.data())
                                 : ::posix_spawn(&pid, spec.program.c_str(), setup.actions(),
                                                 setup.attr(), argv.data(), envp.data());
  if (e != 0)
    return std::unexpected(SpawnFailure{e, os_text(e)});
  return Child(pid);
}

std::expected<std::optional<ChildExit>, int> try_wait(const Child& child) {
  int status = 0;
  const pid_t got = retry_eintr([&] { return ::waitpid(child.pid(), &status, WNOHANG); });
  if (got < 0)
    return std::unexpected(errno);
  // With WNOHANG, 0 means the child exists but has not ended; status holds nothing yet.
  if (got == 0)
    return std::optional<ChildExit>();
  return std::optional<ChildExit>(exit_of(status));
}

std::expected<ChildExit, int> wait_end(const Child& child) {
  int status = 0;
  const pid_t got = retry_eintr([&] { return ::waitpid(child.pid(), &status, 0); });
  if (got < 0)
    return std::unexpected(errno);
  return exit_of(status);
}

Status make_executable(const std::filesystem::path& program) {
  const std::string subject = program.string();
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The check and the mode
  // change both use this descriptor, so they concern the same file even if the path is replaced
  // meanwhile.
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    return fail(os_error("open", subject, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(os_error("stat", subject, errno));
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::io, "not a regular file: {}", subject);
  const mode_t mode = st.st_mode & 07777;
  // Shifting a read bit right by two gives the execute bit of the same class: 0640 has 0440, which
  // becomes 0110, so the result is 0750.
  const mode_t wanted = mode | ((mode & 0444) >> 2);
  // A file that already has the bits needs no fchmod, which would fail for a user who doesn't own
  // it.
  if (wanted != mode && ::fchmod(fd.get(), wanted) != 0)
    return fail(os_error("chmod", subject, errno));
  return {};
}

}  // namespace quarvel::platform
