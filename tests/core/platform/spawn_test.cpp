// The process starter against the real stand-in game: what the child gets (arguments, working
// folder, environment, streams, descriptors, session, signals), how its end is read, the PATH
// form, and the execute bits of an installed program.
#include "core/platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/stand_in_game.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::platform {
namespace {

using quarvel::testing::KillAtEnd;

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The escapes are UTF-8 for accented Latin and Cyrillic letters. With the blanks they make a
    // path that fails the argv and cwd checks if it is split or re-encoded on the way.
    folder_ = temp_ / "Install dir \xC3\xA9t\xC3\xA9 \xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0";
    game_ = quarvel::testing::install_stand_in(folder_, "bin/game");
    // A fatal failure in SetUp makes gtest skip the test body, so no test starts a file it cannot
    // execute.
    ASSERT_TRUE(make_executable(game_)) << "execute bits";
  }

  // Starts the stand-in in the install folder with the given own options and launch code.
  Child start(std::vector<std::string> own, std::string code = "code-1") {
    SpawnSpec spec;
    spec.program = game_;
    spec.working_dir = folder_;
    // The caller's options come after these three, so own = {"--exit-code=3"} gives an argv of
    // five, counting the program.
    spec.arguments = {"--engine-option", "with space", "--"};
    spec.arguments.insert(spec.arguments.end(), own.begin(), own.end());
    spec.environment = {{"QUARVEL_LAUNCH_CODE", code}, {"QUARVEL_API", "https://api.test/"}};
    // An ASSERT macro returns void and cannot be used in a function that returns a Child; gtest
    // reports the exception as a failure of the test instead.
    auto child = spawn_process(spec);
    if (!child)
      throw std::runtime_error("spawn failed: " + child.error().text);
    return std::move(*child);
  }

  std::filesystem::path report() const { return folder_ / "stand-in-report.json"; }

  quarvel::testing::TempFolder temp_;
  std::filesystem::path folder_;
  std::filesystem::path game_;
};

TEST_F(SpawnTest, ChildGetsItsOwnSessionNullStreamsNoDescriptorsAndDefaultSignals) {
  // Things the child must not inherit: a descriptor without close-on-exec, a blocked signal and
  // an ignored SIGPIPE.
  const int leaked = ::open("/dev/zero", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  // A blocked mask and an ignored signal both survive fork and exec, so the child starts clean
  // only if the starter resets them. The old values are kept and put back right after the start,
  // for the tests that run later in this process.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  Child child = start({"--run-ms=0", "--x=\"quoted\" word"});
  KillAtEnd guard(child.pid());

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);

  auto ended = wait_end(child);
  guard.reaped();
  ASSERT_TRUE(ended) << "wait";
  // The code is optional, so this also fails when the child ended by a signal.
  EXPECT_EQ(ended->code, 0U) << "exit code";
  const auto r = quarvel::testing::wait_for_report(report());
  ASSERT_TRUE(r) << "report";
  const auto& j = *r;
  // The quote marks must come back unchanged, which shows that no shell parsed the line; argv[0]
  // is the full program path.
  EXPECT_EQ(j["argv"], nlohmann::json({game_.string(), "--engine-option", "with space", "--",
                                       "--run-ms=0", "--x=\"quoted\" word"}))
      << "each argument arrives whole";
  EXPECT_EQ(j["cwd"], folder_.string()) << "working folder";
  EXPECT_EQ(j["env"]["QUARVEL_API"], "https://api.test/") << "variable set";
  EXPECT_EQ(j["env"]["QUARVEL_LAUNCH_CODE"]["fnv1a64"],
            quarvel::testing::code_fingerprint("code-1"))
      << "launch code arrived";
  EXPECT_EQ(quarvel::testing::read_text(report()).find("code-1"), std::string::npos)
      << "the code itself is never written";
  for (const char* fd : {"0", "1", "2"})
    EXPECT_EQ(j["fds"]["standard"][fd], "/dev/null") << "stream " << fd;
  // The descriptor opened above is still open in the parent at the start, so it would be listed
  // here if it were passed on.
  EXPECT_EQ(j["fds"]["others"], nlohmann::json::array()) << "no other descriptor inherited";
  // A process that calls setsid leads both its new session and its new group, so both ids equal
  // its pid.
  EXPECT_EQ(j["sid"], child.pid()) << "a session of its own";
  EXPECT_EQ(j["pgid"], child.pid()) << "a process group of its own";
  EXPECT_EQ(j["signals"]["blocked"], nlohmann::json::array()) << "empty signal mask";
  EXPECT_EQ(j["signals"]["ignored"], nlohmann::json::array()) << "every signal at its default";
}

TEST_F(SpawnTest, EnvironmentPairsOverrideInheritedOnesAndKeepTheRest) {
  // Both variables are set in this process before the start; only QUARVEL_API is also among the
  // pairs that start() passes.
  quarvel::testing::ScopedEnv inherited("QUARVEL_API", std::string("old"));
  quarvel::testing::ScopedEnv kept("OSKIRA_API", std::string("kept"));
  Child child = start({});
  KillAtEnd guard(child.pid());
  ASSERT_TRUE(wait_end(child));
  guard.reaped();
  const auto r = quarvel::testing::wait_for_report(report());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["env"]["QUARVEL_API"], "https://api.test/") << "pair wins";
  EXPECT_EQ((*r)["env"]["OSKIRA_API"], "kept") << "nothing removed";
}

TEST_F(SpawnTest, EndsAreReadAsCodeOrSignal) {
  struct Case {
    const char* name;
    std::vector<std::string> own;
    std::string code;
    std::optional<std::uint32_t> exit_code;
    std::optional<int> signal;
  };
  // Each case expects either a code or a signal and the other one empty, so a crash can't pass as
  // an exit code.
  const std::vector<Case> cases = {
      {"exit 0", {}, "c", 0U, std::nullopt},
      {"exit 3", {"--exit-code=3"}, "c", 3U, std::nullopt},
      {"no launch code", {}, "", 1U, std::nullopt},
      {"SIGSEGV", {"--crash"}, "c", std::nullopt, SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = start(c.own, c.code);
    KillAtEnd guard(child.pid());
    auto ended = wait_end(child);
    guard.reaped();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, c.exit_code) << "code";
    EXPECT_EQ(ended->signal, c.signal) << "signal";
  }
}

TEST_F(SpawnTest, TryWaitSeesARunningChildAndThenItsEnd) {
  // A minute is far longer than the test needs, so the child can't end by itself before try_wait
  // looks.
  Child child = start({"--run-ms=60000"});
  KillAtEnd guard(child.pid());
  // There are two layers: the outer result tells whether the wait worked, the inner optional
  // whether the child has ended.
  auto running = try_wait(child);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "still running";
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  auto ended = wait_end(child);
  guard.reaped();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(try_wait(child)) << "a used-up child is no longer the launcher's to wait for";
}

TEST_F(SpawnTest, StartFailuresAreTheOsError) {
  const auto text_file = folder_ / "notes.txt";
  quarvel::testing::write_text(text_file, "not a program\n");
  // Without the execute bits exec would stop at EACCES; with them it reads the file and fails with
  // ENOEXEC.
  ASSERT_TRUE(make_executable(text_file));
  struct Case {
    const char* name;
    std::filesystem::path program;
    int error;
  };
  const std::vector<Case> cases = {
      {"missing", folder_ / "missing", ENOENT},
      {"folder", folder_ / "bin", EACCES},
      {"text file", text_file, ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnSpec spec;
    spec.program = c.program;
    auto child = spawn_process(spec);
    // The failure comes back from spawn_process itself, not as a child that starts and then exits
    // with a code.
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().os_error, c.error);
    EXPECT_FALSE(child.error().text.empty());
  }
}

TEST_F(SpawnTest, SearchPathFindsABareName) {
  SpawnSpec spec;
  spec.program = "true";
  spec.search_path = true;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child) << child.error().text;
  KillAtEnd guard(child->pid());
  auto ended = wait_end(*child);
  guard.reaped();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0U);
  // The spec is otherwise unchanged, so the flag alone makes the difference.
  spec.search_path = false;
  EXPECT_FALSE(spawn_process(spec)) << "without the search a bare name is a path";
}

TEST(MakeExecutable, ExecuteBitsWhereReadBits) {
  quarvel::testing::TempFolder temp;
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Each read bit brings the execute bit of the same class: 0640 has read for owner and group and
  // becomes 0750. 0200 has no read bit, so it stays as it is and the call still succeeds.
  for (const Case c :
       {Case{0644, 0755}, Case{0600, 0700}, Case{0640, 0750}, Case{0755, 0755}, Case{0200, 0200}}) {
    SCOPED_TRACE(c.before);
    const auto file = temp / "prog";
    quarvel::testing::write_text(file, "x");
    // The mode is set explicitly because the umask shapes the mode of a newly created file.
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    ASSERT_TRUE(make_executable(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, c.after);
    std::filesystem::remove(file);
  }
}

TEST(MakeExecutable, RefusesLinksFoldersAndMissingFiles) {
  quarvel::testing::TempFolder temp;
  const auto target = temp / "target";
  quarvel::testing::write_text(target, "x");
  // Following the link would turn 0644 into 0755, which the last check would see.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, temp / "link");
  std::filesystem::create_directory(temp / "folder");
  for (const char* name : {"link", "folder", "missing"}) {
    SCOPED_TRACE(name);
    auto made = make_executable(temp / name);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().full_text().find(name), std::string::npos) << "names its subject";
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U) << "a link's target is never changed";
}

}  // namespace
}  // namespace quarvel::platform
