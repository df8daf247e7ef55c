// The manifest reader's record rules, the installed.json text, and the manifest file functions.
#include "core/records/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/base/constants.hpp"
#include "core/records/manifest_check.hpp"
#include "tests/core/records/records_test_support.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::records {
namespace {

using test::brief;
using test::digest;
using test::outcome;

// The texts H1 and H2 are spliced into JSON by hand, while D1 and D2 are the same digests for use
// in records.
const std::string H1 = digest('1');
const std::string H2 = digest('2');
const HexDigest D1 = test::hash_of('1');
const HexDigest D2 = test::hash_of('2');

// A manifest text with one file; `notes`, `file_extra` and `top_extra` splice in variations.
std::string manifest_text(std::string_view notes = R"("notes":{"version":"1.0","items":["a"]},)",
                          std::string_view file_extra = "", std::string_view top_extra = "",
                          std::string_view schema = "1") {
  // Each spliced part brings its own trailing comma, so an empty part leaves its key out
  // altogether. The schema is passed as text, which lets a case write a value that no integer
  // field could hold, such as 1.5 or a quoted number.
  return std::string(R"({"schema":)") + std::string(schema) + "," + std::string(top_extra) +
         R"("game":"quarvel","channel":"stable","platform":"linux-x86_64","version":"1.0",)" +
         R"("created":"2024-05-01T10:00:00Z","exe":"bin/game",)" + std::string(notes) +
         R"("files":[{"path":"bin/game","size":5,"sha256":")" + H1 + R"(",)" +
         std::string(file_extra) + R"("chunks":[{"h":")" + H2 + R"(","s":5,"z":3}]}]})";
}

// The record that manifest_text() with its default arguments stands for. Its one chunk covers the
// whole file, 5 of 5 bytes, so it also passes validate_manifest, which the tests that write and
// load it need.
Manifest sample_manifest() {
  Manifest m;
  m.schema = 1;
  m.game = "quarvel";
  m.channel = "stable";
  m.platform = "linux-x86_64";
  m.version = "1.0";
  m.created = "2024-05-01T10:00:00Z";
  m.exe = "bin/game";
  m.notes = Notes{.version = "1.0", .items = {"a"}, .url = ""};
  m.files = {FileEntry{.path = "bin/game",
                       .size = 5,
                       .sha256 = D1,
                       .exec = false,
                       .chunks = {Chunk{.h = D2, .s = 5, .z = 3}}}};
  return m;
}

// The reader checks shape and types only. Schema 2 reads here and is refused later by
// validate_manifest.
TEST(ParseManifestJson, RecordRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: reads
  };
  // A size of 5 with no chunks breaks a manifest rule, not a record rule, so the reader takes it.
  const std::string files_array =
      R"([{"path":"bin/game","size":5,"sha256":")" + H1 + R"(","chunks":[]}])";
  // Left open after the seventh value, exe, so that a case can go on with notes and files or close
  // the array too early.
  const std::string head =
      R"([1,"quarvel","stable","linux-x86_64","1.0","2024-05-01T10:00:00Z","bin/game")";
  // Absent and null are different things: notes and exec may be left out but not be null, while
  // the fields inside notes may be null. A repeated key is refused even with equal values, and of
  // several missing fields the first in declared order is named. In the array form notes may be
  // left out and still counts, so seven values report length 8: files is what is missing. A file
  // array of three reports 4 in the same way, because exec has a default.
  const std::vector<Case> cases = {
      {"object form", manifest_text(), ""},
      {"notes left out", manifest_text(""), ""},
      {"notes null", manifest_text(R"("notes":null,)"),
       "invalid type: null, expected struct Notes"},
      {"notes fields all null",
       manifest_text(R"("notes":{"version":null,"items":null,"url":null},)"), ""},
      {"notes empty array", manifest_text(R"("notes":[],)"), ""},
      {"notes array of four", manifest_text(R"("notes":["1",[],"u","extra"],)"),
       "trailing characters"},
      {"items with a null element", manifest_text(R"("notes":{"items":["a",null]},)"),
       "invalid type: null, expected a string"},
      {"exec null", manifest_text(R"("notes":{},)", R"("exec":null,)"),
       "invalid type: null, expected a boolean"},
      {"unknown keys at every level",
       manifest_text(R"("notes":{"x":{"y":[1,2]}},)", R"("mode":"0755",)", R"("comment":[{}],)"),
       ""},
      {"unknown key holding a value 200 levels deep",
       manifest_text(R"("notes":{},)", "",
                     R"("comment":)" + std::string(200, '[') + std::string(200, ']') + ","),
       ""},
      {"files twice with equal lists",
       R"({"schema":1,"game":"quarvel","channel":"s","platform":"p","version":"1","created":"c",)"
       R"("exe":"e","files":[],"files":[]})",
       "duplicate field `files`"},
      {"created missing",
       R"({"schema":1,"game":"quarvel","channel":"s","platform":"p","version":"1","exe":"e",)"
       R"("files":[]})",
       "missing field `created`"},
      {"schema and game missing",
       R"({"channel":"s","platform":"p","version":"1","created":"c","exe":"e","files":[]})",
       "missing field `schema`"},
      {"schema above u32", manifest_text(R"("notes":{},)", "", "", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"schema negative", manifest_text(R"("notes":{},)", "", "", "-1"),
       "invalid value: integer `-1`, expected u32"},
      {"schema with a fraction", manifest_text(R"("notes":{},)", "", "", "1.5"),
       "invalid type: floating point `1.5`, expected u32"},
      {"schema as text", manifest_text(R"("notes":{},)", "", "", R"("1")"),
       R"(invalid type: string "1", expected u32)"},
      {"schema 2 reads", manifest_text(R"("notes":{},)", "", "", "2"), ""},
      {"second document after it", manifest_text() + " {}", "trailing characters"},
      {"a letter after it", manifest_text() + "x", "trailing characters"},
      {"white space after it", manifest_text() + " \r\n\t", ""},
      {"array of nine", head + R"(,{},)" + files_array + "]", ""},
      {"array of seven", head + "]", "invalid length 8, expected struct Manifest with 9 elements"},
      {"array of ten", head + R"(,{},)" + files_array + ",1]", "trailing characters"},
      {"chunk array of two",
       head + R"(,{},[{"path":"bin/game","size":5,"sha256":")" + H1 + R"(","chunks":[["x",1]]}]])",
       "invalid length 2, expected struct Chunk with 3 elements"},
      {"file array of three", head + R"(,{},[["bin/game",0,")" + H1 + R"("]]])",
       "invalid length 4, expected struct FileEntry with 5 elements"},
      {"top value null", "null", "invalid type: null, expected struct Manifest"},
      {"empty input", "", "EOF while parsing a value"},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest_text(), "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_manifest_json(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << "read: " << outcome(result);
    } else {
      ASSERT_FALSE(result.has_value()) << "refused";
      EXPECT_EQ(brief(result.error()), c.error) << "error text";
      EXPECT_EQ(result.error().kind(), ErrorKind::parse) << "error kind";
    }
  }
}

// The table above only shows that these texts read; here the resulting values are checked.
TEST(ParseManifestJson, ValuesOfOptionalFieldsAndLargeSizes) {
  auto no_notes = parse_manifest_json(manifest_text(""));
  ASSERT_TRUE(no_notes.has_value()) << outcome(no_notes);
  EXPECT_EQ(no_notes->notes, Notes{}) << "absent notes are empty";
  EXPECT_FALSE(no_notes->files.at(0).exec) << "absent exec is false";

  auto null_notes =
      parse_manifest_json(manifest_text(R"("notes":{"version":null,"items":null,"url":null},)"));
  ASSERT_TRUE(null_notes.has_value()) << outcome(null_notes);
  EXPECT_EQ(null_notes->notes, Notes{}) << "null note fields are empty";

  // 18446744073709551615 is 2^64 - 1, the largest value the fields can hold. A reader going
  // through a signed or floating type would change or refuse it. The hashes `x` and `y` are no
  // digests, yet they do not stop the reader.
  auto big = parse_manifest_json(
      R"({"schema":1,"game":"g","channel":"c","platform":"p","version":"v","created":"t",)"
      R"("exe":"e","files":[{"path":"p","size":18446744073709551615,"sha256":"x",)"
      R"("chunks":[{"h":"y","s":18446744073709551615,"z":18446744073709551615}]}]})");
  ASSERT_TRUE(big.has_value()) << outcome(big);
  EXPECT_EQ(big->files.at(0).size, 18446744073709551615ull) << "size up to u64 max";
  EXPECT_EQ(big->files.at(0).chunks.at(0).s, 18446744073709551615ull) << "s up to u64 max";
}

TEST(ParseManifestJson, ArrayFormReadsAsTheObjectForm) {
  // Values stand in declared order. Notes may stop after items, which leaves the url empty, but
  // exec has to be written here because chunks follow it.
  const std::string array_form =
      R"([1,"quarvel","stable","linux-x86_64","1.0","2024-05-01T10:00:00Z","bin/game",)"
      R"(["1.0",["a"]],[["bin/game",5,")" +
      H1 + R"(",false,[[")" + H2 + R"(",5,3]]]]])";
  auto from_array = parse_manifest_json(array_form);
  ASSERT_TRUE(from_array.has_value()) << outcome(from_array);
  EXPECT_EQ(*from_array, sample_manifest()) << "same record as the object form";
  // The record does not remember the form it was read from; the writer picks the form by itself.
  EXPECT_EQ(write_manifest_text(*from_array), write_manifest_text(sample_manifest()))
      << "written back as an object";
}

TEST(WriteManifestText, CompactInDeclaredOrder) {
  Manifest m = sample_manifest();
  // The quotes in the url must come out escaped. A url that is set and an exec that is true are
  // both written, unlike in the bare record below.
  m.notes.url = "https://site/notes?a=\"b\"";
  m.files.at(0).exec = true;
  // This file keeps exec at its default, so the expected text has the key for the first file and
  // not for the second.
  m.files.push_back(FileEntry{.path = "data/empty.pak", .size = 0, .sha256 = D2});
  EXPECT_EQ(write_manifest_text(m),
            R"({"schema":1,"game":"quarvel","channel":"stable","platform":"linux-x86_64",)"
            R"("version":"1.0","created":"2024-05-01T10:00:00Z","exe":"bin/game",)"
            R"("notes":{"version":"1.0","items":["a"],"url":"https://site/notes?a=\"b\""},)"
            R"("files":[{"path":"bin/game","size":5,"sha256":")" +
                H1 + R"(","exec":true,"chunks":[{"h":")" + H2 +
                R"(","s":5,"z":3}]},{"path":"data/empty.pak","size":0,"sha256":")" + H2 +
                R"(","chunks":[]}]})");

  Manifest bare = sample_manifest();
  // Version and items are written even when empty; url and exec appear only with a value. Changing
  // this changes the bytes of each installed.json and with them what holds_manifest_text accepts.
  bare.notes = Notes{};
  const std::string text = write_manifest_text(bare);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("notes":{"version":"","items":[]},)"))
      << "empty notes: version and items, no url";
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("exec"))) << "exec false left out";
}

TEST(WriteManifestText, UnknownKeysAreNotWrittenBack) {
  // One unknown key at each of three levels: in notes, in the file and at the top.
  auto read = parse_manifest_json(
      manifest_text(R"("notes":{"x":1},)", R"("mode":"0755",)", R"("comment":"hi",)"));
  ASSERT_TRUE(read.has_value()) << outcome(read);
  const std::string text = write_manifest_text(*read);
  // The x is searched with its quotes, since the bare letter also occurs in `exe` and
  // `linux-x86_64`.
  for (const char* key : {"comment", "mode", "\"x\""}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(key))) << key;
  }
}

TEST(WriteManifestText, RoundTrips) {
  Manifest m = sample_manifest();
  m.notes.url = "https://x";
  // Texts that need an escape, texts of several bytes per character and an empty text, which must
  // stay an element of its own.
  m.notes.items = {"line \"one\"", "tab\there", "ünïcode ✓", ""};
  m.files.at(0).exec = true;
  // The chunks repeat one hash and add up to 3 + 4 = 7, the size of the file, so validate_manifest
  // below has no reason to refuse the record.
  m.files.push_back(
      FileEntry{.path = "a b/ä.txt",
                .size = 7,
                .sha256 = D2,
                .chunks = {Chunk{.h = D1, .s = 3, .z = 0}, Chunk{.h = D1, .s = 4, .z = 9}}});
  // Reading back goes through the full rules and not just the reader, so the text is one the
  // launcher would accept again.
  auto back = validate_manifest(write_manifest_text(m));
  ASSERT_TRUE(back.has_value()) << outcome(back);
  EXPECT_EQ(*back, m) << "written then read gives the same record";
  EXPECT_EQ(clone_manifest(m), m) << "clone";
  EXPECT_EQ(write_manifest_text(m), json::write_compact(manifest_to_json(m)))
      << "the direct text is the record's generic form";
}

TEST(WriteManifest, CreatesTheFolderAndLoadsBack) {
  testing::TempFolder folder;
  // Neither `stable` nor `.pmh` exists in the new folder, so write_manifest has to make two
  // levels.
  const auto target = folder / "stable" / ".pmh" / "installed.json";
  ASSERT_TRUE(write_manifest(sample_manifest(), target).has_value()) << "first write";
  EXPECT_EQ(testing::read_text(target), write_manifest_text(sample_manifest())) << "file text";

  // The second write meets an existing file and must replace it as a whole.
  Manifest next = sample_manifest();
  next.version = "1.1";
  ASSERT_TRUE(write_manifest(next, target).has_value()) << "write over it";
  auto loaded = load_manifest_file(target);
  ASSERT_TRUE(loaded.has_value()) << outcome(loaded);
  EXPECT_EQ(*loaded, next) << "the later manifest";
  // The file's folder is listed, so any other name the write leaves beside it fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "installed.json") << "no temporary file left";
  }
}

TEST(WriteManifest, FailureLeavesThePreviousFile) {
  testing::TempFolder folder;
  // The metadata folder's name is taken by a file: the folder cannot be made.
  testing::write_text(folder / ".pmh", "not a folder");
  // The parent path is a regular file, so the failure comes before there is any place to write to.
  auto blocked = write_manifest(sample_manifest(), folder / ".pmh" / "installed.json");
  ASSERT_FALSE(blocked.has_value()) << "refused";
  EXPECT_EQ(blocked.error().kind(), ErrorKind::io) << "io error";
  EXPECT_EQ(testing::read_text(folder / ".pmh"), "not a folder") << "file untouched";

  // The target is a folder: the rename over it fails and the folder stays.
  std::filesystem::create_directories(folder / "x" / "installed.json" / "inner");
  // The target holds a folder of its own, so it could not be replaced without losing content.
  EXPECT_FALSE(write_manifest(sample_manifest(), folder / "x" / "installed.json").has_value())
      << "rename over a folder fails";
  EXPECT_TRUE(std::filesystem::is_directory(folder / "x" / "installed.json" / "inner"))
      << "folder kept";
}

// Failures come from three layers, and each must keep its own top message: reading the file, the
// manifest rules and the parser.
TEST(LoadManifestFile, ReadFailuresAndRefusals) {
  testing::TempFolder folder;
  const auto missing = folder / "installed.json";
  auto none = load_manifest_file(missing);
  ASSERT_FALSE(none.has_value()) << "missing file";
  EXPECT_EQ(none.error().message(), "read " + missing.string()) << "read context";
  // One cause means the path context was added once; wrapping the error at two levels would give
  // more.
  ASSERT_EQ(none.error().causes().size(), 1u) << "the system's error below it, once";
  EXPECT_EQ(none.error().full_text(), "read " + missing.string() + ": No such file or directory")
      << "one context";

  // On Linux a folder can be opened for reading and fails only at the first read, so checking the
  // open alone would not be enough.
  auto folder_read = load_manifest_file(folder.path());
  EXPECT_FALSE(folder_read.has_value()) << "a folder does not read";

  // The reader takes schema 2, so this refusal proves that loading also applies the rules. Their
  // error comes through without a read or parse context around it.
  testing::write_text(missing, manifest_text(R"("notes":{},)", "", "", "2"));
  auto refused = load_manifest_file(missing);
  ASSERT_FALSE(refused.has_value()) << "refused by the rules";
  EXPECT_EQ(refused.error().full_text(), "manifest schema 2 is not 1") << "rule error unchanged";

  // A file that was cut off, the least that can be left of an object.
  testing::write_text(missing, "{");
  auto unparsed = load_manifest_file(missing);
  ASSERT_FALSE(unparsed.has_value()) << "does not parse";
  EXPECT_EQ(unparsed.error().message(), "parse manifest") << "parse context";
}

// Buffers of the reader's bound come from the heap and stay there between the steps: where every
// fresh page costs a fault (virtual machines), mapping and unmapping 64 MiB at each step would be
// most of these tests' time.
void keep_large_buffers() {
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// installed.json is known to hold a record exactly when its bytes are that record's own text:
// compared a piece at a time, over several pieces for a large release. The first look compares
// the first piece only: a file that differs there cannot hold the text.
TEST(HoldsManifestText, ExactlyTheWrittenText) {
  // Each file adds about 200 bytes, so 20000 of them make about 4 MB of text.
  Manifest large = sample_manifest();
  for (int i = 0; i < 20000; ++i) {
    large.files.push_back(FileEntry{.path = "data/f" + std::to_string(i),
                                    .size = 5,
                                    .sha256 = D1,
                                    .chunks = {Chunk{.h = D2, .s = 5, .z = 3}}});
  }
  const std::string text = write_manifest_text(large);
  // The cases below need this: with a text of one piece, the change near its end would fall into
  // the first piece and both looks would see it.
  ASSERT_GT(text.size(), 2u << 20) << "more than one piece";
  {
    testing::TempFolder folder;
    const auto file = folder / "installed.json";
    ASSERT_TRUE(write_manifest(large, file).has_value());
    EXPECT_EQ(testing::read_text(file), text) << "written a piece at a time, the same text";
  }
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool holds;
    bool begins;  // its first piece is the text's (the cheap first look)
  };
  // Changes one byte and keeps the length, so only comparing content can find it. The choice
  // between f and g makes sure that the byte really differs. The result need not be valid JSON,
  // since the comparison is by bytes.
  const auto changed_at = [&](std::size_t at) {
    std::string bytes = text;
    bytes[at] = bytes[at] == 'f' ? 'g' : 'f';
    return bytes;
  };
  // The full look needs equal bytes and an equal end: one byte more or less fails it. The first
  // look stops after one piece, so it still says yes to a change near the end, a line feed or a
  // cut. A yes from it is therefore only a hint, while a no is final. Links are followed, and a
  // folder or a missing file gives a plain no.
  const std::vector<Case> cases = {
      {"the written text", [&](const auto& f) { testing::write_text(f, text); }, true, true},
      {"one byte changed in a later piece",
       [&](const auto& f) { testing::write_text(f, changed_at(text.size() - 100)); }, false, true},
      {"one byte changed in the first piece",
       [&](const auto& f) { testing::write_text(f, changed_at(200)); }, false, false},
      {"a line feed after it", [&](const auto& f) { testing::write_text(f, text + "\n"); }, false,
       true},
      {"cut short by one byte",
       [&](const auto& f) { testing::write_text(f, text.substr(0, text.size() - 1)); }, false,
       true},
      {"another record's text",
       [&](const auto& f) { testing::write_text(f, write_manifest_text(sample_manifest())); },
       false, false},
      {"a link to the written text",
       [&](const auto& f) {
         // The link's target is relative and is resolved from the link's own folder, so the real
         // file is put beside it.
         testing::write_text(f.parent_path() / "real.json", text);
         std::filesystem::create_symlink("real.json", f);
       },
       true, true},
      {"a folder", [](const auto& f) { std::filesystem::create_directories(f); }, false, false},
      {"missing", [](const auto&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, since the cases make a file, a link, a folder or nothing under
    // the same name.
    testing::TempFolder folder;
    const auto file = folder / "installed.json";
    c.make(file);
    EXPECT_EQ(holds_manifest_text(file, large), c.holds);
    EXPECT_EQ(begins_with_manifest_text(file, large), c.begins);
  }
}

// A manifest whose text the reader only just accepts, padded by its created text, in the array
// form or in the compact object form without notes: the launcher's own installed.json of it must
// read back, although writing the object form with its keys (and notes) would pass the bound.
TEST(WriteManifest, AcceptedNearTheBoundReadsBack) {
  keep_large_buffers();
  constexpr std::size_t limit = constants::max_outside_bytes;
  // The head ends just after the opening quote of created and the tail begins with its closing
  // quote, so the padding becomes that value and nothing else.
  const std::string array_head = R"([1,"quarvel","stable","linux-x86_64","1.0",")";
  const std::string array_tail = R"(","bin/game",[],[["bin/game",5,")" + H1 + R"(",true,[[")" + H2 +
                                 R"(",5,3]]],["data/x",0,")" + H2 + R"(",false,[]]]])";
  const std::string object_head =
      R"({"schema":1,"game":"quarvel","channel":"stable","platform":"linux-x86_64",)"
      R"("version":"1.0","created":")";
  // There is no notes key here. Written as an object, the record gains
  // `"notes":{"version":"","items":[]},`, which is 34 bytes: 5 bytes under the bound would become
  // 29 above it.
  const std::string object_tail = R"(","exe":"bin/game","files":[{"path":"bin/game","size":5,)"
                                  R"("sha256":")" +
                                  H1 + R"(","chunks":[{"h":")" + H2 + R"(","s":5,"z":3}]}]})";
  struct Case {
    const char* name;
    std::string head;
    std::string tail;
    std::size_t under;  // bytes below the bound
  };
  const Case cases[] = {
      {"array form at the bound", array_head, array_tail, 0},
      {"object form without notes, a few bytes under", object_head, object_tail, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.head;
    // The letter c needs no escape, so each one adds exactly one byte and the text reaches the
    // wanted size.
    text.append(limit - c.under - c.head.size() - c.tail.size(), 'c');
    text += c.tail;
    ASSERT_EQ(text.size(), limit - c.under);
    auto accepted = validate_manifest(text);
    // Assigning a new string gives the large buffer up before the next one is needed; clear()
    // would keep it.
    text = std::string();
    ASSERT_TRUE(accepted.has_value()) << outcome(accepted);

    testing::TempFolder folder;
    const auto target = folder / ".pmh" / "installed.json";
    // The writer must notice that the object form is too long and fall back to the array form, or
    // the next load would refuse the launcher's own file.
    ASSERT_TRUE(write_manifest(*accepted, target).has_value()) << "written";
    EXPECT_LE(std::filesystem::file_size(target), limit) << "within the reader's bound";
    {
      // The first byte tells the forms apart. The inner scope closes the stream before the file is
      // loaded.
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(in.get(), '[') << "the array form: the object form with its keys is too long";
    }
    auto loaded = load_manifest_file(target);
    ASSERT_TRUE(loaded.has_value()) << outcome(loaded);
    EXPECT_EQ(*loaded, *accepted) << "the same record";
    // holds_manifest_text has to choose the form by the same rule as the writer; comparing with
    // the object form would call this file foreign.
    EXPECT_TRUE(holds_manifest_text(target, *accepted)) << "known as its own text";
  }

  // A record no reader would have accepted, too long in either form, is never written.
  testing::TempFolder folder;
  // A good file is put in place first, so that the refused write has something to spare.
  const auto target = folder / "installed.json";
  ASSERT_TRUE(write_manifest(sample_manifest(), target).has_value());
  Manifest huge = sample_manifest();
  // Created alone is as long as the bound, so any character around it makes both forms too long.
  huge.created.assign(limit, 'c');
  auto refused = write_manifest(huge, target);
  ASSERT_FALSE(refused.has_value()) << "refused";
  EXPECT_EQ(refused.error().kind(), ErrorKind::too_large) << refused.error().full_text();
  // The size has to be known before the old file is replaced, because this text must still be the
  // small record's.
  EXPECT_EQ(testing::read_text(target), write_manifest_text(sample_manifest())) << "file kept";
}

// The array form keeps every value, notes with only some of theirs included.
TEST(WriteManifestText, ArrayFormAboveTheBoundKeepsEveryValue) {
  keep_large_buffers();
  // Empty notes (every value left out) are the near-bound array case above; here all three.
  const Notes notes_cases[] = {
      {.version = "2.0", .items = {"a", ""}, .url = "https://x/\"notes\""},
  };
  Manifest m = sample_manifest();
  m.files.at(0).exec = true;
  // The chunks add up to 3 + 4 = 7, so the record passes validate_manifest when it is read back.
  m.files.push_back(FileEntry{.path = "a b/ä.txt",
                              .size = 7,
                              .sha256 = D2,
                              .chunks = {Chunk{.h = D1, .s = 3, .z = 0}, Chunk{.h = D1, .s = 4}}});
  for (const Notes& notes : notes_cases) {
    SCOPED_TRACE(notes.version + "|" + notes.url);
    m.notes = notes;
    // Created long enough that the object form is one byte above the bound.
    m.created.clear();
    // Measured while created is empty, so the rest of the object text is counted exactly. If that
    // were 600 bytes, created would get the bound minus 599 letters, and the object form would be
    // the bound plus 1. That is the smallest excess that makes the writer change its form.
    m.created.assign(constants::max_outside_bytes + 1 - write_manifest_text(m).size(), 'c');
    const std::string text = write_manifest_text(m);
    // The array form drops the key names, which saves more than the one byte of excess.
    ASSERT_LE(text.size(), constants::max_outside_bytes);
    ASSERT_EQ(text.front(), '[') << "the array form";
    // Values in the array form are told apart by position alone, so a value left out or swapped
    // would show in the comparison with the record.
    auto back = validate_manifest(text);
    ASSERT_TRUE(back.has_value()) << outcome(back);
    EXPECT_EQ(*back, m);
  }
}

// The array form as the generic writer puts it: every value in declared order, exec always there.
// Notes with all three values, so none is left out.
json::Ordered array_form_value(const Manifest& m) {
  // Builds the expected array by hand and apart from the writer's own code, so an error there is
  // not repeated here. Its order has to follow the declared order of the record.
  json::Ordered files = json::Ordered::array();
  for (const FileEntry& f : m.files) {
    json::Ordered chunks = json::Ordered::array();
    for (const Chunk& c : f.chunks)
      chunks.push_back(json::Ordered::array({c.h.hex(), c.s, c.z}));
    // Exec is written even when false: chunks come after it, and without it they would move into
    // its position.
    files.push_back(json::Ordered::array({f.path, f.size, f.sha256.hex(), f.exec, chunks}));
  }
  const json::Ordered notes = json::Ordered::array({m.notes.version, m.notes.items, m.notes.url});
  return json::Ordered::array(
      {m.schema, m.game, m.channel, m.platform, m.version, m.created, m.exe, notes, files});
}

// Both direct texts are byte for byte what the generic writer makes of the same record, with texts
// that need escapes in every place a file has one (hashes never need one; a hash that names none
// is the empty text).
TEST(WriteManifestText, BothFormsAreTheGenericWritersText) {
  keep_large_buffers();
  // JSON requires escapes for the quote, the backslash and characters below 0x20, here 0x01, 0x1f
  // and the line feed. 0x7f, the slash and the letters outside ASCII need none, so a writer that
  // escapes too much differs as well.
  const std::string odd = "q\"uote\\back\x01\x1f\x7f ä✓/\n";
  Manifest m = sample_manifest();
  m.exe = odd;
  m.notes = Notes{.version = "2.0", .items = {odd, ""}, .url = "https://x/\"notes\""};
  m.files.at(0).exec = true;
  // Writing applies no manifest rules: this record has an empty hash, and the next file's size
  // does not match its chunks, yet both forms must still be written.
  m.files.push_back(FileEntry{.path = odd + "a.pak", .size = 0, .sha256 = HexDigest()});
  m.files.push_back(FileEntry{
      .path = "dir\\" + odd,
      .size = 18446744073709551615u,
      .sha256 = D2,
      .chunks = {Chunk{.h = HexDigest(), .s = 3, .z = 0}, Chunk{.h = D1, .s = 4, .z = 9}}});
  // Kept for its size too, which the length of created is worked out from below.
  const std::string object_text = write_manifest_text(m);
  ASSERT_EQ(object_text.front(), '{');
  EXPECT_EQ(object_text, json::write_compact(manifest_to_json(m))) << "object form";

  // Created long enough that the object form is above the bound: the array form is written.
  m.created.assign(constants::max_outside_bytes + 1 - object_text.size() + m.created.size(), 'c');
  // The measured object text already had a created of 20 characters, so that length was added
  // back: leaving it out would make the new text 20 bytes too short and the object form would
  // still fit.
  const std::string array_text = write_manifest_text(m);
  ASSERT_EQ(array_text.front(), '[');
  // A plain comparison inside EXPECT_TRUE: EXPECT_EQ would print both texts on a mismatch, and
  // each is close to the bound in size.
  EXPECT_TRUE(array_text == json::write_compact(array_form_value(m))) << "array form";
}

}  // namespace
}  // namespace quarvel::records
