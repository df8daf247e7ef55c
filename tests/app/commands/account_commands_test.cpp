// login, register, logout and check_server against the local TLS test service: the outcomes,
// session.json's presence and mode, the route's base, and a service that is down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/state/session.hpp"
#include "core/net/pinning.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::commands {
namespace {

using testing::rejected;
using Json = nlohmann::json;

// The body is passed on as plain text, unparsed, so a case can script an empty body or one that is
// not JSON, such as "oops".
Json answer_with(int status, std::string body) {
  return {{"status", status}, {"body", std::move(body)}};
}

// Masking with 07777 drops the file type and keeps the permission bits. A failed stat gives 0, so
// a missing file cannot pass for one with mode 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AccountCommands : public testing::CommandFixture {
 protected:
  // The base constructor has already made a launcher on a fixed local port; this one replaces it.
  // service_ is initialised before this body runs, so its address is known here.
  AccountCommands() { use_api(service_.url("")); }

  // Replaces launcher_, so a session, settings or server status set on the old one are lost, while
  // the data folder and its files stay the same. Tests therefore call this before they set up any
  // state. The client is copied by make_launcher, so the local one may end with this call.
  void use_api(const std::string& api) {
    auto tls = net::build_tls_config();
    auto client = net::api_client(*tls, net::Timings{});
    // Both bases lead to the same service. The relay's has the extra path /relay, so the recorded
    // path tells which base a request took.
    make_launcher(net::Endpoints{api, {}, service_.url("/relay"), "127.0.0.1"}, *client);
  }

  std::filesystem::path session_path() const { return launcher_->data_dir / "session.json"; }

  // Puts the session both in memory and in session.json, so a test can see either one change.
  // remember is set before the save because save_session is given the settings. The ASSERT ends
  // just this helper on failure, not the calling test.
  void remembered(state::Session s) {
    launcher_->session.set(s);
    launcher_->settings.with([](state::Settings& st) { st.remember = true; });
    ASSERT_TRUE(state::save_session(launcher_->data_dir, launcher_->session, launcher_->settings));
  }

  quarvel::testing::TestService service_;
};

TEST_F(AccountCommands, SignInOutcomes) {
  const std::string session = R"({"token":"tok-new","name":"Pilot","playerId":42})";
  struct Case {
    const char* name;
    const char* command;
    Json response;
    bool remember;
    // What rejected() makes of the answer: "answered null" for success, otherwise the bare error
    // text.
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"signed in, remembered", "login", answer_with(200, session), true, "answered null"},
      {"signed in, not remembered", "login", answer_with(200, session), false, "answered null"},
      {"registered", "register", answer_with(201, session), true, "answered null"},
      {"401 with the service's text", "login",
       answer_with(401, R"({"error":"wrong-name-or-password"})"), true, "wrong-name-or-password"},
      {"401 without a text", "login", answer_with(401, ""), true, "bad-credentials"},
      {"409 with the service's text", "register", answer_with(409, R"({"error":"name-taken"})"),
       true, "name-taken"},
      {"500", "login", answer_with(500, "oops"), true, "http-500"},
      {"2xx that is no session", "login", answer_with(200, R"({"name":"x"})"), true, "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the old session held and saved, so a failed sign-in has something to
    // lose and a successful one something to replace.
    remembered({"tok-old", "Old", 1});
    const std::string path = std::string("/auth/") + c.command;
    service_.set_script({{"routes", {{path, c.response}}}});
    // Requests of earlier cases may still be listed, so the check below compares against this
    // count.
    const std::size_t before = service_.requests().size();
    EXPECT_EQ(
        rejected(answer(
            c.command,
            Json({{"name", " Pilot "}, {"password", "p\"w"}, {"remember", c.remember}, {"x", 1}})
                .dump())),
        c.answer);
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, path);
    // The spaces around the name and the quote in the password arrive as typed, while remember and
    // the unknown x stay out of the body.
    EXPECT_EQ(requests.back().body, R"({"name":" Pilot ","password":"p\"w"})")
        << "sent unchanged, in this order";
    // A session is held at this moment, yet its token must not go out with a sign-in.
    EXPECT_EQ(requests.back().authorization, std::nullopt);
    const bool ok = std::string_view(c.answer) == "answered null";
    auto held = launcher_->session.get();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->token, ok ? "tok-new" : "tok-old");
    EXPECT_EQ(saved_settings().remember, ok ? c.remember : true);
    // The file is expected after a failure, since the old one stays, and after a remembered
    // success. For the second case ok is true and remember false, so this is false: the old
    // session.json must have been removed.
    const bool file = !ok || c.remember;
    EXPECT_EQ(std::filesystem::exists(session_path()), file);
    if (file) {
      EXPECT_EQ(mode_of(session_path()), 0600U);
      EXPECT_EQ(state::parse_session(quarvel::testing::read_text(session_path()))->token,
                ok ? "tok-new" : "tok-old");
    }
  }
}

TEST_F(AccountCommands, ARefusedConnectionIsNetworkAndChangesNothing) {
  use_api(fmt::format("https://127.0.0.1:{}", quarvel::testing::closed_port()));
  remembered({"tok-old", "Old", 1});
  // With remember false, a successful sign-in would remove session.json. Its presence below thus
  // shows that the failed one did not touch the file.
  EXPECT_EQ(rejected(answer("login", R"({"name":"a","password":"b","remember":false})")),
            "network");
  EXPECT_EQ(launcher_->session.get()->token, "tok-old");
  EXPECT_TRUE(std::filesystem::exists(session_path()));
}

TEST_F(AccountCommands, TheRelayRouteSignsInOnTheRelayBase) {
  // The constructor's launcher is kept and just its route changed. The script names the relay path
  // alone, and the recorded path below confirms that the request took it.
  launcher_->settings.with([](state::Settings& s) { s.route = "relay"; });
  service_.set_script(
      {{"routes", {{"/relay/auth/login", answer_with(200, R"({"token":"t","name":"n"})")}}}});
  EXPECT_EQ(rejected(answer("login", R"({"name":"a","password":"b","remember":true})")),
            "answered null");
  ASSERT_EQ(service_.requests().size(), 1U);
  EXPECT_EQ(service_.requests()[0].path, "/relay/auth/login");
}

TEST_F(AccountCommands, AnArgumentErrorSendsNothing) {
  // name and password are valid here, so the missing remember is the sole reason for the refusal.
  EXPECT_TRUE(rejected(answer("login", R"({"name":"a","password":"b"})"))
                  .starts_with("invalid args `remember` for command `login`"));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountCommands, LogoutIsLocalFirst) {
  service_.set_script({{"routes", {{"/auth/logout", answer_with(200, "{}")}}}});
  // Without a session: nothing sent, a stale session.json removed.
  quarvel::testing::write_text(session_path(), R"({"token":"stale","name":"s"})");
  // No session is held in memory, just the file on disk, so there is no token to send and the file
  // is removed all the same.
  EXPECT_EQ(rejected(answer("logout", "{}")), "answered null");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(session_path()));

  // With one: the service hears of it with the token.
  remembered({"tok-1", "One", 1});
  EXPECT_EQ(rejected(answer("logout", R"({"ignored":true})")), "answered null");
  ASSERT_EQ(service_.requests().size(), 1U);
  EXPECT_EQ(service_.requests()[0].path, "/auth/logout");
  EXPECT_EQ(service_.requests()[0].authorization, "Bearer tok-1");
  // The body is a plain empty object; the page's own arguments are not passed on.
  EXPECT_EQ(service_.requests()[0].body, "{}");
  EXPECT_FALSE(launcher_->session.get());

  // With the service down: the session is gone and the reply still null.
  use_api(fmt::format("https://127.0.0.1:{}", quarvel::testing::closed_port()));
  // This has to follow use_api, which made a new launcher without a session.
  remembered({"tok-2", "Two", 2});
  EXPECT_EQ(rejected(answer("logout", "{}")), "answered null");
  EXPECT_FALSE(launcher_->session.get());
  EXPECT_FALSE(std::filesystem::exists(session_path()));
}

TEST_F(AccountCommands, CheckServerWithTheServiceDownAnswersNullAndShowsOffline) {
  use_api(fmt::format("https://127.0.0.1:{}", quarvel::testing::closed_port()));
  // Starts as online, so the offline status below has to come from the check and not from an
  // initial value.
  launcher_->server_status.set({true, 12});
  EXPECT_EQ(rejected(answer("check_server", "{}")), "answered null");
  EXPECT_FALSE(launcher_->server_status.get().online);
  // The same status must also reach the page through the snapshot, not just the launcher's own
  // field.
  auto state = answer("get_state", "{}");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(Json::parse(*state)["server"]["online"], false) << *state;
}

}  // namespace
}  // namespace quarvel::commands
