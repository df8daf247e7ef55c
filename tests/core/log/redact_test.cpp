// Redaction: the built-in address labels, the dotted-address rule, LOG_URLS and the profile folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/constants.hpp"
#include "core/log/log.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::log {
namespace {

using testing::ScopedEnv;

// Clears the three LOG_URLS variables for a scope, so that the line tests see redaction switched
// on whatever the environment holds. The tests then pass plain strings to redact_log_line and
// redact_profile_path and compare the results; no log file is opened. A test that needs a switch
// set creates its ScopedEnv after the NoLogUrls, or the clearing would undo it.
struct NoLogUrls {
  ScopedEnv a{"QUARVEL_LOG_URLS", std::nullopt};
  ScopedEnv b{"OSKIRA_LOG_URLS", std::nullopt};
  ScopedEnv c{"PELLMARSH_LOG_URLS", std::nullopt};
};

TEST(RedactLogLine, DottedAddressRule) {
  NoLogUrls clean;
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"connect 10.0.0.7:8092 failed", "connect <ip>:8092 failed"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"1.2.3.4567", "1.2.3.4567"},
      {"1.2.3.4.x", "<ip>.x"},
      {"x1.2.3.4", "x<ip>"},
      {"a.1.2.3.4", "a.1.2.3.4"},
      {"1.2.3.4 5.6.7.8", "<ip> <ip>"},
      {"999.999.999.999", "<ip>"},
      {"version 1.3.2", "version 1.3.2"},
      {"1.2.3.4.", "<ip>."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_log_line(c.text), c.expected);
  }
}

TEST(RedactLogLine, BuiltInAddressesBecomeLabels) {
  NoLogUrls clean;
  const auto mirror = constants::mirror_host;
  const auto origin = constants::origin_host;
  struct Case {
    std::string text;
    std::string expected;
  };
  // The label depends on host and port together: the origin host is "api" on 8092 and "origin" on
  // 8093, the mirror host "relay-api" and "mirror". The scheme disappears with them, so the full
  // form has to match before the bare host does. Other hosts keep scheme and port, and only a
  // dotted address in them is hidden.
  const Case cases[] = {
      {fmt::format("post https://{}:8092/auth/login", origin), "post api/auth/login"},
      {fmt::format("get https://{}:8093/quarvel/channels.json", mirror),
       "get mirror/quarvel/channels.json"},
      {fmt::format("get https://{}:8093/quarvel/x", origin), "get origin/quarvel/x"},
      {fmt::format("https://{}:8093/other", mirror), "mirror/other"},
      {fmt::format("https://{}:8093/other", origin), "origin/other"},
      {fmt::format("relay https://{}:8092", mirror), "relay relay-api"},
      {fmt::format("host {}", origin), "host origin"},
      {fmt::format("relay host {}", mirror), "relay host relay"},
      {"override https://10.1.2.3:9443/cdn/x", "override https://<ip>:9443/cdn/x"},
      {"override https://cdn.example.test:9443/x", "override https://cdn.example.test:9443/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_log_line(c.text), c.expected);
  }
}

TEST(RedactLogLine, OnlyExactlyOneSwitchesRedactionOff) {
  const std::string text = "connect 10.0.0.7:8092";
  // Near misses of "1": another word, a leading zero, a trailing blank and an empty value all
  // leave redaction on.
  for (const char* value : {"true", "01", "1 ", ""}) {
    SCOPED_TRACE(std::string("LOG_URLS=") + value);
    NoLogUrls clean;
    ScopedEnv on("QUARVEL_LOG_URLS", value);
    EXPECT_EQ(redact_log_line(text), "connect <ip>:8092");
  }
  NoLogUrls clean;
  // One of the variables is enough: QUARVEL_LOG_URLS is unset here and the address still stays.
  ScopedEnv on("OSKIRA_LOG_URLS", "1");
  EXPECT_EQ(redact_log_line(text), text);
}

TEST(RedactProfilePath, ProfileFolderShownAsTilde) {
  testing::TempFolder folder;
  const std::string home = (folder.path() / "player").string();
  ScopedEnv h("HOME", home);
  // The folder is replaced wherever it occurs in the text, also at the very end with no separator
  // after it. It is only compared as text and is never created.
  EXPECT_EQ(redact_profile_path(home + "/.config/x and " + home), "~/.config/x and ~");
  EXPECT_EQ(redact_profile_path("/elsewhere"), "/elsewhere");
  {
    ScopedEnv shorter("HOME", "/ab");  // 3 bytes: too short to replace
    EXPECT_EQ(redact_profile_path("/ab/x"), "/ab/x");
  }
  {
    ScopedEnv four("HOME", "/abc");  // 4 bytes: long enough
    EXPECT_EQ(redact_profile_path("/abc/x"), "~/x");
  }
  {
    // A folder text holding '\' is also hidden in its '/' form, whichever separator a path uses.
    const std::string backslashed = (folder.path() / "pl\\ayer").string();
    const std::string slashed = (folder.path() / "pl/ayer").string();
    ScopedEnv b("HOME", backslashed);
    EXPECT_EQ(redact_profile_path(backslashed + "/a and " + slashed + "/b"), "~/a and ~/b");
  }
  {
    // Without HOME there is no folder to look for, so the text comes back unchanged.
    ScopedEnv none("HOME", std::nullopt);
    EXPECT_EQ(redact_profile_path(home), home);
  }
}

}  // namespace
}  // namespace quarvel::log
