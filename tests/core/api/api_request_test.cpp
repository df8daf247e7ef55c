// The service API calls against the real TLS test service on 127.0.0.1: every status and failure
// gives its code, the bodies and headers of the five calls, and what reaches the log.
#include "core/api/api_request.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/api/service_requests.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::api {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using quarvel::testing::closed_port;
using testing::LogCapture;
using testing::run_async;
using testing::service_cert;
using testing::TestService;
using testing::tls_pinning;

// A reply record shaped like the launcher's session, for the calls that read one.
struct Account {
  std::string token;
  std::string name;
};
// Both members are required, so a reply lacking one does not parse. The "200 without the token"
// case depends on that to end as "network".
constexpr auto json_record(quarvel::json::Tag<Account>) {
  return quarvel::json::record<Account>("Account",
                                        quarvel::json::required("token", &Account::token),
                                        quarvel::json::required("name", &Account::name));
}
Result<Account> read_account(std::string_view bytes) {
  return quarvel::json::parse<Account>(bytes);
}

// The client accepts the test service through its own certificate. A failure is thrown because
// this runs as a member initializer of the fixture, where an ASSERT cannot be used.
net::HttpClient test_client() {
  net::Timings t;
  t.connect_timeout = 10s;
  t.total_timeout = 30s;
  auto client = net::api_client(tls_pinning(service_cert()), t);
  if (!client)
    throw std::runtime_error(client.error().full_text());
  return std::move(*client);
}

// The code a failed call carries for the page: a refusal's own, "network" for every other failure.
std::string code_of(const Error& error) {
  return error.kind() == ErrorKind::api_refused ? error.message() : std::string(code_network);
}

// The reply in the form the service's script takes. Cases that need headers, a false length or a
// closed connection write the object out themselves.
Json answer(int status, std::string body) {
  return {{"status", status}, {"body", body}};
}

class ApiRequest : public ::testing::Test {
 protected:
  ApiContext context(std::string base_suffix = "") {
    return {service_.url("") + base_suffix, client_};
  }
  void route(const std::string& path, Json response) {
    // nlohmann::json turns a list of pairs that start with a string into an object, so this is
    // {"routes":{path:response}}.
    service_.set_script({{"routes", {{path, response}}}});
  }

  // Declared first, so it is built before the service and the client and destroyed after them, and
  // catches what they log in between.
  LogCapture log_;
  TestService service_;
  net::HttpClient client_ = test_client();
};

TEST_F(ApiRequest, EveryStatusAndReplyGivesItsCode) {
  struct Case {
    const char* name;
    Json response;
    std::expected<std::string, std::string> expected;  // the account name, or the code
    bool logged;
  };
  // A usable error member gives the code itself. Without one the status decides: 401 gives
  // "bad-credentials", 404 "network" and the others "http-" with the number. A repeated member
  // makes the body unusable, hence "http-400". No refusal is logged, not even the empty 404; only
  // replies that could not be read are. The length in the last case is 64 * 1024 * 1024 + 1, while
  // the body really sent is two bytes.
  const Case cases[] = {
      {"200 with a session", answer(200, R"({"token":"t1","name":"ann"})"), "ann", false},
      {"200 with a byte order mark", answer(200, "\xEF\xBB\xBF{\"token\":\"t\",\"name\":\"bom\"}"),
       "bom", false},
      {"201 counts as success", answer(201, R"({"token":"t","name":"c"})"), "c", false},
      {"200 with an empty body", answer(200, ""), std::unexpected("network"), true},
      {"200 with text after the value", answer(200, R"({"token":"t","name":"x"} x)"),
       std::unexpected("network"), true},
      {"200 without the token", answer(200, R"({"name":"x"})"), std::unexpected("network"), true},
      {"401 naming the service's code", answer(401, R"({"error":"wrong-name-or-password"})"),
       std::unexpected("wrong-name-or-password"), false},
      {"401 with an empty body", answer(401, ""), std::unexpected("bad-credentials"), false},
      {"401 with a null error", answer(401, R"({"error":null})"),
       std::unexpected("bad-credentials"), false},
      {"401 with an empty error", answer(401, R"({"error":""})"),
       std::unexpected("bad-credentials"), false},
      {"404 with an empty body", answer(404, ""), std::unexpected("network"), false},
      {"404 naming a code", answer(404, R"({"error":"no-such-thing"})"),
       std::unexpected("no-such-thing"), false},
      {"400 with the error member twice", answer(400, R"({"error":"a","error":"b"})"),
       std::unexpected("http-400"), false},
      {"503 with a body that is not JSON", answer(503, "<html>busy</html>"),
       std::unexpected("http-503"), false},
      {"429 with the code in the array form", answer(429, R"(["too-many-attempts"])"),
       std::unexpected("too-many-attempts"), false},
      {"409 with a byte order mark before the code",
       answer(409, "\xEF\xBB\xBF{\"error\":\"name-taken\"}"), std::unexpected("name-taken"), false},
      {"500 with other members only", answer(500, R"({"message":"boom"})"),
       std::unexpected("http-500"), false},
      {"302 is not followed",
       {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
       std::unexpected("http-302"),
       false},
      {"a body announced above 64 MiB",
       {{"status", 200}, {"body", "{}"}, {"content_length", 67108865}, {"close", true}},
       std::unexpected("network"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route("/auth/login", c.response);
    // The log grows over all cases, so its text up to here is remembered and cut off below.
    // Otherwise the first logged case would make every later one look logged.
    const std::string before = log_.text();
    const auto got = run_async(sign_in<Account>(context(), "ann", "pw", &read_account));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << "sign-in succeeds, got " << got.error().full_text();
      EXPECT_EQ(got->name, *c.expected) << "reply read";
    } else {
      ASSERT_FALSE(got.has_value()) << "sign-in fails";
      EXPECT_EQ(code_of(got.error()), c.expected.error()) << "code";
    }
    const std::string added = log_.text().substr(before.size());
    // Compares in both directions: a missing line fails a case that should log, and an unexpected
    // line fails one that should not.
    EXPECT_EQ(added.find("launcher api: ") != std::string::npos, c.logged) << "log: " << added;
  }
}

TEST_F(ApiRequest, UnreachableServerIsNetworkAndLogsTheClientError) {
  // Nothing listens on this port, so the failure comes from the connection and there is no status
  // to make a code from. The password is an unusual text, so finding it in the log could not be
  // chance.
  const ApiContext ctx{"https://127.0.0.1:" + std::to_string(closed_port()), client_};
  const auto got = run_async(sign_in<Account>(ctx, "ann", "secret-pw", &read_account));
  ASSERT_FALSE(got.has_value()) << "no answer";
  EXPECT_EQ(code_of(got.error()), "network") << "code";
  const std::string text = log_.text();
  EXPECT_NE(text.find("launcher api: "), std::string::npos) << "logged: " << text;
  EXPECT_EQ(text.find("secret-pw"), std::string::npos) << "the password never reaches the log";
}

TEST_F(ApiRequest, AddressThatCannotBeSentIsNetwork) {
  // Without a scheme or host the call fails before there is a server to ask, and it has to end
  // with the same code as a server that does not answer.
  const ApiContext ctx{"not a url", client_};
  const auto got = run_async(sign_out(ctx, "tok"));
  ASSERT_FALSE(got.has_value()) << "not sent";
  EXPECT_EQ(code_of(got.error()), "network") << "code";
  EXPECT_TRUE(log_.contains("launcher api: ")) << "logged";
}

TEST_F(ApiRequest, BaseLosesItsTrailingSlashesBeforeThePath) {
  route("/auth/login", answer(200, R"({"token":"t","name":"n"})"));
  // The base ends in three slashes here. Joined as it is, it would ask for "////auth/login", which
  // is not the path the route is set for.
  const auto got = run_async(sign_in<Account>(context("///"), "n", "p", &read_account));
  ASSERT_TRUE(got.has_value()) << "signed in";
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u) << "one request";
  EXPECT_EQ(requests[0].path, "/auth/login") << "one '/' between base and path";
  EXPECT_EQ(api_url("https://h:1/", "/auth/login"), "https://h:1/auth/login") << "join";
  // Only the slashes at the end go: "/x//" keeps its "/x", so a service below a path of its own
  // still works.
  EXPECT_EQ(api_url("https://h:1/x//", "/report"), "https://h:1/x/report") << "join with a path";
}

TEST_F(ApiRequest, EachCallSendsItsPathBodyAndToken) {
  // One answer serves all five calls, so it carries the members of both reply types. Each reader
  // takes its own and has to ignore the rest. The quote in the first password shows that names and
  // passwords are escaped when the body is built.
  service_.set_script({{"default", answer(200, R"({"token":"tk","name":"ann","code":"L-1"})")}});
  const ApiContext ctx = context();
  ASSERT_TRUE(run_async(sign_in<Account>(ctx, "ann", "pa\"ss", &read_account))) << "sign-in";
  ASSERT_TRUE(run_async(register_account<Account>(ctx, "bob", "pw2", &read_account)))
      << "registration";
  ASSERT_TRUE(run_async(sign_out(ctx, "tok-1"))) << "sign-out";
  const auto launch = run_async(request_launch_code(ctx, "tok-2"));
  ASSERT_TRUE(launch) << "launch code";
  EXPECT_EQ(launch->code, "L-1") << "launch code read";
  ASSERT_TRUE(run_async(send_report(ctx, "tok-3", R"({"kind":"manual"})"))) << "report";

  struct Expect {
    const char* path;
    const char* body;
    std::optional<std::string> authorization;
  };
  // In the order of the calls above, since the requests are compared by index. No authorization
  // means the header must be absent: signing in and registering happen before there is a token.
  const Expect expected[] = {
      {"/auth/login", R"({"name":"ann","password":"pa\"ss"})", std::nullopt},
      {"/auth/register", R"({"name":"bob","password":"pw2"})", std::nullopt},
      {"/auth/logout", "{}", "Bearer tok-1"},
      {"/auth/launch", "{}", "Bearer tok-2"},
      {"/report", R"({"kind":"manual"})", "Bearer tok-3"},
  };
  const auto requests = service_.requests();
  // An ASSERT, because with more requests than entries the loop would read past the end of
  // expected.
  ASSERT_EQ(requests.size(), std::size(expected)) << "one request per call";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(requests[i].method, "POST") << "method";
    EXPECT_EQ(requests[i].path, expected[i].path) << "path";
    EXPECT_EQ(requests[i].body, expected[i].body) << "body";
    EXPECT_EQ(requests[i].content_type, "application/json") << "content type";
    EXPECT_EQ(requests[i].authorization, expected[i].authorization) << "bearer token";
  }
}

TEST_F(ApiRequest, LaunchReplyWithoutCodeIsNetworkAndSecretsStayOutOfTheLog) {
  route("/auth/launch", answer(200, R"({"other":1})"));
  const auto got = run_async(request_launch_code(context(), "very-secret-token"));
  ASSERT_FALSE(got.has_value()) << "no code";
  EXPECT_EQ(code_of(got.error()), "network") << "code";
  const std::string text = log_.text();
  // The log line names the field that is missing, which is enough to find the cause without
  // quoting the reply or the request.
  EXPECT_NE(text.find("launcher api: missing field `code`"), std::string::npos) << text;
  EXPECT_EQ(text.find("very-secret-token"), std::string::npos) << "token never logged";
}

TEST(ApiRecords, ErrorBodyAndLaunchReplyForms) {
  EXPECT_EQ(usable_error(*parse_error_body(R"({"error":"x","extra":[1]})")), "x") << "object";
  EXPECT_EQ(usable_error(*parse_error_body(R"(["x"])")), "x") << "one-element array";
  // White space after the value is allowed, while a second value, as in the next check, is not. An
  // object without the member parses, but has no usable error, which leaves the code to the
  // status.
  EXPECT_EQ(usable_error(*parse_error_body("{} \r\n\t")), std::nullopt) << "missing member";
  EXPECT_FALSE(parse_error_body(R"({"error":"x"} [])")) << "trailing value";
  EXPECT_FALSE(parse_error_body(R"({"error":5})")) << "wrong type";
  EXPECT_EQ(parse_launch_reply(R"(["C"])")->code, "C") << "launch reply as array";
  EXPECT_FALSE(parse_launch_reply(R"({"code":"a","code":"b"})")) << "repeated member";
  // The body does not parse at all, so the code is built from the number: 418 gives "http-418".
  EXPECT_EQ(error_reply_code(418, "not json"), "http-418") << "status decides";
}

}  // namespace
}  // namespace quarvel::api
