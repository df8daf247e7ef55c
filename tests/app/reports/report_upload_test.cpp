// Reports against the local TLS test service: the upload's replies and request, the route's base,
// no session, the two commands, the preview, the assembled members, the crash task and a manual
// and a crash report at once.
#include "app/reports/report_upload.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>
#include <set>

#include "app/state/session.hpp"
#include "core/async/runtime.hpp"
#include "core/install/layout.hpp"
#include "core/records/manifest.hpp"
#include "core/report/file_tail.hpp"
#include "tests/app/system/system_test_support.hpp"
#include "tests/core/install/install_fixtures.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/page_code_of.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_launcher.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::reports {
namespace {

using quarvel::testing::FakeShell;
using quarvel::testing::page_code_of;
using quarvel::testing::ScopedEnv;
using Json = nlohmann::json;

// Distinctive enough to search for: the request test expects it in the Authorization header and
// nowhere in the body.
constexpr const char* token = "tok-secret-9f";

// One scripted route reply. The body is plain text rather than JSON so that a case can also send
// an empty one.
Json answer(int status, std::string body) {
  return {{"status", status}, {"body", std::move(body)}};
}

// A test scripts the service's reply, takes the handles from env(), runs a report coroutine to its
// end with run(), then reads what the service, the sink, the log and the launcher's state
// recorded. The home folder, the launcher and the service are new for each test, so request and
// event counts start at zero.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    script_report(answer(200, "{}"));
    // The service's root is the API base, so a direct report arrives at the path /report.
    make_launcher(service_.url(""));
    // The launcher's own log in its data folder: the profile folder, an address, a bad byte.
    quarvel::testing::write_text(
        launcher_->data_dir / "launcher.log",
        "1 launcher: start " + home_.home().string() + "/x from 10.1.2.3\n2 bad \xFF byte\n");
  }

  // Both bases give the same reply, so only the logged path tells which route an upload took.
  void script_report(const Json& reply) {
    service_.set_script({{"routes", {{"/report", reply}, {"/relay/report", reply}}}});
  }

  // Replaces launcher_, so a test that wants another API address calls this before env(), which
  // hands over the launcher of that moment. The data folder stays the same and the launcher.log
  // written in SetUp is still found, while settings and session are set anew.
  void make_launcher(const std::string& api) {
    launcher_ = state::testing::make_service_launcher(
        {api, {}, service_.url("/relay"), "127.0.0.9"}, home_.home() / "data");
    launcher_->settings.with([&](state::Settings& s) {
      // The install folder plus the channel gives games/stable, the folder where install() writes
      // its manifest.
      s.install_dir = (home_.home() / "games").string();
      s.channel = "stable";
      s.remember = true;
    });
    launcher_->session.set(state::Session{token, "player", 7});
  }

  ReportEnv env() {
    system::SystemQuery query = [this] {
      ++queries_;
      return quarvel::testing::sample_machine();
    };
    return {system::SystemEnv{shell_, launcher_, runtime_->pool(), query, FakeShell::wait_limit},
            sink_};
  }

  // Lets the plain test body use a coroutine: the task runs on runtime_ and its result comes back
  // as an ordinary value.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return quarvel::testing::run_on(*runtime_, std::move(task));
  }

  // The place the game writes its log under the test's home; the preview shows it as
  // ~/.local/share/godot/app_userdata/QUARVEL/logs/godot.log. The folders are not created here, so
  // a test makes them before it writes the file.
  std::filesystem::path game_log() const {
    return home_.data() / "godot" / "app_userdata" / "QUARVEL" / "logs" / "godot.log";
  }

  // The channel's installed build.
  void install(const std::string& version) {
    const auto folder = home_.home() / "games" / "stable";
    // Only the manifest is written, not bin/game itself: the version in it is what a report or a
    // preview gives for the game. A failed ASSERT leaves this helper alone, not the calling test.
    auto m = install::test::manifest(version, {install::test::file_entry("bin/game", "x")});
    ASSERT_TRUE(records::write_manifest(m, install::installed_manifest_path(folder)));
  }

  quarvel::testing::TestHome home_;
  // Unset so that a value from the machine running the tests can't point away from the path
  // game_log() gives.
  ScopedEnv no_game_log_{"QUARVEL_GAME_LOG", std::nullopt};
  quarvel::testing::LogCapture log_;
  ScopedEnv urls_{"QUARVEL_LOG_URLS", std::nullopt};  // after the capture: redaction on
  // Unset for the same reason: one test expects the class normal for the sample machine.
  ScopedEnv no_class_{"QUARVEL_PC_CLASS", std::nullopt};
  quarvel::testing::TestService service_;
  state::LauncherPtr launcher_;
  std::shared_ptr<FakeShell> shell_ = FakeShell::make();
  std::shared_ptr<state::testing::RecordingSink> sink_ =
      std::make_shared<state::testing::RecordingSink>();
  // Atomic because the query may run on another thread than the one that reads the count.
  std::atomic<int> queries_{0};
  // Declared last and so destroyed first: its threads end while the service, the sink, the shell
  // and the launcher they may use still exist.
  std::unique_ptr<async::Runtime> runtime_ = async::Runtime::start({.pool_threads = 2});
};

TEST_F(Reports, UploadRepliesAndTheSessionStays) {
  // The session is put on disk first, so each case can check both copies, the one in memory and
  // session.json. The 401 case matters most here, since a rejected token might seem a reason to
  // sign the player out.
  ASSERT_TRUE(state::save_session(launcher_->data_dir, launcher_->session, launcher_->settings));
  struct Case {
    const char* name;
    Json reply;
    std::optional<std::string> code;
  };
  // A code named in the reply's body is passed through as it is. With an empty body the status
  // decides: 401 gives bad-credentials and 503 gives http-503. A 200 whose body isn't JSON counts
  // as network, not as success; only a 200 with a JSON body gives no code.
  const std::vector<Case> cases = {
      {"200 {}", answer(200, "{}"), std::nullopt},
      {"413 too-large", answer(413, R"({"error":"too-large"})"), "too-large"},
      {"400 bad-report", answer(400, R"({"error":"bad-report"})"), "bad-report"},
      {"401 empty", answer(401, ""), "bad-credentials"},
      {"a 2xx without a JSON body", answer(200, ""), "network"},
      {"503 empty", answer(503, ""), "http-503"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_report(c.reply);
    EXPECT_EQ(page_code_of(run(upload_report(env(), "manual"))), c.code);
    // Exactly one more request per case: the third case must find three in all, so a silent retry
    // would fail here.
    ASSERT_EQ(service_.requests().size(), ++sent);
    EXPECT_EQ(service_.requests().back().path, "/report");
    EXPECT_TRUE(launcher_->session.get().has_value()) << "the session is never cleared here";
    EXPECT_TRUE(std::filesystem::exists(launcher_->data_dir / "session.json"));
  }
  EXPECT_TRUE(sink_->events().empty()) << "an upload pushes no event";
}

TEST_F(Reports, TheRequestCarriesTheDocumentAndTheToken) {
  EXPECT_EQ(page_code_of(run(upload_report(env(), "manual"))), std::nullopt);
  ASSERT_EQ(service_.requests().size(), 1U);
  const auto request = service_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.authorization, std::string("Bearer ") + token);
  // A second build from unchanged state must give the same bytes as the one sent. That holds only
  // while launcher.log, the session and the settings stay as they were between the two calls, and
  // while nothing in the document depends on the time.
  report::Report again = run(build_report(env(), "manual"));
  const std::string document = report::report_json(again);
  EXPECT_EQ(request.body, document) << "the body is the document's bytes";
  EXPECT_TRUE(
      log_.contains("launcher: report manual: " + std::to_string(document.size()) + " bytes"));
  const Json body = Json::parse(request.body);
  EXPECT_EQ(body["kind"], "manual");
  // Null because this test installs no build and sets no last exit.
  EXPECT_EQ(body["game"], nullptr);
  EXPECT_EQ(body["exitCode"], nullptr);
  ASSERT_EQ(body["files"].size(), 1U);
  // The log line from SetUp after cleaning: the home folder becomes ~, the address becomes <ip>,
  // and the single byte FF becomes the three bytes EF BF BD, the UTF-8 form of the replacement
  // character. Without that last step the text couldn't stand in a JSON document.
  EXPECT_EQ(body["files"][0]["text"], "1 launcher: start ~/x from <ip>\n2 bad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(request.body.find(token), std::string::npos) << "the token only in the header";
  EXPECT_EQ(request.body.find(home_.home().string()), std::string::npos);
}

TEST_F(Reports, TheRelayRouteUsesTheRelayBase) {
  // The setting is changed on the live launcher, and the upload picks its base from it: /relay
  // plus /report.
  launcher_->settings.with([](state::Settings& s) { s.route = "relay"; });
  EXPECT_EQ(page_code_of(run(upload_report(env(), "manual"))), std::nullopt);
  ASSERT_EQ(service_.requests().size(), 1U);
  EXPECT_EQ(service_.requests()[0].path, "/relay/report");
}

TEST_F(Reports, ARefusedConnectionIsNetwork) {
  // Nothing listens on the port, so there is no HTTP status to make a code from and the failure
  // gets the general code network.
  make_launcher("https://127.0.0.1:" + std::to_string(quarvel::testing::closed_port()));
  EXPECT_EQ(page_code_of(run(upload_report(env(), "manual"))), "network");
}

TEST_F(Reports, WithoutASessionNothingIsBuiltSentOrLogged) {
  launcher_->session.set(std::nullopt);
  EXPECT_EQ(page_code_of(run(upload_report(env(), "manual"))), "session-expired");
  EXPECT_TRUE(service_.requests().empty());
  // The session is checked before any work: no machine query ran, and below, not even the line
  // with the document's size was logged.
  EXPECT_EQ(queries_.load(), 0) << "nothing built";
  EXPECT_FALSE(log_.contains("launcher: report"));
  EXPECT_EQ(page_code_of(run(send_report_command(env()))), "session-expired");
}

TEST_F(Reports, SendReportRepliesNullOrTheCodeAndPushesNothing) {
  EXPECT_EQ(page_code_of(run(send_report_command(env()))), std::nullopt) << "the reply null";
  // The same fixture is scripted again between two calls, so the second reply shows that the
  // command passes on the service's own code.
  script_report(answer(413, R"({"error":"too-large"})"));
  EXPECT_EQ(page_code_of(run(send_report_command(env()))), "too-large");
  EXPECT_TRUE(sink_->events().empty());
  shell_->sync();
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(Reports, PreviewSignedInOrNot) {
  // Signed in or not, the preview must be the same but for signedIn, so one body checks both. The
  // second round runs on the same launcher, with the description already stored by the first.
  for (bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in);
    if (!signed_in)
      launcher_->session.set(std::nullopt);
    const auto reply = run(report_preview_command(env()));
    ASSERT_TRUE(reply);
    const Json preview = Json::parse(*reply);
    // The JSON library keeps object keys sorted and dumps without spaces, so parsing and dumping
    // again gives the same text only if the reply was already sorted and compact.
    EXPECT_EQ(preview.dump(), *reply) << "sorted keys at every level, compact";
    // The expected sizes come from the same tail reader on the same file: fileBytes is the whole
    // file, sentBytes the length of the text the reader gives back.
    const auto tail = report::read_file_tail(launcher_->data_dir / "launcher.log",
                                             report::launcher_log_tail_bytes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(preview["files"],
              Json::parse(R"([{"cut":false,"fileBytes":)" + std::to_string(tail->file_bytes) +
                          R"(,"name":"launcher.log","sentBytes":)" +
                          std::to_string(tail->text.size()) + "}]"))
        << "no godot.log: launcher.log alone";
    EXPECT_EQ(preview["gameLog"], "~/.local/share/godot/app_userdata/QUARVEL/logs/godot.log")
        << "the path even when nothing is there";
    EXPECT_EQ(preview["launcherLog"], "~/data/launcher.log");
    EXPECT_EQ(preview["signedIn"], signed_in);
    EXPECT_EQ(preview["game"], nullptr);
    // The preview leaves the description in the launcher's state; this stops the test before the
    // next line dereferences a null.
    ASSERT_TRUE(launcher_->system_info.get());
    EXPECT_EQ(preview["system"], system::system_info_json(*launcher_->system_info.get()));
    EXPECT_EQ(preview["system"]["cpu"], quarvel::testing::sample_machine().cpu);
  }
  EXPECT_TRUE(service_.requests().empty()) << "a preview sends nothing";
}

TEST_F(Reports, PreviewWithAGameLogAndAnInstalledBuild) {
  install("2.4.1");
  std::filesystem::create_directories(game_log().parent_path());
  // The file is one line of as many g's as the tail holds, then five more bytes. The tail
  // therefore starts inside the long line, whose remains are dropped, and only "end\n" is left:
  // cut is true, fileBytes is the limit plus 5 and sentBytes is 4.
  quarvel::testing::write_text(game_log(),
                               std::string(report::game_log_tail_bytes, 'g') + "\nend\n");
  const Json preview = Json::parse(*run(report_preview_command(env())));
  ASSERT_EQ(preview["files"].size(), 2U);
  EXPECT_EQ(preview["files"][1], (Json{{"cut", true},
                                       {"fileBytes", report::game_log_tail_bytes + 5},
                                       {"name", "godot.log"},
                                       {"sentBytes", 4}}));
  // The channel comes from the settings, the version from the manifest install() wrote.
  EXPECT_EQ(preview["game"], (Json{{"channel", "stable"}, {"version", "2.4.1"}}));
}

// Each log a link to a key in the player's home: the report and the preview leave it out as
// absent, nothing of the key goes out, and the key is left as it was.
TEST_F(Reports, ALinkedLogIsLeftOutAndNoByteOfWhatItLeadsToIsSent) {
  const auto key = home_.home() / ".ssh" / "id_ed25519";
  std::filesystem::create_directories(key.parent_path());
  const std::string key_text =
      "-----BEGIN KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n-----END KEY-----\n";
  quarvel::testing::write_text(key, key_text);
  // Read-only for the owner: the test can still read the key, and the mode itself is one more
  // thing to compare after each case.
  std::filesystem::permissions(key, std::filesystem::perms::owner_read);
  const auto launcher_log = launcher_->data_dir / "launcher.log";
  // Kept in memory because the loop removes the file and has to write it again in a later case.
  const std::string own_log = quarvel::testing::read_text(launcher_log);
  std::filesystem::create_directories(game_log().parent_path());
  struct Case {
    const char* name;
    bool game_linked;
    bool launcher_linked;
    std::vector<std::string> attached;
  };
  // In the last case no file is left to attach, and the report must still go out, with an empty
  // list.
  const std::vector<Case> cases = {
      {"godot.log a link", true, false, {"launcher.log"}},
      {"launcher.log a link, godot.log real", false, true, {"godot.log"}},
      {"both links", true, true, {}},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are removed before either is made again. A link left from the case before would
    // make write_text write through it into the key, and create_symlink fails on a name that
    // exists. remove() takes away the link, not the file it leads to.
    std::filesystem::remove(game_log());
    std::filesystem::remove(launcher_log);
    if (c.game_linked)
      std::filesystem::create_symlink(key, game_log());
    else
      quarvel::testing::write_text(game_log(), "game ok\n");
    if (c.launcher_linked)
      std::filesystem::create_symlink(key, launcher_log);
    else
      quarvel::testing::write_text(launcher_log, own_log);

    ASSERT_EQ(page_code_of(run(upload_report(env(), "crash"))), std::nullopt);
    ASSERT_EQ(service_.requests().size(), ++sent);
    const std::string body = service_.requests().back().body;
    const Json preview = Json::parse(*run(report_preview_command(env())));
    // One piece from the key's first line and one from its middle, so that a tail which lost its
    // first line would still be caught.
    for (const std::string& piece : {std::string("BEGIN KEY"), std::string("b3BlbnNzaC1rZXkt")}) {
      EXPECT_EQ(body.find(piece), std::string::npos) << "the report holds the key: " << body;
      EXPECT_EQ(preview.dump().find(piece), std::string::npos);
    }
    const Json document = Json::parse(body);
    std::vector<std::string> attached, previewed;
    for (const auto& f : document["files"])
      attached.push_back(f["name"]);
    for (const auto& f : preview["files"])
      previewed.push_back(f["name"]);
    // The lists are compared in order, and the preview has to name the same files as the report
    // that was sent.
    EXPECT_EQ(attached, c.attached) << "a linked log is absent";
    EXPECT_EQ(previewed, c.attached);
    EXPECT_EQ(quarvel::testing::read_text(key), key_text) << "the key is unchanged";
    EXPECT_EQ(std::filesystem::status(key).permissions(), std::filesystem::perms::owner_read);
  }
}

TEST(ExitCodeOf, Table) {
  struct Case {
    const char* name;
    std::optional<Json> last_exit;
    std::optional<std::int64_t> code;
  };
  // 3221225477 lies above 2^31 and must stay positive; squeezed into 32 signed bits it would turn
  // into -1073741819. 9223372036854775808 is 2^63, one more than a signed 64-bit number holds, so
  // it gives no code rather than a wrapped one, while the value just below it is kept. A null, a
  // fraction and a missing code give nothing either.
  const std::vector<Case> cases = {
      {"no last exit", std::nullopt, std::nullopt},
      {"code 3", Json{{"code", 3}, {"signal", nullptr}}, 3},
      {"top bit of 32 bits", Json{{"code", 3221225477U}}, 3221225477},
      {"death by a signal", Json{{"code", nullptr}, {"signal", 11}}, std::nullopt},
      {"too large for 64 signed bits", Json{{"code", 9223372036854775808U}}, std::nullopt},
      {"largest signed", Json{{"code", 9223372036854775807U}}, 9223372036854775807},
      {"negative", Json{{"code", -2}}, -2},
      {"a fraction", Json{{"code", 1.5}}, std::nullopt},
      {"missing", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit_code_of(c.last_exit), c.code);
  }
}

TEST(ReportGraphics, FourMembersInOrderNullWhenMissing) {
  const Json graphics = {{"compat", true}, {"mode", "auto"}, {"reason", "crash"}};
  // info is in the input but not in the result: of the system member only class and why are taken
  // over.
  const Json full = {{"graphics", graphics},
                     {"lastExit", {{"code", 3}}},
                     {"system", {{"class", "weak"}, {"info", {}}, {"why", {"ram"}}}}};
  // Compared as text, which pins the order of the members and the spacing; the comparisons below
  // are by value.
  EXPECT_EQ(json::write_compact(report_graphics(full)),
            R"({"class":"weak","graphics":{"compat":true,"mode":"auto","reason":"crash"},)"
            R"("lastExit":{"code":3},"why":["ram"]})");
  // A system that is present but null must act like a missing one: class and why are null, and
  // nothing is read from inside it.
  const Json no_system = {{"graphics", graphics}, {"lastExit", nullptr}, {"system", nullptr}};
  EXPECT_EQ(
      report_graphics(no_system),
      (Json{{"class", nullptr}, {"graphics", graphics}, {"lastExit", nullptr}, {"why", nullptr}}));
  EXPECT_EQ(
      report_graphics(Json::object()),
      (Json{{"class", nullptr}, {"graphics", nullptr}, {"lastExit", nullptr}, {"why", nullptr}}));
}

TEST_F(Reports, BuildReportTakesTheLastExitAndTheDiagnostics) {
  launcher_->last_exit.set(
      Json{{"code", 3}, {"compat", false}, {"crashed", true}, {"signal", nullptr}});
  const report::Report r = run(build_report(env(), "crash"));
  EXPECT_EQ(r.kind, "crash");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.system.cpu, quarvel::testing::sample_machine().cpu);
  // The report's copy has to equal the one kept in the launcher's state, so the build stores the
  // description it makes.
  EXPECT_EQ(r.system, launcher_->system_info.get()) << "the description with its screens";
  // The class comes from the stored description, so the diagnostics have to be gathered after it.
  // The other order would leave the class null in a launcher's first report.
  EXPECT_EQ(r.graphics["class"], "normal") << "the description is cached by then";
  EXPECT_EQ(r.graphics["lastExit"], *launcher_->last_exit.get());
  EXPECT_EQ(r.graphics["graphics"]["mode"], "auto");
  EXPECT_TRUE(r.graphics["why"].is_array());
  // The description is used for both system and graphics, yet the machine is asked once.
  EXPECT_EQ(queries_.load(), 1);
}

TEST_F(Reports, TheCrashTaskTellsThePageOnlyOnSuccess) {
  // The three rounds share one sink, one log and one service, so the counts below add up over
  // them: one event and two requests at the end.
  run(crash_report_task(env()));
  EXPECT_EQ(
      sink_->events(),
      (std::vector<std::pair<std::string, std::string>>{{"report_sent", R"({"kind":"crash"})"}}));
  ASSERT_EQ(service_.requests().size(), 1U);
  EXPECT_EQ(Json::parse(service_.requests()[0].body)["kind"], "crash");

  script_report(answer(503, ""));
  run(crash_report_task(env()));
  EXPECT_TRUE(log_.contains("launcher: crash report: http-503"));
  // The line ends with the step that failed and its cause. For a missing session, further down,
  // the line break follows straight after the code.
  EXPECT_TRUE(log_.contains("launcher: crash report: http-503: send the crash report: ")) << "why";
  EXPECT_EQ(service_.requests().size(), 2U) << "one try, no retry";

  // The session goes last, since without it the task never reaches the service.
  launcher_->session.set(std::nullopt);
  run(crash_report_task(env()));
  EXPECT_TRUE(log_.contains("launcher: crash report: session-expired"));
  EXPECT_TRUE(log_.contains("launcher: crash report: session-expired\n")) << "the code says all";
  EXPECT_EQ(sink_->size(), 1U) << "no event after a failure";
}

TEST_F(Reports, ACrashReportWithTheServiceDownIsLoggedOnly) {
  make_launcher("https://127.0.0.1:" + std::to_string(quarvel::testing::closed_port()));
  // The task returns nothing, so a failed report shows only in the log; an exception out of it
  // would fail the test here.
  run(crash_report_task(env()));
  EXPECT_TRUE(log_.contains("launcher: crash report: network"));
  EXPECT_TRUE(log_.contains("launcher: crash report: network: send the crash report: ")) << "why";
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(Reports, TheHookStartsTheTaskOnTheRuntime) {
  // The runtime held busy: a task run inline would have sent its report before the call returns.
  std::promise<void> release;
  // This handler keeps the runtime's thread waiting until release is set, so a task that is only
  // queued can't have sent anything at the check below.
  asio::post(runtime_->executor().get(), [held = release.get_future()]() mutable { held.wait(); });
  start_crash_report(runtime_->executor(), env());
  EXPECT_TRUE(service_.requests().empty()) << "started, not run inline";
  // Has to come before drain(), which would otherwise wait for work that is stuck behind the
  // blocked handler.
  release.set_value();
  quarvel::testing::drain(runtime_);
  EXPECT_EQ(service_.requests().size(), 1U);
  EXPECT_EQ(sink_->size(), 1U);
}

TEST_F(Reports, AManualAndACrashReportAtOnce) {
  // Both tasks are started before either result is awaited, so they can overlap on the launcher,
  // the sink and the service they share.
  auto manual_sent =
      asio::co_spawn(runtime_->executor().get(), send_report_command(env()), asio::use_future);
  auto crash_sent =
      asio::co_spawn(runtime_->executor().get(), crash_report_task(env()), asio::use_future);
  std::optional<Status> manual = manual_sent.get();
  bool crash_ended = false;
  // get() throws again whatever the task threw, so this line is the check that the crash task
  // ended normally.
  EXPECT_NO_THROW(crash_sent.get());
  crash_ended = true;
  ASSERT_TRUE(manual);
  EXPECT_TRUE(crash_ended);
  EXPECT_EQ(page_code_of(*manual), std::nullopt) << "the reply null";
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2U);
  // A multiset, because the two requests may arrive in either order, and because two of the same
  // kind must not pass for one of each.
  std::multiset<std::string> kinds;
  for (const auto& r : requests)
    kinds.insert(Json::parse(r.body)["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::multiset<std::string>{"crash", "manual"}));
  EXPECT_EQ(sink_->size(), 1U) << "only the crash task pushes";
}

}  // namespace
}  // namespace quarvel::reports
