// self_update_task end to end: update answers and packages from the TLS test service, a program
// file in a temporary folder, the events and the log lines.
#include "app/self_update/self_update.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/text/base64.hpp"
#include "tests/core/update/test_signer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_launcher.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::self_update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using state::testing::RecordingSink;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::TestService;
using testing::TestSigner;

// The address the updater asks once linux and x86_64 are filled into the template below. Tests
// script the service with this one and give the updater the template, so the two must be changed
// together.
constexpr const char* answer_path = "/quarvel/launcher/latest-linux-x86_64.json";
constexpr const char* answer_template = "/quarvel/launcher/latest-{{target}}-{{arch}}.json";
// One patch step above the running launcher, which names itself 1.3.2 in its requests. Expected
// events and log lines repeat the number as text, so a change here means changing those too.
constexpr const char* version = "1.3.3";
const std::string old_program = "#!/bin/sh\necho old launcher\n";

// Two hex digits for each byte, so a line feed becomes 0a. Reading the bytes as unsigned char
// keeps values from 80 up from being taken as negative numbers.
std::string hex_of(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes)
    out += fmt::format("{:02x}", c);
  return out;
}

// A script header of 28 bytes, then the letters a to z over and over until the size is reached.
// The same size gives the same bytes each time, so a signature and a later comparison agree. A
// size below 28 gives the header alone.
std::string package_bytes(std::size_t size = 3000) {
  std::string out = "#!/bin/sh\necho new launcher\n";
  for (std::size_t i = 0; out.size() < size; ++i)
    out += static_cast<char>('a' + i % 26);
  return out;
}

// NO_SELF_UPDATE and APPIMAGE unset for the test, whatever the machine has.
struct CleanEnv {
  ScopedEnv a{"QUARVEL_NO_SELF_UPDATE", std::nullopt};
  ScopedEnv b{"OSKIRA_NO_SELF_UPDATE", std::nullopt};
  ScopedEnv c{"PELLMARSH_NO_SELF_UPDATE", std::nullopt};
  ScopedEnv d{"APPIMAGE", std::nullopt};
};

// A program file and what it must stay after a failure.
class ProgramFile {
 public:
  // Puts the old program in the folder as an executable file. expect_untouched() wants to find it
  // alone there, so each ProgramFile needs a folder of its own.
  explicit ProgramFile(const fs::path& folder) : path_(folder / "quarvel-launcher") {
    testing::write_text(path_, old_program);
    ::chmod(path_.c_str(), 0755);
    // Read only now, because stat needs the file to exist.
    inode_ = inode();
  }
  const fs::path& path() const { return path_; }
  // Tells a replaced file from one left alone: a new file renamed over the old name has another
  // inode even when the bytes are the same.
  ino_t inode() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_ino;
  }
  unsigned mode() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    // Drops the file type from st_mode and keeps the permission bits with setuid, setgid and
    // sticky, so an ordinary program compares equal to plain 0755.
    return st.st_mode & 07777;
  }
  // Same bytes, same inode, nothing else in the folder.
  void expect_untouched() const {
    EXPECT_EQ(testing::read_text(path_), old_program) << "program bytes kept";
    EXPECT_EQ(inode(), inode_) << "same file";
    std::vector<std::string> names;
    // The iterator also lists names that start with a dot, such as the updater's temporary file.
    for (const auto& e : fs::directory_iterator(path_.parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"quarvel-launcher"}) << "no temporary file left";
  }

 private:
  fs::path path_;
  ino_t inode_;
};

// The self-update lines of the log, without their time stamps.
std::vector<std::string> self_update_lines(const LogCapture& log) {
  std::vector<std::string> out;
  std::istringstream lines(log.text());
  std::string line;
  while (std::getline(lines, line)) {
    // Cuts off everything up to the first space. In a line without a space find() gives npos, and
    // npos + 1 wraps to 0, so the line is kept whole.
    const auto text = line.substr(line.find(' ') + 1);
    if (text.starts_with("launcher: self-update"))
      out.push_back(text);
  }
  return out;
}

// Counts exact matches of the path, so a query or a filled-in template has to be spelled out in
// full.
std::size_t requests_for(const TestService& service, std::string_view path) {
  const auto all = service.requests();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const testing::LoggedRequest& r) { return r.path == path; }));
}

json answer_route(const std::string& body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body}};
}

// The service's reply to an update check. The signature travels inside the JSON as the base64 of
// the whole signature file, trusted comment included, and the package address is the /pkg route of
// the same service.
std::string answer_body(const TestService& service, const std::string& offered,
                        const std::string& signature_file) {
  return json{{"version", offered},
              {"url", service.url("/pkg")},
              {"signature", text::base64_encode(signature_file)}}
      .dump();
}

// serve() scripts an update answer and its package, env() points the updater at them, and
// self_update_task() does the whole run before it returns. A test then compares three things: the
// events in sink_, the lines in log_ and the file behind program_. The signing key belongs to the
// fixture, and its public half goes into the settings.
class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdateEnv env_for(const std::vector<std::string>& endpoints) {
    SelfUpdateEnv env;
    // A plain pointer to the fixture's sink; a test that wants a sink of its own changes this
    // field before the run.
    env.sink = &sink_;
    env.program_path = program_.path();
    env.settings.endpoints = endpoints;
    env.settings.pubkey = key_.pubkey_setting();
    // Above the usual package of 3000 bytes and below the 9000 of the oversized cases.
    env.limits.max_package_bytes = 8192;
    return env;
  }
  // Gives the template rather than the finished address, so each run that uses it also goes
  // through filling in the target and the architecture.
  SelfUpdateEnv env() { return env_for({service_.url(answer_template)}); }

  // The package route and the answer route for a package signed as given.
  void serve(const std::string& served, const std::string& signature_file,
             const std::string& offered = version, json package_extra = json::object()) {
    // Sent as hex because a package is bytes, not text, and need not be valid in a JSON string.
    json package = {{"body_hex", hex_of(served)}};
    package.update(package_extra);
    service_.set_script(
        {{"routes",
          {{answer_path, answer_route(answer_body(service_, offered, signature_file))},
           {"/pkg", package}}}});
  }

  // What a run that fails after finding a newer version leaves behind: the start was announced,
  // the end never was.
  std::vector<std::pair<std::string, std::string>> updating_only() const {
    return {{"launcher_updating", R"({"version":"1.3.3"})"}};
  }

  CleanEnv clean_;
  LogCapture log_;
  TempFolder folder_;
  ProgramFile program_{folder_.path()};
  TestSigner key_;
  TestService service_;
  RecordingSink sink_;
};

TEST_F(SelfUpdate, AGoodPackageReplacesTheProgramAndKeepsItsMode) {
  const std::string package = package_bytes();
  // The signed comment names the program and the version offered; the updater compares it with the
  // version in the answer.
  serve(package, key_.sign(package, "quarvel-launcher 1.3.3"));
  self_update_task(env());
  EXPECT_EQ(sink_.events(), (std::vector<std::pair<std::string, std::string>>{
                                {"launcher_updating", R"({"version":"1.3.3"})"},
                                {"launcher_updated", R"({"version":"1.3.3"})"}}));
  EXPECT_EQ(testing::read_text(program_.path()), package);
  // The service sends bytes without any mode, so the updater has to carry 0755 over from the old
  // file, or the new launcher couldn't be started.
  EXPECT_EQ(program_.mode(), 0755u);
  // Success shows in the events alone; the log stays silent.
  EXPECT_EQ(self_update_lines(log_), std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"quarvel-launcher"});
  const auto requests = service_.requests();
  // One check and one download, in that order, with nothing fetched twice.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, answer_path);
  EXPECT_EQ(requests[1].path, "/pkg");
  EXPECT_EQ(requests[0].user_agent, "quarvel-launcher/1.3.2");
}

// Every way a package can fail after "launcher_updating": one exact log line, no
// "launcher_updated", the program file untouched.
TEST_F(SelfUpdate, APackageThatFailsLeavesTheProgramAsItWas) {
  const std::string package = package_bytes();
  const std::string good = key_.sign(package, "quarvel-launcher 1.3.3");
  std::string flipped = package;
  // Flips one bit and keeps the length. Byte 100 is the 73rd letter after the header, a u, and
  // becomes U.
  flipped[100] ^= 0x20;
  TestSigner other;
  // Another key pair under the same key id. The id check lets it through and the signature itself
  // has to fail, whereas other, with its own id, is already stopped at the id.
  TestSigner same_id(key_.key_id());
  std::string tampered = good;
  const auto at = tampered.find("quarvel-launcher 1.3.3");
  // 22 is the length of the text being replaced, and the new text is just as long, so the rest of
  // the signature file stays in place. The comment now differs from what was signed, while the
  // signature over the package still holds.
  tampered.replace(at, 22, "quarvel-launcher 1.3.4");
  const std::string url = service_.url("/pkg");
  // Signed correctly wherever it is used, so the size is the only thing that can stop it.
  const std::string big = package_bytes(9000);
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    json extra;
    std::string line;  // the log line, or its beginning when it ends with "..."
  };
  // The version 1.3.30 starts with 1.3.3, so a comparison by prefix would let it through. A body
  // shorter than its announced length fails as a download; without a length the early end looks
  // normal, and the signature catches it. The cap is met in two ways: an announced length such as
  // 8193, one byte too many, is refused although only 3000 bytes exist, and with no length or in
  // chunks the bytes have to be counted as they arrive.
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, good, json::object(),
       "launcher: self-update 1.3.3: signature: does not verify"},
      {"a wrong signature", package, same_id.sign(package, "quarvel-launcher 1.3.3"),
       json::object(), "launcher: self-update 1.3.3: signature: does not verify"},
      {"a wrong key id", package, other.sign(package, "quarvel-launcher 1.3.3"), json::object(),
       fmt::format("launcher: self-update 1.3.3: signature: made with key {}, expected key {}",
                   update::key_id_text(other.key_id()), update::key_id_text(key_.key_id()))},
      {"a tampered trusted comment", package, tampered, json::object(),
       "launcher: self-update 1.3.3: signature: the trusted comment does not verify"},
      {"another version's trusted comment", package, key_.sign(package, "quarvel-launcher 1.3.30"),
       json::object(),
       "launcher: self-update 1.3.3: signature: trusted comment \"quarvel-launcher 1.3.30\", "
       "expected \"quarvel-launcher 1.3.3\""},
      {"the whole-file form", package, key_.sign_whole_file(package, "quarvel-launcher 1.3.3"),
       json::object(),
       "launcher: self-update 1.3.3: signature: the whole-file algorithm is refused; sign the "
       "file's hash"},
      {"a download cut short",
       package,
       good,
       {{"cut_after", 1000}},
       fmt::format("launcher: self-update 1.3.3: download {}: ...", url)},
      {"a download that ends early without a length",
       package.substr(0, 1000),
       good,
       {{"content_length", false}},
       "launcher: self-update 1.3.3: signature: does not verify"},
      {"a package over the cap, announced", big, key_.sign(big, "quarvel-launcher 1.3.3"),
       json::object(),
       fmt::format("launcher: self-update 1.3.3: download {}: package exceeds the limit of 8192 "
                   "bytes",
                   url)},
      {"a length over the cap, refused before the body",
       package,
       good,
       {{"content_length", 8193}, {"close", true}},
       fmt::format("launcher: self-update 1.3.3: download {}: package exceeds the limit of 8192 "
                   "bytes",
                   url)},
      {"a package over the cap, not announced",
       big,
       key_.sign(big, "quarvel-launcher 1.3.3"),
       {{"content_length", false}},
       fmt::format("launcher: self-update 1.3.3: download {}: package exceeds the limit of 8192 "
                   "bytes",
                   url)},
      {"a package over the cap, sent in chunks",
       big,
       key_.sign(big, "quarvel-launcher 1.3.3"),
       {{"chunked", true}, {"piece_size", 1000}},
       fmt::format("launcher: self-update 1.3.3: download {}: package exceeds the limit of 8192 "
                   "bytes",
                   url)},
      {"a missing package",
       package,
       good,
       {{"status", 404}},
       fmt::format("launcher: self-update 1.3.3: HTTP status 404 Not Found for url ({})", url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and a new sink for each case, so that the single log line and the single event
    // can't come from the case before.
    LogCapture log;
    RecordingSink sink;
    auto e = env();
    // env() has set the fixture's sink, so the case's own goes in after it.
    e.sink = &sink;
    serve(c.served, c.signature, version, c.extra);
    self_update_task(e);
    EXPECT_EQ(sink.events(), updating_only());
    const auto lines = self_update_lines(log);
    ASSERT_EQ(lines.size(), 1u) << log.text();
    if (c.line.ends_with("...")) {
      // The three dots are a mark in the table, not part of the line, so they are cut off before
      // comparing.
      EXPECT_TRUE(lines[0].starts_with(c.line.substr(0, c.line.size() - 3))) << lines[0];
      // The expected text still counts its three dots here, so at least four more characters must
      // follow the fixed part.
      EXPECT_GT(lines[0].size(), c.line.size()) << "the transfer's own text follows";
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
    // All cases share one program file, which also means that each starts from the state the one
    // before had to keep.
    program_.expect_untouched();
  }
}

// No newer launcher: no event, no log line, no package request.
TEST_F(SelfUpdate, NoNewerLauncherIsSilent) {
  const std::string package = package_bytes();
  // The same version, an older one, a release candidate that ranks before its release, build data
  // that doesn't count in the ranking, and a lower major version. Each package is properly signed,
  // so only the version comparison can hold it back.
  for (const char* offered : {"1.3.2", "1.3.1", "1.3.2-rc.1", "1.3.2+build.9", "0.9.0"}) {
    SCOPED_TRACE(offered);
    serve(package, key_.sign(package, std::string("quarvel-launcher ") + offered), offered);
    const auto before = requests_for(service_, answer_path);
    self_update_task(env());
    // Proves that the check did take place; a run that never asked would be just as silent.
    EXPECT_EQ(requests_for(service_, answer_path), before + 1);
  }
  service_.set_script({{"routes", {{answer_path, {{"status", 204}}}}}});
  self_update_task(env());
  // Five offers and the 204 make six checks.
  EXPECT_EQ(requests_for(service_, answer_path), 6u);
  EXPECT_EQ(requests_for(service_, "/pkg"), 0u);
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(self_update_lines(log_), std::vector<std::string>{});
  program_.expect_untouched();
}

TEST_F(SelfUpdate, ThePrimaryDownTheMirrorAnswers) {
  const std::string package = package_bytes();
  serve(package, key_.sign(package, "quarvel-launcher 1.3.3"));
  // The template goes in as an argument because fmt would turn its double braces into single ones
  // if it stood in the format string.
  const std::string down =
      fmt::format("https://127.0.0.1:{}{}", testing::closed_port(), answer_template);
  self_update_task(env_for({down, service_.url(answer_template)}));
  // Two events, updating and updated: the address that failed first leaves no trace among them.
  EXPECT_EQ(sink_.size(), 2u);
  EXPECT_EQ(testing::read_text(program_.path()), package);
}

// The first usable answer wins (a 204 from the primary ends the check), and without one the
// last address's failure is the one logged.
TEST_F(SelfUpdate, TheFirstUsableAnswerWinsElseTheLastFailure) {
  // The answer at b is valid JSON without the fields an update needs, so it would be a logged
  // failure if it were asked.
  service_.set_script({{"routes",
                        {{"/a.json", {{"status", 204}}},
                         {"/b.json", answer_route("{}")},
                         {"/c.json", {{"status", 503}}}}}});
  self_update_task(env_for({service_.url("/a.json"), service_.url("/b.json")}));
  // Looked at before the second run, which does ask b.
  EXPECT_EQ(requests_for(service_, "/b.json"), 0u);
  EXPECT_EQ(self_update_lines(log_), std::vector<std::string>{});

  self_update_task(env_for({service_.url("/b.json"), service_.url("/c.json")}));
  // Both addresses failed in this run, yet there is one line, for c: the failure at b is dropped
  // once another address is tried.
  EXPECT_EQ(self_update_lines(log_),
            std::vector<std::string>{fmt::format(
                "launcher: self-update check: HTTP status 503 Service Unavailable for url ({})",
                service_.url("/c.json"))});
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(SelfUpdate, AnOversizedOrMalformedAnswerIsACheckFailure) {
  // 70 KiB is 71680 bytes, above the 65536 an answer may have. The other answer is small enough
  // but lacks its signature.
  service_.set_script({{"routes",
                        {{"/big.json", {{"body_size", 70 * 1024}}},
                         {"/bad.json", answer_route(R"({"version":"1.3.3","url":"x"})")}}}});
  // One address per run, so that each failure is the last one and gets its own log line.
  self_update_task(env_for({service_.url("/big.json")}));
  self_update_task(env_for({service_.url("/bad.json")}));
  const auto lines = self_update_lines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("launcher: self-update check: ask {}: response body exceeds "
                                  "limit (65536 bytes)",
                                  service_.url("/big.json")));
  // Only the start is compared; what the JSON reader adds after the field's name is left open.
  EXPECT_TRUE(lines[1].starts_with(fmt::format(
      "launcher: self-update check: ask {}: read update answer: missing field `signature`",
      service_.url("/bad.json"))))
      << lines[1];
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(SelfUpdate, NoSelfUpdateUnderAnyPrefixMakesNoRequest) {
  for (const char* name :
       {"QUARVEL_NO_SELF_UPDATE", "OSKIRA_NO_SELF_UPDATE", "PELLMARSH_NO_SELF_UPDATE"}) {
    // Being set is what counts, not the value: both an empty value and 0 turn the update off.
    for (const char* value : {"", "0"}) {
      SCOPED_TRACE(std::string(name) + "=" + value);
      // Lasts for one round, so only one of the three names is set at a time and each has to work
      // alone.
      ScopedEnv set(name, std::string(value));
      self_update_task(env());
    }
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(self_update_lines(log_), std::vector<std::string>{});
}

TEST_F(SelfUpdate, NoTlsSettingsOrNoUpdaterEndsSilently) {
  auto no_tls = env();
  // TLS settings made from an empty pin list. The rest of this environment is good, as in the two
  // below, so each run has just one reason to stop.
  no_tls.tls_config = [] { return net::build_tls_config(std::vector<net::Pin>{}); };
  self_update_task(no_tls);
  auto bad_key = env();
  bad_key.settings.pubkey = "not a key";
  self_update_task(bad_key);
  auto no_address = env();
  no_address.settings.endpoints.clear();
  self_update_task(no_address);
  // All three stop before the first connection and, unlike a check that fails, write nothing to
  // the log.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(self_update_lines(log_), std::vector<std::string>{});
}

// The package goes where $APPIMAGE points when it is set.
TEST_F(SelfUpdate, TheAppImageFileIsTheTarget) {
  // A folder apart from the fixture's, since each ProgramFile has to be alone in its own.
  TempFolder image_folder;
  ProgramFile image(image_folder.path());
  // The fixture has unset this name; here it is set again for the length of the test. env() still
  // names program_ as the program path, so the test shows that APPIMAGE goes first.
  ScopedEnv appimage("APPIMAGE", image.path().string());
  const std::string package = package_bytes();
  serve(package, key_.sign(package, "quarvel-launcher 1.3.3"));
  self_update_task(env());
  EXPECT_EQ(testing::read_text(image.path()), package);
  program_.expect_untouched();
}

// Stands outside the fixture because the service needs another certificate. The environment keeps
// its default TLS settings and their pins, which don't cover that certificate.
TEST(SelfUpdatePins, AServerOutsideThePinsIsACheckFailure) {
  CleanEnv clean;
  LogCapture log;
  TempFolder folder;
  ProgramFile program(folder.path());
  TestSigner key;
  TestService::Options options;
  options.cert = testing::net_fixture("unpinned.pem");
  options.key = testing::net_fixture("unpinned.key");
  TestService service(options);
  RecordingSink sink;
  SelfUpdateEnv env;
  env.sink = &sink;
  env.program_path = program.path();
  env.settings.endpoints = {service.url(answer_template)};
  env.settings.pubkey = key.pubkey_setting();
  self_update_task(env);
  const auto lines = self_update_lines(log);
  ASSERT_EQ(lines.size(), 1u) << log.text();
  // The log names the address with target and architecture filled in, not the template from the
  // settings.
  EXPECT_TRUE(lines[0].starts_with(
      fmt::format("launcher: self-update check: ask {}: ", service.url(answer_path))))
      << lines[0];
  EXPECT_NE(lines[0].find("certificate pin mismatch"), std::string::npos) << lines[0];
  EXPECT_TRUE(sink.events().empty());
  // The connection is given up during the TLS handshake, so no HTTP request reaches the service.
  EXPECT_TRUE(service.requests().empty());
  program.expect_untouched();
}

// A full disk while the package is written: a small file system of the test's own holds the
// program file. Needs the right to mount; skipped elsewhere.
TEST_F(SelfUpdate, AFullDiskLeavesTheProgramAsItWas) {
  TempFolder mount_point;
  // With 16 KiB in all, the small old program fits and the 60 KiB package can't.
  if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=16k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  {
    // Made after the mount, so the file lies on the small file system. The block ends its use
    // before the folder is unmounted.
    ProgramFile program(mount_point.path());
    const std::string package = package_bytes(60 * 1024);
    serve(package, key_.sign(package, "quarvel-launcher 1.3.3"));
    auto e = env();
    e.program_path = program.path();
    // 60 KiB is 61440 bytes, far above the fixture's 8192; without the higher cap the run would
    // end at the download and never reach the disk.
    e.limits.max_package_bytes = 1024 * 1024;
    self_update_task(e);
    EXPECT_EQ(sink_.events(), updating_only());
    const auto lines = self_update_lines(log_);
    ASSERT_EQ(lines.size(), 1u) << log_.text();
    // The temporary file lies beside the program and its name ends in a part that varies, so only
    // the start and the end of the line are compared.
    EXPECT_TRUE(lines[0].starts_with(
        fmt::format("launcher: self-update 1.3.3: write package file {}/.quarvel-launcher.update.",
                    mount_point.path().string())))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(": No space left on device")) << lines[0];
    // Covers the half-written temporary file too: it has to be removed after the failed write.
    program.expect_untouched();
  }
  ::umount2(mount_point.path().c_str(), MNT_DETACH);
}

// The start-up's block runs the task on the blocking pool and ends.
TEST_F(SelfUpdate, RunSelfUpdateRunsTheTaskOnThePool) {
  // A 204 is the shortest complete run: one request, no package, nothing replaced.
  service_.set_script({{"routes", {{answer_path, {{"status", 204}}}}}});
  auto runtime = async::Runtime::start({.pool_threads = 1});
  bool ended = false;
  // The coroutine reads its captures from the lambda object, a temporary that lives until this
  // statement ends. That is long enough because run_on() returns only after the coroutine has
  // finished.
  testing::run_on(*runtime, [&]() -> asio::awaitable<void> {
    co_await run_self_update(runtime->pool(), env());
    // Reached only when the awaited run has come back without throwing.
    ended = true;
  }());
  EXPECT_TRUE(ended);
  EXPECT_EQ(requests_for(service_, answer_path), 1u);
}

}  // namespace
}  // namespace quarvel::self_update
