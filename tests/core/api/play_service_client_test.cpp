// The launcher's own service client against the local service's play mode on 127.0.0.1: sign-in
// and registration, the page's codes, the launch code, a report, sign-out, and the signed launcher
// update that the updater accepts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/api/api_request.hpp"
#include "core/api/service_requests.hpp"
#include "core/update/builtin_settings.hpp"
#include "core/update/updater.hpp"
#include "tests/core/api/play_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::api {
namespace {

using namespace std::chrono_literals;
using testing::PlayService;
using testing::read_text;
using testing::run_async;
using testing::service_cert;
using testing::TempFolder;
using testing::tls_pinning;
using testing::write_text;

// Drives the client's requests over TLS against a real child service and compares the replies, the
// error codes and the files left on disk. The fixture gives each of its tests a fresh service and
// a client pinned to its certificate, while the updater test builds its own service, package and
// target file. Steps within a test depend on each other: an account is registered before it signs
// in, and a token from one reply feeds the next request. Writing the control file between requests
// changes how the same child answers from then on.
constexpr std::string_view password = "orbit-2026-pass";

struct Account {
  std::string token;
  std::string name;
  // Zero stands apart from a real id here: the first account registered on a fresh service gets 1.
  std::int64_t player_id = 0;
};
constexpr auto json_record(quarvel::json::Tag<Account>) {
  return quarvel::json::record<Account>("Account",
                                        quarvel::json::required("token", &Account::token),
                                        quarvel::json::required("name", &Account::name),
                                        quarvel::json::defaulted("playerId", &Account::player_id));
}
Result<Account> read_account(std::string_view bytes) {
  return quarvel::json::parse<Account>(bytes);
}

// Throws when the client cannot be made, because it returns a value to a member initializer, where
// an ASSERT macro cannot be used.
net::HttpClient pinned_client() {
  net::Timings t;
  t.connect_timeout = 10s;
  t.total_timeout = 60s;
  auto client = net::api_client(tls_pinning(service_cert()), t);
  if (!client)
    throw std::runtime_error(client.error().full_text());
  return std::move(*client);
}

// Reduces an error to the one string the tests compare. A refusal by the service carries its code
// as the message, such as "name-taken"; every other kind of error becomes code_network.
std::string code_of(const Error& error) {
  return error.kind() == ErrorKind::api_refused ? error.message() : std::string(code_network);
}

// A packed tree as far as the service needs one to start: its channel index.
std::filesystem::path release(const TempFolder& folder) {
  const auto root = folder / "v1";
  std::filesystem::create_directories(root);
  write_text(root / "channels.json", R"({"channels":{}})");
  return root;
}

class PlayServiceClient : public ::testing::Test {
 protected:
  // A context is built for each call, so one test can move from the api listener to the relay
  // listener while keeping the same client.
  ApiContext api(std::string_view role = "api") { return {service_.url(role, ""), client_}; }

  testing::LogCapture log_;
  TempFolder folder_;
  // release writes into folder_, so folder_ must be declared above this member. Destruction runs
  // the other way: the client goes first, then the service is stopped, then its folders are
  // removed.
  PlayService service_{{.releases = {{"1.0.0", release(folder_)}}, .launcher_update = {}}};
  net::HttpClient client_ = pinned_client();
};

TEST_F(PlayServiceClient, RegisterSignInLaunchReportAndSignOut) {
  auto registered = run_async(
      register_account<Account>(api(), "Pilot", password, ReplyReader<Account>(read_account)));
  ASSERT_TRUE(registered) << registered.error().full_text();
  EXPECT_EQ(registered->name, "Pilot");
  // The service starts with an empty state folder for each test, which is why the id can be
  // compared with a fixed number.
  EXPECT_EQ(registered->player_id, 1);

  // Only the case of the first letter differs from "Pilot", so the refusal shows that names are
  // compared without regard to case.
  auto taken = run_async(
      register_account<Account>(api(), "pilot", password, ReplyReader<Account>(read_account)));
  ASSERT_FALSE(taken);
  EXPECT_EQ(code_of(taken.error()), "name-taken");

  auto wrong = run_async(
      sign_in<Account>(api(), "Pilot", "not the password", ReplyReader<Account>(read_account)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(code_of(wrong.error()), "wrong-name-or-password");

  // The relay is a second way in to the same accounts.
  auto session = run_async(
      sign_in<Account>(api("relay"), "Pilot", password, ReplyReader<Account>(read_account)));
  ASSERT_TRUE(session) << session.error().full_text();
  // The second sign-in gets a token of its own and leaves the first one valid. The last step of
  // this test relies on both sessions existing side by side.
  EXPECT_NE(session->token, registered->token);

  auto code = run_async(request_launch_code(api(), session->token));
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_GE(code->code.size(), 16u);

  const std::string report = R"({"kind":"crash","text":"the stand-in game crashed"})";
  auto sent = run_async(send_report(api(), session->token, report));
  ASSERT_TRUE(sent) << sent.error().full_text();
  std::vector<std::filesystem::path> reports;
  // The report is looked up in the child's own state folder: one file, holding the sent body byte
  // for byte.
  for (const auto& entry : std::filesystem::directory_iterator(service_.state() / "reports"))
    reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(read_text(reports[0]), report);

  ASSERT_TRUE(run_async(sign_out(api(), session->token)));
  auto after = run_async(request_launch_code(api(), session->token));
  ASSERT_FALSE(after);
  EXPECT_EQ(code_of(after.error()), "session-expired");
  // The other session is untouched by this sign-out.
  EXPECT_TRUE(run_async(request_launch_code(api(), registered->token)));
}

TEST_F(PlayServiceClient, ANamedFailureReachesThePageAsItsCode) {
  ASSERT_TRUE(run_async(
      register_account<Account>(api(), "Pilot", password, ReplyReader<Account>(read_account))));
  const struct {
    const char* fail;
    const char* code;
  } cases[] = {{"account-banned", "account-banned"},
               {"too-many-attempts", "too-many-attempts"},
               {"bad-credentials", "bad-credentials"},
               {"network", "network"},
               {"http-502", "http-502"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // The write replaces the whole control file, so the current release has to be repeated beside
    // the failure.
    service_.set_control({{"current", "1.0.0"}, {"fail", c.fail}});
    auto result =
        run_async(sign_in<Account>(api(), "Pilot", password, ReplyReader<Account>(read_account)));
    ASSERT_FALSE(result);
    EXPECT_EQ(code_of(result.error()), c.code);
  }
  // nullptr becomes a JSON null, which turns the failure off. The sign-in then works again with
  // the same account, so none of the forced failures locked or removed it.
  service_.set_control({{"current", "1.0.0"}, {"fail", nullptr}});
  EXPECT_TRUE(
      run_async(sign_in<Account>(api(), "Pilot", password, ReplyReader<Account>(read_account))));
}

TEST(PlayServiceUpdate, TheUpdaterAcceptsTheOfferedPackageAndInstallsIt) {
  TempFolder folder;
  const auto package = folder / "package";
  std::filesystem::create_directories(package);
  // The literal is split after "\x7f" because a hex escape takes every hex digit that follows, and
  // the E of "ELF" is one. The filler brings the program past 64 KiB.
  const std::string program = std::string(
                                  "\x7f"
                                  "ELF the next launcher\n") +
                              std::string(70000, 'x');
  write_text(package / "quarvel-launcher", program);
  write_text(package / "version", "9.1.0\n");
  PlayService service({.releases = {{"1.0.0", release(folder)}}, .launcher_update = package});
  service.set_control({{"current", "1.0.0"}, {"launcher_update", true}});

  const auto target = folder / "quarvel-launcher";
  write_text(target, "the running launcher");
  auto settings = update::builtin_updater_settings();  // the test key of a default build
  // url only joins strings, so the double braces around target and arch reach the updater's
  // settings unchanged.
  settings.endpoints = {service.url("origin", "/quarvel/launcher/latest-{{target}}-{{arch}}.json")};
  update::RunningBuild running;
  running.current_version = "1.3.2";
  running.bundle_type = "binary";
  running.install_path = target;
  const auto tls = tls_pinning(service_cert());
  // The updater passes its client options through this hook, which swaps in the pinning for the
  // service's certificate. tls is captured by copy, so the hook does not depend on the local
  // variable.
  auto updater = update::Updater::build(settings, running, [tls](net::ClientOptions options) {
    options.tls = tls;
    return options;
  });
  ASSERT_TRUE(updater) << updater.error().full_text();

  auto offer = updater->check();
  ASSERT_TRUE(offer) << offer.error().full_text();
  // The outer result says whether the check worked, the optional inside it whether there is an
  // update. Both must hold before **offer may be read.
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "9.1.0");
  auto installed = updater->download_and_install(**offer);
  ASSERT_TRUE(installed) << installed.error().full_text();
  EXPECT_EQ(read_text(target), program);

  service.set_control({{"current", "1.0.0"}, {"launcher_update", false}});
  // The updater still stands at 1.3.2, so 9.1.0 would be newer; the empty answer comes from the
  // switch alone. Having nothing to offer is a success with an empty optional, not an error.
  auto none = updater->check();
  ASSERT_TRUE(none) << none.error().full_text();
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quarvel::api
