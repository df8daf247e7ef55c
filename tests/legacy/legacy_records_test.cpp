// The earlier game's records: both readers' tables and the migration record's exact text.
#include "legacy/legacy_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quarvel::legacy {
namespace {

// A case passes when the text reads as `expected`, or fails with an error holding `error`.
template <typename T>
struct Case {
  const char* name;
  std::string text;
  // Without a value the row expects a refusal.
  std::optional<T> expected;
  // Left empty, it accepts whatever message comes, since an empty text is found in every string.
  std::string error = {};
};

// Runs one table against one parser. The parser's result must test as true on success, dereference
// to a T, and otherwise give an error with full_text().
template <typename T, typename Parse>
void run_cases(const std::vector<Case<T>>& cases, Parse parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    if (c.expected) {
      // A fatal check leaves run_cases at once, so the rows after a failing one are not run; the
      // trace names the row.
      ASSERT_TRUE(got) << got.error().full_text();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << "refused";
      EXPECT_NE(got.error().full_text().find(c.error), std::string::npos)
          << got.error().full_text();
      // Checked for every refused row, also those that name no message: the error must say where
      // in the text reading stopped.
      EXPECT_NE(got.error().full_text().find(" at line "), std::string::npos) << "place given";
    }
  }
}

TEST(LegacyManifest, ReaderTable) {
  using M = LegacyManifest;
  // The array form fills fields by position: ["g","x",[["p"]]] gives game "g", exe "x" and one
  // file "p" whose missing size reads as 0. Absent and null differ: exe and files may be left out
  // but not be null, while a null game counts as absent. A file must have its path. The array with
  // four elements is refused because the manifest has three fields.
  const std::vector<Case<M>> cases = {
      {"empty object", "{}", M{}},
      {"full", R"({"game":"pellmarsh","exe":"PELLMARSH.exe","files":[{"path":"a/b","size":7}]})",
       M{"pellmarsh", "PELLMARSH.exe", {{"a/b", 7}}}},
      {"null game is absent", R"({"game":null,"exe":"x"})", M{std::nullopt, "x", {}}},
      {"unknown keys skipped", R"({"version":{"deep":[1,2,{"x":null}]},"exe":"x"})",
       M{std::nullopt, "x", {}}},
      {"array form", R"(["g","x",[["p"]]])", M{"g", "x", {{"p", 0}}}},
      {"short array form", R"([null])", M{}},
      {"file without size", R"({"files":[{"path":"p"}]})", M{std::nullopt, "", {{"p", 0}}}},
      {"size at the top", R"({"files":[{"path":"p","size":18446744073709551615}]})",
       M{std::nullopt, "", {{"p", std::numeric_limits<std::uint64_t>::max()}}}},
      {"trailing white space", "{} \r\n\t", M{}},
      {"null exe", R"({"exe":null})", std::nullopt, "invalid type: null"},
      {"null files", R"({"files":null})", std::nullopt, "invalid type: null"},
      {"file without path", R"({"files":[{"size":1}]})", std::nullopt, "missing field `path`"},
      {"empty file array", R"({"files":[[]]})", std::nullopt,
       "invalid length 0, expected struct LegacyFile with 2 elements"},
      {"negative size", R"({"files":[{"path":"p","size":-1}]})", std::nullopt, "invalid value"},
      {"fractional size", R"({"files":[{"path":"p","size":1.0}]})", std::nullopt, "invalid type"},
      {"quoted size", R"({"files":[{"path":"p","size":"1"}]})", std::nullopt, "invalid type"},
      {"one bad file fails all", R"({"files":[{"path":"a"},{"path":5}]})", std::nullopt,
       "invalid type"},
      {"a string", R"("x")", std::nullopt, "expected struct LegacyManifest"},
      {"trailing text", "{} x", std::nullopt, "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, ""},
      {"too long array", R"(["g","x",[],1])", std::nullopt, ""},
  };
  run_cases(cases, parse_legacy_manifest_json);
}

TEST(MigrationStateRecord, ReaderTable) {
  using S = MigrationState;
  // The expected values start from the defaults and change only what the text sets, so each row
  // also checks that the other fields stay at their defaults.
  S one_key;
  one_key.freed_bytes = 5;
  S first_three;
  first_three.done = true;
  // One backslash in memory; the JSON text of the row writes it as two, which the reader must
  // undo.
  first_three.legacy_install_dir = "D:\\Old";
  S at_max;
  at_max.freed_bytes = std::numeric_limits<std::uint64_t>::max();
  // The record has eleven fields, so an array of twelve is one too long, while a shorter one
  // leaves the rest at their defaults. The largest counter is 18446744073709551615; one more must
  // be refused and not wrap round to 0. An unknown key is skipped whatever it holds, but a known
  // key given twice is an error even though each value is valid.
  const std::vector<Case<S>> cases = {
      {"empty object", "{}", S{}},
      {"one key", R"({"freedBytes":5})", one_key},
      {"later key ignored", R"({"freedBytes":5,"futureFlag":{"x":[true]}})", one_key},
      {"null install folder", R"({"legacyInstallDir":null})", S{}},
      {"array of the first three", R"([true,false,"D:\\Old"])", first_three},
      {"counter at the top", R"({"freedBytes":18446744073709551615})", at_max},
      {"done twice", R"({"done":true,"done":false})", std::nullopt, "duplicate field `done`"},
      {"null notice", R"({"noticePending":null})", std::nullopt, "invalid type: null"},
      {"flag as number", R"({"done":1})", std::nullopt, "invalid type"},
      {"counter past the top", R"({"freedBytes":18446744073709551616})", std::nullopt, ""},
      {"null root", R"({"completedRoots":["a",null]})", std::nullopt, "invalid type: null"},
      {"array of twelve", "[false,false,null,[],0,0,0,false,false,false,false,false]", std::nullopt,
       ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, ""},
      {"trailing text", "{}}", std::nullopt, "trailing characters"},
      {"a number", "0", std::nullopt, "expected struct MigrationState"},
  };
  run_cases(cases, parse_migration_state_json);
}

TEST(MigrationStateRecord, DefaultTextIsThirteenLines) {
  // Eleven fields and two braces make the thirteen lines, with no line break after the last brace.
  // An absent install folder is written as null and an empty list stays on its own key's line. Key
  // order is part of the expected text.
  EXPECT_EQ(migration_state_to_json(MigrationState{}), R"({
  "done": false,
  "configMigrated": false,
  "legacyInstallDir": null,
  "completedRoots": [],
  "removedRootsCount": 0,
  "freedBytes": 0,
  "preservedForeignFiles": 0,
  "noticePending": false,
  "userdataDone": false,
  "desktopDone": false,
  "legacyConfigRemoved": false
})");
}

TEST(MigrationStateRecord, FullTextIsExactAndReadsBack) {
  MigrationState s;
  s.done = true;
  s.config_migrated = true;
  // In memory this is C:\Games\PELLMARSH "old"; both the backslashes and the quotes need escaping
  // in the text.
  s.legacy_install_dir = "C:\\Games\\PELLMARSH \"old\"";
  s.completed_roots = {"/home/p/Games/PELLMARSH", "tab\there\x1f"};
  s.removed_roots_count = 2;
  // The top value also shows that the counter never passes through a double, which would round it
  // to 18446744073709551616. The three counters differ from one another, so two swapped fields
  // would show.
  s.freed_bytes = std::numeric_limits<std::uint64_t>::max();
  s.preserved_foreign_files = 3;
  s.notice_pending = true;
  s.userdata_done = true;
  s.desktop_done = false;
  s.legacy_config_removed = true;
  const std::string text = migration_state_to_json(s);
  EXPECT_EQ(text, R"({
  "done": true,
  "configMigrated": true,
  "legacyInstallDir": "C:\\Games\\PELLMARSH \"old\"",
  "completedRoots": [
    "/home/p/Games/PELLMARSH",
    "tab\there\u001f"
  ],
  "removedRootsCount": 2,
  "freedBytes": 18446744073709551615,
  "preservedForeignFiles": 3,
  "noticePending": true,
  "userdataDone": true,
  "desktopDone": false,
  "legacyConfigRemoved": true
})");
  // Holds only if the text parses and every field compares equal; a parse error fails the check
  // too.
  EXPECT_EQ(parse_migration_state_json(text), s) << "round trip";
}

}  // namespace
}  // namespace quarvel::legacy
