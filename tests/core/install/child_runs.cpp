// Child install runs: spawning install_child, bounded waits and kills, and the verified chunks a
// run left on disk.
#include "tests/core/install/child_runs.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/placed_check.hpp"
#include "core/install/plan.hpp"
#include "core/text/sha256.hpp"
#include "tests/support/spawn_child.hpp"
#include "tests/support/temp_folder.hpp"

// Starts an install as a separate process, lets it finish or kills it, and then works out which
// chunks its folder holds with the right bytes. run_child turns the settings into arguments and
// environment variables and drives one Child. A Child owns its process id until waitpid has
// collected the exit status, and keeps that status so the id is neither signalled nor waited for
// again. verified_on_disk judges the folder by hashing file contents, and RequestsSince gives the
// requests logged after a given moment.
extern char** environ;

namespace quarvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A child killed by SIGKILL (9) gives 137, and one that exits with 3 gives 3. An exit code above
// 128 cannot be told from a signal.
int status_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::optional<Child> Child::start(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& extra_env,
                                  const std::filesystem::path& log) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // Started so that it never outlives the test (a killed test takes its children with it).
  SpawnOptions spawn;
  spawn.env = std::move(env_text);
  spawn.output = log;
  spawn.append_output = true;
  try {
    return Child(spawn_child(argv, spawn));
  } catch (const std::runtime_error&) {
    // Only a failed start reported as a runtime_error becomes an empty result, which run_child
    // turns into -1. Other exceptions pass through.
    return std::nullopt;
  }
}

Child::~Child() {
  // A moved-from Child has pid -1, and kill with -1 would signal every process the user may
  // signal. A stored status means the id was already collected and may belong to another process
  // by now.
  if (pid_ > 0 && !status_)
    (void)kill_and_wait();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds time) {
  if (status_)
    return status_;
  const auto end = Clock::now() + time;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The first success removes the process entry, so the
    // status must be stored here because it cannot be asked for again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status_code(status);
      return status_;
    }
    // The deadline is checked after the poll, so a time of zero still notices a child that has
    // already ended.
    if (Clock::now() >= end)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Child::kill_and_wait() {
  if (status_)
    return *status_;
  // A child that ended on its own but was not yet collected still holds its id, so the signal
  // reaches no other process. Its own exit status is then returned, not 137.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = status_code(status);
  return *status_;
}

int run_child(const std::filesystem::path& dir, const std::filesystem::path& manifest,
              const std::vector<std::string>& sources, const ChildSettings& settings,
              const std::filesystem::path& log, std::optional<std::chrono::milliseconds> kill_after,
              const std::function<bool()>& kill_when) {
  std::vector<std::string> args{QUARVEL_INSTALL_CHILD, dir.string(), manifest.string(),
                                std::to_string(settings.rate_limit)};
  args.insert(args.end(), sources.begin(), sources.end());
  std::vector<std::string> env;
  if (settings.group_bytes)
    env.push_back(fmt::format("QUARVEL_TEST_SYNC_GROUP_BYTES={}", *settings.group_bytes));
  if (settings.board_bytes) {
    env.push_back(fmt::format("QUARVEL_TEST_BOARD_BYTES={}", *settings.board_bytes));
    // Its chunks count as large ones: decoded in place on the pool and placed before the board.
    env.push_back("QUARVEL_TEST_INLINE_DECODE_BYTES=1024");
  }
  if (settings.budget_bytes)
    env.push_back(fmt::format("QUARVEL_TEST_MEMORY_BUDGET={}", *settings.budget_bytes));
  if (settings.write_buffer_bytes)
    env.push_back(fmt::format("QUARVEL_TEST_WRITE_BUFFER={}", *settings.write_buffer_bytes));
  if (settings.stats_file)
    env.push_back(fmt::format("QUARVEL_TEST_STATS_FILE={}", settings.stats_file->string()));
  auto child = Child::start(args, env, log);
  if (!child)
    return -1;
  if (!kill_after) {
    // The hour only bounds a single wait; the loop goes on until the child ends.
    for (;;) {
      if (auto status = child->wait_for(std::chrono::hours(1)))
        return *status;
    }
  }
  const auto end = Clock::now() + *kill_after;
  // The condition is asked before the first wait and then between waits of up to 10 ms. A child
  // that ends by itself first returns its own status.
  while (Clock::now() < end && !(kill_when && kill_when())) {
    if (auto status = child->wait_for(std::chrono::milliseconds(kill_when ? 10 : 2)))
      return *status;
  }
  return child->kill_and_wait();
}

std::set<std::string> verified_on_disk(const std::filesystem::path& dir,
                                       const records::Manifest& target,
                                       std::uint64_t max_chunk_bytes) {
  std::set<std::string> out;
  const install::LocalIndex index = install::load_index(dir);
  install::ChunkSources sources = install::prepare_staging(dir, target, index);
  // The results are dropped; the calls are made for the chunk sources they work on, which are read
  // and hashed below.
  for (const auto& file : target.files) {
    (void)install::check_placed_file(*install::install_path(dir, file.path), file, index,
                                     max_chunk_bytes, sources);
  }
  sources.for_each([&](const records::HexDigest& hash, const install::ChunkSource& source) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source.file, ec))
      return;
    std::string bytes = read_text(source.file);
    // The range is checked before substr, which throws when the offset lies past the end of a file
    // shorter than expected.
    if (source.offset + source.length <= bytes.size() &&
        records::HexDigest::of(std::string_view(bytes).substr(source.offset, source.length)) ==
            hash)
      out.insert(hash.hex());
  });
  std::error_code ec;
  // With the error code, a missing staging folder gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(install::staged_chunks_dir(dir), ec)) {
    const std::string name = e.path().filename().string();
    if (install::is_hash_file_name(name) && text::sha256_hex(read_text(e.path())) == name)
      out.insert(name);
  }
  return out;
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::recursive_directory_iterator(from)) {
    const auto target = to / e.path().lexically_relative(from);
    if (e.is_directory()) {
      std::filesystem::create_directories(target);
    } else if (e.is_regular_file()) {
      // copy_file throws when the target file exists, so the destination must not hold these files
      // yet. The time is set afterwards because writing the copy gives it a new one.
      std::filesystem::copy_file(e.path(), target);
      std::filesystem::last_write_time(target, std::filesystem::last_write_time(e.path()));
    }
  }
}

RequestsSince::RequestsSince(std::vector<const Source*> sources) {
  for (const Source* source : sources)
    seen_.emplace_back(source, source->chunk_requests().size());
}

std::vector<std::string> RequestsSince::take() {
  std::vector<std::string> out;
  for (auto& [source, seen] : seen_) {
    // One snapshot gives both the new entries and the new count, so a request logged meanwhile is
    // left for the next take. With 3 seen and 5 logged, the last two are returned and 5 is kept.
    const auto all = source->chunk_requests();
    out.insert(out.end(), all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
  }
  return out;
}

}  // namespace quarvel::testing
