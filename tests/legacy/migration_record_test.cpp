// The migration record on real files: first save, what loads as the default (promptly, also for a
// FIFO), and serialised load-modify-save from several threads.
#include "legacy/migration_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// The members depend on each other in the order they are declared: env_ takes its paths from
// folder_, and path_ is worked out from env_. Reordering them would read a member before it is
// built.
class MigrationRecord : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Only the two folders the record needs are set, and neither the data folder nor the migration
  // folder is created, so a test starts with no record.
  LegacyEnv env_ = [this] {
    LegacyEnv env;
    env.data_dir = folder_ / "quarvel-launcher";
    env.config_base = folder_.path();
    return env;
  }();
  std::filesystem::path path_ = migration_state_path(env_);
};

TEST_F(MigrationRecord, FirstSaveCreatesTheMigrationFolderWithTheExactText) {
  // A missing record is not an error for the caller: it reads as a fresh state.
  EXPECT_EQ(load_migration_state(env_), MigrationState{}) << "no file: the default";
  MigrationState s;
  s.config_migrated = true;
  s.completed_roots = {"/r"};
  ASSERT_TRUE(save_migration_state(env_, s)) << "save";
  EXPECT_EQ(path_, folder_ / "quarvel-launcher" / "migration" / "pellmarsh_removed.json");
  // The file holds exactly the text of migration_state_to_json, with nothing added around it.
  EXPECT_EQ(read_text(path_), migration_state_to_json(s)) << "pretty text";
  EXPECT_EQ(load_migration_state(env_), s) << "reads back";
}

TEST_F(MigrationRecord, AnythingButAValidRegularFileLoadsAsTheDefault) {
  MigrationState one_key;
  one_key.notice_pending = true;
  struct Case {
    const char* name;
    // A function and not a ready entry, because every row uses the same path and must make its
    // entry after the previous one is cleared away.
    std::function<void()> make;
    MigrationState expected;
  };
  // This text is valid and differs from the default, so if the link to it were followed, the load
  // would return the set flag and the row would fail.
  const auto valid = migration_state_to_json(one_key);
  // The row with a bad freedBytes also holds a good noticePending; the default is still expected,
  // so a faulty record is dropped whole and never read in part.
  const std::vector<Case> cases = {
      {"a folder", [&] { std::filesystem::create_directories(path_); }, {}},
      {"a link to a valid record",
       [&] {
         write_text(folder_ / "elsewhere.json", valid);
         std::filesystem::create_symlink(folder_ / "elsewhere.json", path_);
       },
       {}},
      {"empty", [&] { write_text(path_, ""); }, {}},
      {"not JSON", [&] { write_text(path_, "done=true"); }, {}},
      {"a key twice",
       [&] { write_text(path_, R"({"noticePending":true,"noticePending":true})"); },
       {}},
      {"a bad value", [&] { write_text(path_, R"({"noticePending":true,"freedBytes":-1})"); }, {}},
      {"one key", [&] { write_text(path_, R"({"noticePending":true})"); }, one_key},
      {"an unknown key", [&] { write_text(path_, R"({"noticePending":true,"v2":[1]})"); }, one_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last row left, whether file, link or folder, and makes the parent again so
    // that the row can create its entry.
    std::filesystem::remove_all(path_.parent_path());
    std::filesystem::create_directories(path_.parent_path());
    c.make();
    EXPECT_EQ(load_migration_state(env_), c.expected);
  }
}

// A reader that opened the FIFO would wait for a writer for ever. The load runs on its own thread;
// should it not return in a generous bound, the test unblocks it by opening the FIFO and fails.
TEST_F(MigrationRecord, AFifoLoadsAsTheDefaultWithoutBlocking) {
  std::filesystem::create_directories(path_.parent_path());
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0) << "fifo";
  // The async policy forces a thread of its own; a deferred task would run only inside get() and
  // could block the test itself.
  auto loaded = std::async(std::launch::async, [&] { return load_migration_state(env_); });
  if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Opening the write end releases a reader stuck in open, and closing it gives that reader end
    // of file. With O_NONBLOCK the open fails at once if no reader waits. Without this, get()
    // below would never return.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
      ::close(fd);
    ADD_FAILURE() << "load blocked on a FIFO";
  }
  EXPECT_EQ(loaded.get(), MigrationState{}) << "the default";
}

TEST_F(MigrationRecord, ConcurrentUpdatesLoseNoChange) {
  constexpr int threads = 4;
  constexpr int updates = 25;
  std::vector<std::thread> workers;
  // Four threads of 25 updates make 100 additions. If load and save were not held together, two
  // threads could both load 7 and both save 8, and the final sum would fall short.
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < updates; ++i) {
        auto updated = update_migration_state(env_, [](MigrationState& s) {
          s.freed_bytes += 1;
          // True asks for the changed state to be saved.
          return true;
        });
        EXPECT_TRUE(updated) << "update";
      }
    });
  }
  // The acknowledgement's kind of writer runs alongside.
  auto ack = update_migration_state(env_, [](MigrationState& s) {
    // Touches another field than the workers do: a worker saving a state it loaded earlier would
    // wipe this flag, and the check at the end would find it unset.
    s.notice_pending = true;
    return true;
  });
  ASSERT_TRUE(ack) << "flag update";
  // All workers must be finished before the final load, or the sum could be read too early.
  for (auto& w : workers)
    w.join();
  const MigrationState end = load_migration_state(env_);
  EXPECT_EQ(end.freed_bytes, static_cast<std::uint64_t>(threads * updates)) << "every addition";
  EXPECT_TRUE(end.notice_pending) << "the other writer's flag";
}

TEST_F(MigrationRecord, AnUpdateThatChangesNothingWritesNothing) {
  // The change function returns false, which means there is nothing to save.
  auto same = update_migration_state(env_, [](MigrationState&) { return false; });
  ASSERT_TRUE(same);
  // The caller still gets the loaded state back, here the default because no record exists.
  EXPECT_EQ(*same, MigrationState{});
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path())) << "no folder created";
}

TEST_F(MigrationRecord, ASaveThatCannotWriteReturnsItsError) {
  // A regular file at the data folder's path keeps the migration folder below it from being
  // created.
  write_text(env_.data_dir, "a file where the data folder should be");
  EXPECT_FALSE(save_migration_state(env_, MigrationState{})) << "save";
  // The load part finds no record and gives the default, so the failure comes from the save and is
  // passed on to the caller.
  EXPECT_FALSE(update_migration_state(env_, [](MigrationState&) { return true; })) << "update";
}

}  // namespace
}  // namespace quarvel::legacy
