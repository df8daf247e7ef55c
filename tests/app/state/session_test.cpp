// session.json on real files: the reader, the token kept out of errors and logs, the owner-only
// save, the taken temporary names, removal, and concurrent sign-in and sign-out.
#include "app/state/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/platform/files.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::state {
namespace {

using testing::read_text;
using testing::TestHome;
using testing::write_text;

// Exercises the session from text to disk: reading and writing its JSON, saving it with narrow
// permissions, removing it and saving from two threads at once. This marked token is put into
// sessions and broken texts, and the tests then search errors and the log for it. The save tests
// share a fixture whose guarded session and settings decide whether save_session writes the file
// or removes it. They change those two values first and then call save().
constexpr std::string_view token = "tok-SECRET-7f3a9c";

// lstat reports on the path itself and doesn't follow a link. The mask also keeps the set-id and
// sticky bits, so a match with 0600 rules those out too.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Session, ReaderTakesBothFormsAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Session> expected;
  };
  // A missing playerId reads as 0, but null in its place is refused. 9223372036854775808 is one
  // above the largest signed 64-bit value. The array form takes two or three values in declared
  // order, and after the first JSON value only white space may follow.
  const std::vector<Case> cases = {
      {"no playerId", R"({"token":"t","name":"n"})", Session{"t", "n", 0}},
      {"extra key", R"({"name":"n","x":[{"y":1}],"token":"t","playerId":5})", Session{"t", "n", 5}},
      {"negative playerId", R"({"token":"t","name":"n","playerId":-42})", Session{"t", "n", -42}},
      {"array of two", R"(["t","n"])", Session{"t", "n", 0}},
      {"array of three", R"(["t","n",9])", Session{"t", "n", 9}},
      {"white space around", " \r\n\t{\"token\":\"t\",\"name\":\"n\"} \n", Session{"t", "n", 0}},
      {"second value", R"({"token":"t","name":"n"}{})", std::nullopt},
      {"trailing character", R"({"token":"t","name":"n"}x)", std::nullopt},
      {"missing name", R"({"token":"t"})", std::nullopt},
      {"null token", R"({"token":null,"name":"n"})", std::nullopt},
      {"null playerId", R"({"token":"t","name":"n","playerId":null})", std::nullopt},
      {"playerId out of range", R"({"token":"t","name":"n","playerId":9223372036854775808})",
       std::nullopt},
      {"fractional playerId", R"({"token":"t","name":"n","playerId":1.5})", std::nullopt},
      {"token twice", R"({"token":"t","token":"u","name":"n"})", std::nullopt},
      {"array of one", R"(["t"])", std::nullopt},
      {"array of four", R"(["t","n",1,2])", std::nullopt},
      {"a number", "5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_session(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().full_text();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed) << "refused";
      // Each refusal must give its position, including those where the JSON is well formed but a
      // field is missing or has the wrong type.
      EXPECT_NE(parsed.error().full_text().find(" at line "), std::string::npos)
          << "line and column: " << parsed.error().full_text();
    }
  }
}

TEST(Session, CompactTextInDeclaredOrder) {
  // Quote, backslash and line feed are escaped, while the Cyrillic letters are written as they
  // are.
  EXPECT_EQ(session_to_json(Session{"a\"b\\c\n", "Имя", -7}),
            R"({"token":"a\"b\\c\n","name":"Имя","playerId":-7})");
  const Session s{std::string(token), "player", 77};
  EXPECT_EQ(parse_session(session_to_json(s)), s) << "round trip";
}

TEST(Session, TheTokenNeverShowsInAReaderError) {
  const std::string t(token);
  // The token stands where a parser might quote it in its message: as a value of the wrong type,
  // in an unfinished object and after the end of the document. Doubled braces are literal ones in
  // fmt.
  std::vector<std::string> bad = {
      fmt::format(R"({{"token":"{}","name":"n","playerId":"{}"}})", t, t),
      fmt::format(R"({{"token":"{}","name":"{}","playerId":true}})", t, t),
      fmt::format(R"(["{}","n","{}"])", t, t),
      fmt::format(R"("{}")", t),
      fmt::format(R"({{"name":"{}","token":"{}",)", t, t),
      fmt::format(R"({{"token":"{}","name":"n"}} "{}")", t, t),
  };
  const std::string good = session_to_json(Session{t, "player", 1});
  // Adds each proper prefix of a good text, from the empty one up to the one that lacks just the
  // closing brace. None of them is complete JSON.
  for (std::size_t n = 0; n < good.size(); ++n)
    bad.push_back(good.substr(0, n));
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto parsed = parse_session(text);
    ASSERT_FALSE(parsed) << "refused";
    // Looks for the first eight characters only, "tok-SECR", so a message that quotes a shortened
    // token fails as well.
    EXPECT_EQ(parsed.error().full_text().find(t.substr(0, 8)), std::string::npos)
        << parsed.error().full_text();
  }
}

// Gives each save test its own home folder, log, session and settings. The session starts empty,
// so a test has to set one before a save can write a file.
class SessionSave : public ::testing::Test {
 protected:
  void SetUp() override {
    log::open_launcher_log(home_.home() / "launcher.log");
    // Saving keeps a file only while remember is true, so it is set here and not left to the
    // default.
    settings_.with([](Settings& s) { s.remember = true; });
  }
  void TearDown() override { log::close_launcher_log_for_tests(); }

  Status save() { return save_session(dir_, session_, settings_); }

  TestHome home_;
  // Members are initialised in the order they are declared: this path needs home_ and the next one
  // needs dir_, so the order must stay.
  std::filesystem::path dir_ = home_.config() / "quarvel-launcher";
  std::filesystem::path file_ = dir_ / "session.json";
  Guarded<std::optional<Session>> session_;
  Guarded<Settings> settings_;
};

TEST_F(SessionSave, WritesAnOwnerOnlyFileInAnOwnerOnlyFolder) {
  std::filesystem::create_directories(dir_);
  // Folder and file start wider than allowed, at 0755 and 0644, so the modes checked below must
  // come from the save.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  write_text(file_, "old");
  std::filesystem::permissions(file_, std::filesystem::perms(0644));
  session_.set(Session{std::string(token), "player", 3});
  ASSERT_TRUE(save()) << "save";
  EXPECT_EQ(read_text(file_), session_to_json(Session{std::string(token), "player", 3}));
  EXPECT_EQ(mode_of(file_), 0600u) << "session.json";
  EXPECT_EQ(mode_of(dir_), 0700u) << "data folder tightened";
  // The content is first written under a temporary name in the same folder. After a successful
  // save that name must be gone.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".session.json.tmp."))
        << "no temporary file left: " << e.path();
  }
}

TEST_F(SessionSave, CreatesAMissingDataFolderOwnerOnly) {
  session_.set(Session{"t", "n", 1});
  ASSERT_TRUE(save()) << "save";
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(SessionSave, NoSessionOrRememberFalseRemovesTheFile) {
  struct Case {
    const char* name;
    bool has_session;
    bool remember;
  };
  for (const Case& c : {Case{"signed out", false, true}, Case{"remember false", true, false}}) {
    SCOPED_TRACE(c.name);
    session_.set(Session{"t", "n", 1});
    settings_.with([](Settings& s) { s.remember = true; });
    // Each case starts from a file that exists, otherwise the removal check below would pass
    // without any removal.
    ASSERT_TRUE(save()) << "remembered sign-in";
    ASSERT_TRUE(std::filesystem::exists(file_));
    if (!c.has_session)
      session_.set(std::nullopt);
    settings_.with([&](Settings& s) { s.remember = c.remember; });
    EXPECT_TRUE(save()) << "save";
    EXPECT_FALSE(std::filesystem::exists(file_)) << "removed";
    // The second save finds nothing to remove and must still report success, so saving while
    // signed out can be repeated.
    EXPECT_TRUE(save()) << "a missing file is no failure";
  }
}

// The next temporary counter value, read from the name in the error of a write whose folder is a
// plain file.
std::uint64_t next_temp_counter(const std::filesystem::path& scratch) {
  // A path below a plain file can't be opened, so the write fails, and its error text contains the
  // temporary name it tried.
  write_text(scratch, "x");
  auto probe = platform::write_file_atomic(scratch / "session.json", "x");
  EXPECT_FALSE(probe) << "probe write fails";
  const std::string text = probe ? std::string() : probe.error().full_text();
  const std::string marker = fmt::format(".session.json.tmp.{}.", ::getpid());
  const auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos)
    return 0;
  // stoull stops at the first character that isn't a digit. If the name ends in 17, the failed
  // write used up 17 and the next one starts at 18.
  return std::stoull(text.substr(at + marker.size())) + 1;
}

TEST_F(SessionSave, ThirtyTwoTakenTemporaryNamesFailTheSaveAndTheCounterMovesOn) {
  std::filesystem::create_directories(dir_);
  const std::uint64_t next = next_temp_counter(home_.home() / "probe");
  // Occupies precisely the names the next save will try: with next at 18 these are 18 to 49. No
  // other write may happen between the probe and the save, or the range would be off.
  for (std::uint64_t n = next; n < next + 32; ++n) {
    write_text(dir_ / fmt::format(".session.json.tmp.{}.{}", ::getpid(), n), "stale");
  }
  session_.set(Session{std::string(token), "player", 3});
  auto saved = save();
  ASSERT_FALSE(saved) << "all 32 names taken";
  EXPECT_NE(saved.error().full_text().find("failed to allocate temp file"), std::string::npos)
      << saved.error().full_text();
  EXPECT_FALSE(std::filesystem::exists(file_)) << "nothing written";
  // Lines may still be waiting in the logger, so they are flushed before the file is read.
  log::flush_log();
  const std::string log_text = read_text(home_.home() / "launcher.log");
  EXPECT_NE(log_text.find("launcher: save session.json failed: "), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("failed to allocate temp file"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find(token), std::string::npos) << "no token in the log";
  EXPECT_EQ(saved.error().full_text().find(token), std::string::npos) << "no token in the error";

  // The stale files are still there. The save succeeds because the failed attempts moved the
  // counter past them.
  ASSERT_TRUE(save()) << "the next save tries new names";
  EXPECT_EQ(parse_session(read_text(file_)).value_or(Session{}), *session_.get());
}

// In each round a sign-in and a sign-out save at the same moment; whichever changed the session
// last, the file ends in that state (a sign-out is never undone by a save that started earlier).
TEST_F(SessionSave, ConcurrentSignInAndSignOutEndWithTheLastState) {
  constexpr int rounds = 80;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Both threads wait until the other has arrived, so the two changes and saves overlap as
    // closely as possible.
    std::latch start(2);
    std::thread sign_in([&] {
      start.arrive_and_wait();
      // Token and id carry the round number, so a file left over from an earlier round can't pass
      // for this round's session.
      session_.set(Session{"t" + std::to_string(round), "n", round});
      (void)save();
    });
    std::thread sign_out([&] {
      start.arrive_and_wait();
      session_.set(std::nullopt);
      (void)save();
    });
    sign_in.join();
    sign_out.join();
    // Read after both threads have ended, so it is the final state, and it decides which of the
    // two outcomes the file has to show.
    const auto held = session_.get();
    if (held) {
      // A file that can't be parsed turns into an empty session, which never equals the held one,
      // so the check fails instead of throwing.
      ASSERT_EQ(parse_session(read_text(file_)).value_or(Session{}), *held)
          << "file holds the last session";
    } else {
      ASSERT_FALSE(std::filesystem::exists(file_)) << "signed out: no file";
    }
  }
}

}  // namespace
}  // namespace quarvel::state
