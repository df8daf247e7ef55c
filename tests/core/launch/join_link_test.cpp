// Join codes from start-up arguments: the three forms, normalisation and the first-code rule.
#include "core/launch/join_link.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/base/constants.hpp"

namespace quarvel::launch {
namespace {

// Checks how parse_join_link turns one argument into an upper-case join code or nothing, and how
// find_join_code picks from a whole argument list. In a link the code ends at "/", "?" or "#";
// after --join-squad= the whole rest is the code, so "#x" spoils it. The scheme must be in lower
// case, and a code has 6 to 16 ASCII letters or digits.
TEST(ParseJoinLink, FormsAndRefusals) {
  // Built from the launcher's own application id, since a link with another id, such as discord-1,
  // is refused.
  const std::string discord = "discord-" + std::string(constants::discord_app_id) + "://join/";
  struct Case {
    std::string argument;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  --join-squad=abc123  ", "ABC123"},
      {"quarvel://join/Abc123?src=x", "ABC123"},
      {"quarvel://join/abc123/", "ABC123"},
      {"quarvel://join/abc123#frag", "ABC123"},
      {"QUARVEL://join/abc123", std::nullopt},
      {"--join-squad=abc123#x", std::nullopt},
      {"quarvel://join/", std::nullopt},
      {"--join-squad=", std::nullopt},
      {discord + "zzz999", "ZZZ999"},
      {discord + "zzz999?x=1", "ZZZ999"},
      {"discord-1://join/zzz999", std::nullopt},
      {"--join-squad=abcde", std::nullopt},              // 5 characters
      {"--join-squad=abcdefghijklmnopq", std::nullopt},  // 17 characters
      {"--join-squad=abcdefghijklmnop", "ABCDEFGHIJKLMNOP"},
      {"--join-squad=abc-123", std::nullopt},
      {"--join-squad= abc123 ", "ABC123"},  // the code is trimmed again
      {"--join-squad=\xC3\xA9"
       "bc123",
       std::nullopt},
      {"join", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(parse_join_link(c.argument), c.expected);
  }
}

TEST(FindJoinCode, FirstArgumentWithACodeAfterTheProgramPath) {
  // The first entry would give PROG01 but is skipped, --verbose gives nothing, and the link then
  // wins over the later AAA111.
  const std::vector<std::string> args = {"--join-squad=PROG01", "--verbose",
                                         "quarvel://join/zzz999", "--join-squad=AAA111"};
  EXPECT_EQ(find_join_code(args), "ZZZ999") << "the program's own path is never a link";
  const std::vector<std::string> only_program = {"--join-squad=PROG01"};
  EXPECT_EQ(find_join_code(only_program), std::nullopt);
}

}  // namespace
}  // namespace quarvel::launch
