// The game's command line: the engine part, the lone "--" and the game's own part, from the
// graphics choice, the relay host, the join code and GAME_ARGS; and the start line's list text.
#include "core/launch/game_args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarvel::launch {
namespace {

using Words = std::vector<std::string>;

// Checks the word list that game_launch_args puts together, its unchanged hand-over by
// to_command_args and its rendering by args_display. Engine words come first, then "--", then the
// quality, relay and join words, and last the user's own words. Without a game part there is no
// "--". A join code is trimmed and upper-cased, and an unfit one adds no word.
TEST(GameLaunchArgs, Table) {
  struct Case {
    const char* name;
    bool compat;
    std::optional<std::string> relay;
    std::optional<std::string> code;
    std::optional<std::string> game_args;
    Words expected;
  };
  // Splitting has to go by character, not by byte: C2 85 is the separator U+0085, while the 85 in
  // C3 85 belongs to a letter. Two separators in a row leave no empty word between them.
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::vector<Case> cases = {
      {"nothing", false, {}, {}, {}, {}},
      {"compat only",
       true,
       {},
       {},
       {},
       {"--rendering-method", "gl_compatibility", "--", "--auto-quality=low"}},
      {"compat, relay and code",
       true,
       "H",
       "ab12cd",
       {},
       {"--rendering-method", "gl_compatibility", "--", "--auto-quality=low", "--host-address=H",
        "--join-squad=AB12CD"}},
      {"++ separates and is dropped",
       false,
       {},
       {},
       "--verbose ++ --skip-intro",
       {"--verbose", "--", "--skip-intro"}},
      {"only the first -- separates", false, {}, {}, "-- a -- b", {"--", "a", "--", "b"}},
      {"engine words only: no --", false, {}, {}, "  --a\t--b\n", {"--a", "--b"}},
      {"U+3000 separates words",
       false,
       {},
       {},
       "--a" + ideographic + "--" + ideographic + ideographic + "--b",
       {"--a", "--", "--b"}},
      {"U+00A0 and U+0085 separate", false, {}, {}, "x\xC2\xA0y\xC2\x85z", {"x", "y", "z"}},
      {"a letter with byte 85 stays whole", false, {}, {}, "\xC3\x85 b", {"\xC3\x85", "b"}},
      {"quotes have no meaning", false, {}, {}, "\"a b\"", {"\"a", "b\""}},
      {"white space only", false, {}, {}, " \xE3\x80\x80 ", {}},
      {"5 characters: no code", false, {}, "abcde", {}, {}},
      {"17 characters: no code", false, {}, "abcdefghijklmnopq", {}, {}},
      {"hyphen: no code", false, {}, "abc-123", {}, {}},
      {"code before GAME_ARGS user words",
       false,
       "relay.example",
       " zzz999 ",
       "--e -- --u",
       {"--e", "--", "--host-address=relay.example", "--join-squad=ZZZ999", "--u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(game_launch_args(c.compat, c.relay, c.code, c.game_args), c.expected);
  }
}

TEST(GameLaunchArgs, CommandArgsAreTheWordsUnchanged) {
  // Blanks, quotes and even an empty word pass through as they are; quoting happens only in
  // args_display.
  const Words words = {"a b", "\"q\"", "", "\xC3\xA9"};
  EXPECT_EQ(to_command_args(words), words);
}

TEST(GameLaunchArgs, DisplayQuotesAndHidesTheJoinCode) {
  EXPECT_EQ(args_display({}), "[]");
  EXPECT_EQ(args_display({"--rendering-method", "gl_compatibility"}),
            R"(["--rendering-method", "gl_compatibility"])");
  // Only the value after --join-squad= turns into ***; the option's name stays readable, and the
  // inner quote gets a backslash.
  EXPECT_EQ(args_display({"a\"b", "--", "--join-squad=ABC123"}),
            R"(["a\"b", "--", "--join-squad=***"])");
}

}  // namespace
}  // namespace quarvel::launch
