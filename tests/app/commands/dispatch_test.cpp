// The dispatcher through the recording shell: names matched exactly, argument extraction with the
// shell's texts (the first failing key decides, extra members ignored), replies exactly once, the
// async commands answering from their task, escaped exceptions, and restart_launcher.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/commands/command_bodies.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/reply.hpp"
#include "app/page_codes/page_codes.hpp"
#include "tests/app/commands/command_fixture.hpp"

namespace quarvel::commands {
namespace {

using testing::CommandFixture;
using testing::rejected;

// Counts reads of the clock as a sign that a state snapshot was begun. That lets a test show that
// a refused call stopped at its arguments, which the answer alone does not prove. env() sets a
// different member of the clock, so this hook survives each call.
class Dispatch : public CommandFixture {
 protected:
  Dispatch() {
    env_.clock.now = [this] {
      ++clock_reads_;
      return std::chrono::steady_clock::now();
    };
  }
  // Atomic because commands may read the clock on the runtime's threads while the test thread
  // loads the count.
  std::atomic<int> clock_reads_{0};
};

TEST(CommandTable, TwentyNamesNineOfThemSynchronous) {
  std::vector<std::string_view> sync;
  std::set<std::string_view> names;
  for (const CommandRow& row : command_table()) {
    names.insert(row.name);
    // Exactly one of the two bodies is set: the comparison fails both when a row has neither and
    // when it has both.
    EXPECT_NE(row.sync_body == nullptr, row.async_body == nullptr) << row.name;
    if (row.kind() == CommandKind::sync)
      sync.push_back(row.name);
  }
  // names is a set, so a name listed twice would count once and leave the total short.
  EXPECT_EQ(names.size(), 20U);
  // Compared as a vector, so the order of the synchronous rows in the table matters as well as
  // their names.
  EXPECT_EQ(sync, (std::vector<std::string_view>{"set_settings", "set_channel", "mark_news_read",
                                                 "ack_legacy_cleanup_notice", "pause", "resume",
                                                 "cancel", "open_site_url", "restart_launcher"}));
}

TEST_F(Dispatch, OnlyTheExactNameIsACommand) {
  for (const char* name : {"Play", "play ", "get_states", "", "GET_STATE"}) {
    SCOPED_TRACE(name);
    // The name is repeated in the text just as it was given: "play " yields two spaces before "not
    // found", and the empty name leaves two after "Command".
    EXPECT_EQ(rejected(answer(name, "{}")), fmt::format("Command {} not found", name));
  }
  EXPECT_EQ(clock_reads_.load(), 0) << "no state was read";
  EXPECT_EQ(rejected(answer("check_server", "{}")), "answered null")
      << "a known name with nothing to extract runs";
}

TEST_F(Dispatch, NewsRevOnlyAnUnsignedIntegerOrNullOrAbsent) {
  struct Case {
    const char* args;
    const char* error;  // null: accepted
  };
  // The column counts within the value's own text, not within the whole arguments: 3.5 ends at
  // column 3 and the twenty digits of 18446744073709551616 at column 20. That number is 2^64, one
  // more than a u64 holds, so it is read as floating point and refused, while 2^64 - 1 passes. 3.0
  // and 1e3 are refused although their values are whole.
  const Case cases[] = {
      {R"({"newsRev":3.5})", "invalid type: floating point `3.5`, expected u64 at line 1 column 3"},
      {R"({"newsRev":3.0})", "invalid type: floating point `3.0`, expected u64 at line 1 column 3"},
      {R"({"newsRev":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {R"({"newsRev":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {R"({"newsRev":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 3"},
      {R"({"newsRev":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {R"({"newsRev":18446744073709551615})", nullptr},
      {R"({"newsRev":null})", nullptr},
      {R"({})", nullptr},
      {R"({"newsRev":7,"extra":[1,{"deep":true}]})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Accepted cases may read the clock too, so a refused case is compared with the count just
    // before it rather than with zero.
    const int reads_before = clock_reads_.load();
    auto got = answer("get_state", c.args);
    if (c.error) {
      EXPECT_EQ(rejected(got),
                fmt::format("invalid args `newsRev` for command `get_state`: {}", c.error));
      EXPECT_EQ(clock_reads_.load(), reads_before) << "no snapshot was begun";
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(nlohmann::json::parse(*got).is_object());
    }
  }
}

TEST_F(Dispatch, TheFirstFailingKeyDecidesAndExtraMembersAreIgnored) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // Keys are checked in the command's order, not the order in the arguments: the second login has
  // a wrong password and a wrong remember, yet the missing name is reported. A null patch counts
  // as present, unlike an absent one. For the repeated pathOrUrl the last value decides, hence the
  // complaint about true. cancel takes nothing from its arguments, so even text that is not JSON
  // does no harm.
  const Case cases[] = {
      {"login", R"({"name":"a","password":"p"})",
       "invalid args `remember` for command `login`: command login missing required key remember"},
      {"login", R"({"password":1,"remember":"x"})",
       "invalid args `name` for command `login`: command login missing required key name"},
      {"register", R"({"name":"a","password":1,"remember":true})",
       "invalid args `password` for command `register`: invalid type: integer `1`, expected a "
       "string at line 1 column 1"},
      {"set_settings", R"({})",
       "invalid args `patch` for command `set_settings`: command set_settings missing required "
       "key patch"},
      {"set_settings", R"({"patch":null})", "answered null"},
      {"set_channel", R"({"channel":"stable","x":1})", "answered null"},
      {"set_channel", R"({"channel":null})",
       "invalid args `channel` for command `set_channel`: invalid type: null, expected a string "
       "at line 1 column 4"},
      {"mark_news_read", R"([1])",
       "invalid args `id` for command `mark_news_read`: invalid type: sequence, expected a map at "
       "line 1 column 0"},
      {"open_site_url", R"({"pathOrUrl":"/x","pathOrUrl":true})",
       "invalid args `pathOrUrl` for command `open_site_url`: invalid type: boolean `true`, "
       "expected a string at line 1 column 4"},
      {"cancel", R"(not json)", "answered null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(rejected(answer(c.name, c.args)), c.answer);
  }
}

TEST_F(Dispatch, SyncCommandsAnswerBeforeTheDispatcherReturnsAsyncOnesFromTheirTask) {
  // The runtime held busy: an async command cannot have answered when the dispatcher returns, its
  // argument error included.
  std::promise<void> release;
  // A shared future can be copied into the posted handler, which a plain future would not allow if
  // the handler had to be copyable.
  auto released = release.get_future().share();
  asio::post(runtime_->executor().get(), [released] { released.wait(); });
  // The dispatcher is called directly because answer() waits for the first answer and then for the
  // runtime, and the runtime is blocked until release is set.
  auto dispatcher = make_command_dispatcher(env());
  auto bad = std::make_shared<testing::Answers>();
  auto sync = std::make_shared<testing::Answers>();
  // Neither count can really be 99, so a body that did not run on the UI thread would fail the
  // checks below instead of passing as zero answers.
  std::size_t async_at_return = 99, sync_at_return = 99;
  shell_->run_on_ui([&] {
    dispatcher("get_state", startup::PageArgs::read(R"({"newsRev":-1})"),
               [bad](auto a) { bad->add(std::move(a)); });
    // Read inside the UI call, right after the dispatcher returns, so nothing later can blur which
    // of the two answered at once.
    async_at_return = bad->count();
    dispatcher("pause", startup::PageArgs::read("{}"), [sync](auto a) { sync->add(std::move(a)); });
    sync_at_return = sync->count();
  });
  EXPECT_EQ(async_at_return, 0U);
  EXPECT_EQ(sync_at_return, 1U);
  // Has to come before first(), which would otherwise wait its full 30 seconds for a task that
  // cannot start, and then throw.
  release.set_value();
  EXPECT_TRUE(rejected(bad->first()).starts_with("invalid args `newsRev`"));
  settle();
  // settle() let the runtime finish its queue, so a second answer to the same call would be
  // counted by now.
  EXPECT_EQ(bad->count(), 1U);
}

TEST_F(Dispatch, AnEscapedExceptionIsTheAnswer) {
  // The body has no co_await or co_return, so it is an ordinary function: the exception leaves at
  // the call itself, before there is an awaitable to wait on. check_server must turn that into an
  // answer too.
  env_.refresh = [](state::LauncherPtr) -> asio::awaitable<void> {
    throw std::runtime_error("refresh broke");
  };
  env_.opener = [](const std::string&) -> Status { throw std::runtime_error("opener broke"); };
  // The asynchronous and the synchronous path give the same form, the command's name followed by
  // the exception's text.
  EXPECT_EQ(rejected(answer("check_server", "{}")), "check_server: refresh broke");
  EXPECT_EQ(rejected(answer("open_site_url", R"({"pathOrUrl":"/news"})")),
            "open_site_url: opener broke");
}

TEST_F(Dispatch, TheReportBodiesRunOnTheCommandsOwnParts) {
  // No account: nothing is built or sent, and the page is told to sign in again.
  EXPECT_EQ(rejected(answer("send_report", "{}")), "session-expired");
  auto preview = answer("report_preview", "{}");
  ASSERT_TRUE(preview) << preview.error();
  // The default is true, so a preview without signedIn fails here instead of passing as signed
  // out.
  EXPECT_EQ(nlohmann::json::parse(*preview).value("signedIn", true), false);
}

TEST(Reply, OnceAndADroppedReplyAnswersTheFixedError) {
  std::vector<startup::CommandAnswer> got;
  {
    // Each Reply lives in its own block so that its destructor has run before the answers are
    // counted. This one sends twice: the first answer stands, the second is swallowed, and the
    // destructor adds none.
    Reply reply([&](startup::CommandAnswer a) { got.push_back(std::move(a)); });
    reply.send(answer_null());
    reply.send(fail(Error("late")));
  }
  {
    Reply dropped([&](startup::CommandAnswer a) { got.push_back(std::move(a)); });
  }
  {
    // Abandoning is the way to end a Reply without an answer; merely letting it go, as above,
    // answers with the fixed error.
    Reply abandoned([&](startup::CommandAnswer a) { got.push_back(std::move(a)); });
    abandoned.abandon();
  }
  // One answer from the sent reply, one from the dropped one and none from the abandoned one.
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], startup::CommandAnswer("null"));
  EXPECT_EQ(got[1], startup::CommandAnswer(std::unexpected(std::string(dropped_reply_text))));
}

TEST(Reply, AFailureReadsAsItsCodeOrAsItsFullTextAsTheRowSays) {
  // Each error is wrapped with some context, which shows whether page_text lets that context
  // through.
  const Error refused = page_codes::refusal(page_codes::busy).wrap("update");
  const Error api = Error("bad-credentials", ErrorKind::api_refused).wrap("sign in");
  const Error io = Error("No space left", ErrorKind::io).wrap("write {}", "settings.json");
  const Error full = Error("disk-full", ErrorKind::disk_full).wrap("fetch {}", "a.pak");
  struct Case {
    const Error* error;
    FailureText form;
    const char* text;
  };
  // Refusals read the same in both forms, without their context, since the page matches on the
  // code. An I/O error has no code of its own, so the code form gives "network" and the full form
  // gives the context and the cause. A full disk keeps "disk-full" in both, with the context added
  // just in the full form.
  for (const Case& c :
       {Case{&refused, FailureText::code, "busy"}, Case{&refused, FailureText::full_text, "busy"},
        Case{&api, FailureText::code, "bad-credentials"},
        Case{&api, FailureText::full_text, "bad-credentials"},
        Case{&io, FailureText::code, "network"},
        Case{&io, FailureText::full_text, "write settings.json: No space left"},
        Case{&full, FailureText::code, "disk-full"},
        Case{&full, FailureText::full_text, "fetch a.pak: disk-full"}}) {
    SCOPED_TRACE(c.error->full_text());
    EXPECT_EQ(page_text(*c.error, c.form), c.text);
    std::vector<startup::CommandAnswer> got;
    // The Reply is a temporary that ends with this statement, so the count of one below also shows
    // that its destructor adds no second answer.
    Reply([&](startup::CommandAnswer a) { got.push_back(std::move(a)); }, c.form)
        .send(fail(*c.error));
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], startup::CommandAnswer(std::unexpected(std::string(c.text))));
  }
}

TEST_F(Dispatch, RestartReachesTheShellAndNeverAnswers) {
  // Uses call() rather than answer(), which would wait 30 seconds for the first answer and then
  // throw.
  auto answers = call("restart_launcher", "{}");
  settle();
  EXPECT_EQ(answers->count(), 0U);
  EXPECT_EQ(shell_->calls(), std::vector<std::string>{"restart"});
  // A restart that cannot be made is a failure the page sees.
  shell_->fail_call("restart");
  // With the restart failing there is an answer to wait for, so answer() can be used here.
  const std::string why = rejected(answer("restart_launcher", "{}"));
  EXPECT_TRUE(why.size() > 0);
  EXPECT_EQ(why, "fake shell: restart failed") << "its full text, not a code";
}

TEST_F(Dispatch, TaskControlWithoutATaskAnswersNullAndSendsNothing) {
  for (const char* name : {"pause", "resume", "cancel"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rejected(answer(name, "{}")), "answered null");
  }
  EXPECT_TRUE(shell_->events().empty());
}

}  // namespace
}  // namespace quarvel::commands
