// The manifest acceptance rules: their order, the product test, the fetched-manifest checks and
// the chunk address helpers.
#include "core/records/manifest_check.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/text/sha256.hpp"
#include "tests/core/records/records_test_support.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::records {
namespace {

using test::brief;
using test::digest;
using test::hash_of;
using test::outcome;

// Both stay unlike HX, whose text a case looks up in the written manifest.
const HexDigest H1 = hash_of('1');
const HexDigest H2 = hash_of('2');
// A digest that a case writes in its manifest and then spells another way in the text.
const HexDigest HX = hash_of('e');

// The accepted record that the cases damage. They reach its files by index, so the order matters:
// files[0] has chunks, files[1] is empty and has none. Adding a rule to the validator means this
// record must satisfy it, or the refusing cases would fail for the wrong reason.
Manifest good_manifest() {
  Manifest m;
  m.schema = 1;
  m.game = "quarvel";
  m.channel = "stable";
  m.platform = "linux-x86_64";
  m.version = "1.0";
  m.created = "2024-05-01";
  m.exe = "bin/game";
  // A file's raw chunk sizes must add up to its size: 3 + 2 = 5 here, and an empty file needs no
  // chunk. Both chunks carry the same hash, which is allowed.
  m.files = {
      FileEntry{.path = "bin/game",
                .size = 5,
                .sha256 = H1,
                .chunks = {Chunk{.h = H2, .s = 3, .z = 2}, Chunk{.h = H2, .s = 2, .z = 2}}},
      FileEntry{.path = "data/empty.pak", .size = 0, .sha256 = H2},
  };
  return m;
}

// Pins every spelling of the platform setting for the scope.
class ScopedPlatform {
 public:
  // Two spellings are given no value, so while the object lives only QUARVEL_PLATFORM can carry
  // one, whatever the shell that runs the tests has set. Passing nullopt leaves all three without
  // a value.
  explicit ScopedPlatform(std::optional<std::string> value) {
    for (const char* name : {"OSKIRA_PLATFORM", "PELLMARSH_PLATFORM"}) {
      envs_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    envs_.push_back(std::make_unique<testing::ScopedEnv>("QUARVEL_PLATFORM", std::move(value)));
  }

 private:
  // Held by pointer, so a growing vector moves pointers and not the guards themselves. The guards
  // end with this object, which makes its scope the span of the setting.
  std::vector<std::unique_ptr<testing::ScopedEnv>> envs_;
};

TEST(ValidateManifest, ChecksInOrderFirstFailureWins) {
  struct Case {
    const char* name;
    // Edits the good record before it is written out, so a case can only make faults that a record
    // can hold; wrong spellings of a hash go through hx_text instead.
    std::function<void(Manifest&)> change;
    std::string error;  // empty: accepted
    // When set, the text of HX in the written manifest is replaced by this one.
    std::string hx_text = {};
  };
  // One character is swapped for one, so the length stays right and the upper-case digit is the
  // only fault.
  const std::string upper_digit = digest('e').replace(10, 1, "A");
  // The cases with two faults fix the order of the rules: schema first, then for a file its path,
  // its sha256, and its chunks with hash before raw size before stored size, then the sum of
  // sizes. The exe path comes after the files, and clashes between paths come last. Moving a rule
  // changes which error is reported, even if the same manifests are refused.
  const std::vector<Case> cases = {
      {"good", [](Manifest&) {}, ""},
      {"schema 0", [](Manifest& m) { m.schema = 0; }, "manifest schema 0 is not 1"},
      {"schema 2 before a bad file",
       [](Manifest& m) {
         // Two faults at once: the schema must be reported, although the first file has no valid
         // digest.
         m.schema = 2;
         m.files[0].sha256 = HexDigest();
       },
       "manifest schema 2 is not 1"},
      {"unsafe path", [](Manifest& m) { m.files[1].path = "../x"; },
       "unsafe path in manifest: ../x"},
      {"unsafe path and bad sha256 report the path",
       [](Manifest& m) {
         m.files[0].path = "/abs";
         m.files[0].sha256 = HexDigest();
       },
       "unsafe path in manifest: /abs"},
      {"metadata folder path", [](Manifest& m) { m.files[1].path = ".pmh/index.json"; },
       "unsafe path in manifest: .pmh/index.json"},
      {"sha256 with an upper-case digit", [](Manifest& m) { m.files[0].sha256 = HX; },
       "invalid file sha256 in manifest: bin/game", upper_digit},
      {"sha256 of 63 digits", [](Manifest& m) { m.files[0].sha256 = HX; },
       "invalid file sha256 in manifest: bin/game", digest('e').substr(1)},
      {"sha256 of 65 digits", [](Manifest& m) { m.files[0].sha256 = HX; },
       "invalid file sha256 in manifest: bin/game", digest('e') + "0"},
      {"sha256 spelled with escapes", [](Manifest& m) { m.files[0].sha256 = HX; }, "",
       "\\u0065" + digest('e').substr(1)},
      {"bad chunk hash", [](Manifest& m) { m.files[0].chunks[1].h = HX; },
       "invalid chunk hash in manifest for bin/game", "zz"},
      {"chunk hash that names none", [](Manifest& m) { m.files[0].chunks[1].h = HexDigest(); },
       "invalid chunk hash in manifest for bin/game"},
      {"bad chunk hash before a raw size above the limit",
       [](Manifest& m) {
         // The chunk breaks two rules, and its sum no longer fits the file either; the hash has to
         // win.
         m.files[0].chunks[0].h = HX;
         m.files[0].chunks[0].s = max_chunk_bytes + 1;
       },
       "invalid chunk hash in manifest for bin/game", upper_digit},
      {"raw size at the limit",
       [](Manifest& m) {
         // The file size moves along with the chunk: the limit plus the 2 bytes of the second
         // chunk. Without that the sum rule would refuse the manifest and the limit would go
         // untested.
         m.files[0].chunks[0].s = max_chunk_bytes;
         m.files[0].size = max_chunk_bytes + 2;
       },
       ""},
      {"raw size one above the limit",
       [](Manifest& m) {
         // Plain numbers rather than the constant, so raising the limit shows up as a failure
         // here. The size again fits the sum: 67108865 + 2 = 67108867.
         m.files[0].chunks[0].s = 67108865;
         m.files[0].size = 67108867;
       },
       "chunk raw size 67108865 exceeds limit in bin/game"},
      {"stored size at the limit", [](Manifest& m) { m.files[0].chunks[1].z = 67108864; }, ""},
      {"stored size one above the limit", [](Manifest& m) { m.files[0].chunks[1].z = 67108865; },
       "chunk stored size 67108865 exceeds limit in bin/game"},
      {"raw size above before stored size above",
       [](Manifest& m) {
         // The file size stays 5, so the sum is wrong as well; the raw size is still the fault
         // that gets named.
         m.files[0].chunks[0].s = 67108865;
         m.files[0].chunks[0].z = 67108865;
       },
       "chunk raw size 67108865 exceeds limit in bin/game"},
      {"size 5 without chunks", [](Manifest& m) { m.files[1].size = 5; },
       "chunk sizes of data/empty.pak do not match the file size"},
      {"sum above the size", [](Manifest& m) { m.files[0].size = 4; },
       "chunk sizes of bin/game do not match the file size"},
      {"size 0 with one chunk of size 0",
       [](Manifest& m) { m.files[1].chunks = {Chunk{.h = H1, .s = 0, .z = 0}}; }, ""},
      {"no files, safe exe", [](Manifest& m) { m.files.clear(); }, ""},
      {"exe need not be a file", [](Manifest& m) { m.exe = "other/program"; }, ""},
      {"unsafe exe after good files", [](Manifest& m) { m.exe = "bin/../game"; },
       "unsafe exe path"},
      {"a bad file before an unsafe exe",
       [](Manifest& m) {
         // An empty exe is unsafe too, but the second file now claims 1 byte without a chunk and
         // is reached first.
         m.exe = "";
         m.files[1].size = 1;
       },
       "chunk sizes of data/empty.pak do not match the file size"},
      {"exe into the metadata folder", [](Manifest& m) { m.exe = ".pmh/installed.json"; },
       "unsafe exe path"},
      {"chunk hashes may repeat across files",
       [](Manifest& m) { m.files[1].chunks = {Chunk{.h = H2, .s = 0, .z = 0}}; }, ""},
      {"a path named twice", [](Manifest& m) { m.files.push_back(m.files[0]); },
       "duplicate path in manifest: bin/game"},
      {"a file then a file below it",
       [](Manifest& m) {
         // The error names the path that is used as a file, not the one below it.
         m.files.push_back(FileEntry{.path = "bin/game/part", .size = 0, .sha256 = H1});
       },
       "path in manifest is both a file and a folder: bin/game"},
      {"a file below a later file",
       [](Manifest& m) {
         // Placed at the front and two levels down: the check may not depend on the file coming
         // before its child, and it has to look at each parent folder, not just the nearest.
         m.files.insert(m.files.begin(),
                        FileEntry{.path = "data/empty.pak/x/y", .size = 0, .sha256 = H1});
       },
       "path in manifest is both a file and a folder: data/empty.pak"},
      {"names that sort between a file and its own folder hide nothing",
       [](Manifest& m) {
         // In byte order `-` and `.` come before `/`, so bin/game-x and bin/game.cfg sort between
         // bin/game and bin/game/part. A check that compares only neighbours in a sorted list
         // would miss the clash.
         for (const char* path : {"bin/game-x", "bin/game.cfg", "bin/game/part"})
           m.files.push_back(FileEntry{.path = path, .size = 0, .sha256 = H1});
       },
       "path in manifest is both a file and a folder: bin/game"},
      {"of two clashes the one the release lists first is named",
       [](Manifest& m) {
         // Sorted by path, the clash of `a` and `a/b` would come first. The list order decides
         // instead, so zz/dup is named.
         for (const char* path : {"zz/dup", "zz/dup", "a/b", "a"})
           m.files.push_back(FileEntry{.path = path, .size = 0, .sha256 = H1});
       },
       "duplicate path in manifest: zz/dup"},
      {"the same texts in another case are two paths",
       [](Manifest& m) {
         m.files.push_back(FileEntry{.path = "BIN/game", .size = 0, .sha256 = H1});
         m.files.push_back(FileEntry{.path = "bin/Game", .size = 0, .sha256 = H1});
       },
       ""},
      {"a prefix that is no folder",
       [](Manifest& m) {
         // bin/game is the beginning of bin/gamedata/x as text, but not one of its folders. A
         // plain prefix test without the slash would refuse this manifest.
         m.files.push_back(FileEntry{.path = "bin/gamedata/x", .size = 0, .sha256 = H1});
         m.files.push_back(FileEntry{.path = "bin/gam", .size = 0, .sha256 = H1});
       },
       ""},
      {"the rules of each file come before the path clash",
       [](Manifest& m) {
         // Each file passes its own rules, the copy included, so the exe is reached and reported
         // before the duplicate is.
         m.files.push_back(m.files[0]);
         m.exe = "..";
       },
       "unsafe exe path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good_manifest();
    c.change(m);
    std::string text = write_manifest_text(m);
    if (!c.hx_text.empty()) {
      // Finds the first occurrence; HX stands only in the field the case has set, so that is the
      // field whose text gets swapped. The new text may have another length.
      const std::size_t at = text.find(HX.hex());
      // Without this stop, replace() would be called with npos and throw.
      ASSERT_NE(at, std::string::npos) << "the case writes HX";
      text.replace(at, HexDigest::text_length, c.hx_text);
    }
    auto result = validate_manifest(text);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << "accepted: " << outcome(result);
      EXPECT_EQ(*result, m) << "the manifest read";
    } else {
      ASSERT_FALSE(result.has_value()) << "refused";
      EXPECT_EQ(result.error().full_text(), c.error) << "the one error, without a cause";
      EXPECT_EQ(result.error().kind(), ErrorKind::invalid) << "error kind";
    }
  }
}

// A refusal by the reader has two layers and kind `parse`, unlike the rule errors above, which are
// a single text of kind `invalid`.
TEST(ValidateManifest, ParseErrorIsTheContextOverTheReaderError) {
  auto result = validate_manifest(R"({"schema":1})");
  ASSERT_FALSE(result.has_value()) << "refused";
  EXPECT_EQ(result.error().message(), "parse manifest") << "context";
  EXPECT_EQ(brief(result.error()), "parse manifest: missing field `game`") << "reader error below";
  EXPECT_EQ(result.error().kind(), ErrorKind::parse) << "kind";
}

// A large release must get through the clash check as well: comparing each path with each other
// one would take about five billion comparisons here.
TEST(ValidateManifest, HundredThousandFiles) {
  Manifest m = good_manifest();
  m.files.clear();
  // The number i makes each path unique, and i % 100 spreads the files over 100 shared folders, so
  // many paths have the same parent without clashing.
  for (int i = 0; i < 100000; ++i) {
    m.files.push_back(FileEntry{
        .path = "data/pack" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".bin",
        .size = 10,
        .sha256 = H1,
        .chunks = {Chunk{.h = H2, .s = 10, .z = 4}}});
  }
  const std::string text = write_manifest_text(m);
  auto accepted = validate_manifest(text);
  ASSERT_TRUE(accepted.has_value()) << outcome(accepted);
  EXPECT_EQ(accepted->files.size(), 100000u) << "every file read";

  // The same text with one more file at the end, below an earlier file's path.
  std::string clashing = text.substr(0, text.size() - 2);
  // The two characters cut off are the `]` of the list and the `}` of the manifest; this piece
  // adds the file and closes both again. File 7 lies in pack7 since 7 % 100 = 7.
  clashing +=
      R"(,{"path":"data/pack7/file7.bin/x","size":0,"sha256":")" + H1.hex() + R"(","chunks":[]}]})";
  auto clash = validate_manifest(clashing);
  ASSERT_FALSE(clash.has_value()) << "clash at the end found";
  EXPECT_EQ(clash.error().full_text(),
            "path in manifest is both a file and a folder: data/pack7/file7.bin")
      << "names the path";
}

TEST(CheckManifest, DigestProductChannelPlatformInOrder) {
  // With no setting the code picks the platform itself, and the cases below expect that to be
  // linux-x86_64.
  ScopedPlatform platform(std::nullopt);
  const std::string text = write_manifest_text(good_manifest());
  // The digest covers the exact bytes, so each changed text below needs its own, or it would fail
  // at the digest before reaching the rule it is meant for.
  const std::string sha = text::sha256_hex(text);
  std::string upper = sha;
  // toupper is undefined for a negative value other than EOF, hence the cast to unsigned char.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The product name differs only in case, which is enough to refuse it. The channel is wrong too,
  // so the reported error shows which is compared first.
  Manifest wrong_game = good_manifest();
  wrong_game.game = "Quarvel";
  wrong_game.channel = "playtest";
  const std::string wrong_game_text = write_manifest_text(wrong_game);
  Manifest other_platform = good_manifest();
  other_platform.platform = "windows-x86_64";
  const std::string other_platform_text = write_manifest_text(other_platform);
  Manifest schema2 = good_manifest();
  schema2.schema = 2;
  const std::string schema2_text = write_manifest_text(schema2);

  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::string channel;
    std::string bytes;
    std::string error;
    ErrorKind kind = ErrorKind::other;
  };
  // The steps run in this order: digest if one is given, parse, manifest rules, product, then
  // channel and platform. An added line feed is still valid JSON, so only the digest can refuse
  // it, and `{` with a digest never reaches the parser.
  const std::vector<Case> cases = {
      {"right digest", sha, "stable", text, ""},
      {"no digest", std::nullopt, "stable", text, ""},
      {"digest in upper case", upper, "stable", text, "manifest hash does not match channels.json",
       ErrorKind::hash_mismatch},
      {"white space added", sha, "stable", text + "\n",
       "manifest hash does not match channels.json", ErrorKind::hash_mismatch},
      {"digest checked before the parse", sha, "stable", "{",
       "manifest hash does not match channels.json", ErrorKind::hash_mismatch},
      {"parse without a digest", std::nullopt, "stable", "{", "parse manifest", ErrorKind::parse},
      {"rule error unchanged", text::sha256_hex(schema2_text), "stable", schema2_text,
       "manifest schema 2 is not 1", ErrorKind::invalid},
      {"product before channel", text::sha256_hex(wrong_game_text), "stable", wrong_game_text,
       "this build is not QUARVEL", ErrorKind::wrong_product},
      {"other channel", sha, "playtest", text, "manifest is for another channel or platform",
       ErrorKind::invalid},
      {"channel compared byte for byte", sha, "Stable", text,
       "manifest is for another channel or platform", ErrorKind::invalid},
      {"other platform", text::sha256_hex(other_platform_text), "stable", other_platform_text,
       "manifest is for another channel or platform", ErrorKind::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_manifest(c.expected, c.channel, c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << "accepted: " << outcome(result);
      EXPECT_EQ(*result, good_manifest()) << "the manifest";
    } else {
      ASSERT_FALSE(result.has_value()) << "refused";
      // Only the top message is compared, because the parse case has a reader error below it.
      EXPECT_EQ(result.error().message(), c.error) << "message";
      EXPECT_EQ(result.error().kind(), c.kind) << "kind";
    }
  }
}

TEST(CheckManifest, PlatformIsReadAtEachCall) {
  Manifest m = good_manifest();
  const std::string text = write_manifest_text(m);
  {
    // This scope has to end before the next ScopedPlatform is made, so that the two settings do
    // not overlap.
    ScopedPlatform platform("windows-x86_64");
    auto refused = check_manifest(std::nullopt, "stable", text);
    ASSERT_FALSE(refused.has_value()) << "linux build on windows refused";
    EXPECT_EQ(refused.error().message(), "manifest is for another channel or platform");
  }
  m.platform = "macos-universal";
  // The same process now accepts another platform, which would fail if the first answer were
  // remembered.
  ScopedPlatform platform("macos-universal");
  EXPECT_TRUE(check_manifest(std::nullopt, "stable", write_manifest_text(m)).has_value())
      << "the selected platform";
}

TEST(ChunkUrl, BaseAndHash) {
  const std::string hash = "ab" + std::string(62, 'c');
  struct Case {
    const char* name;
    std::string base;
    std::string hash;
    std::string expected;  // or the error
  };
  // All trailing slashes of the base are dropped before `/chunks/` is added, and the folder is the
  // hash's first two digits. A text that is no lower-case digest of 64 digits passes through
  // from_text and is refused by chunk_url.
  const std::vector<Case> cases = {
      {"three trailing slashes", "https://cdn/quarvel///", hash,
       "https://cdn/quarvel/chunks/ab/" + hash + ".zst"},
      {"no trailing slash", "https://cdn/quarvel", hash,
       "https://cdn/quarvel/chunks/ab/" + hash + ".zst"},
      {"upper-case hash", "https://cdn", std::string(64, 'A'), "invalid chunk hash"},
      {"63 digits", "https://cdn", std::string(63, 'a'), "invalid chunk hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = chunk_url(c.base, HexDigest::from_text(c.hash));
    EXPECT_EQ(url ? *url : url.error().full_text(), c.expected);
  }
}

TEST(ShortHash, FirstTwelveCharacters) {
  EXPECT_EQ(short_hash("abcde"), "abcde") << "shorter text";
  // The zeros come first and the f digits last, so taking the end of the hash would show.
  EXPECT_EQ(short_hash(std::string(52, '0') + std::string(12, 'f')), std::string(12, '0'))
      << "64-digit hash";
  // Each ä is two bytes in UTF-8. Cutting at 12 bytes would leave six of them instead of twelve.
  EXPECT_EQ(short_hash("ääääääääääääää"),
            "ää"
            "ää"
            "ää"
            "ää"
            "ää"
            "ää")
      << "characters, not bytes";
  EXPECT_EQ(short_hash(""), "") << "empty";
}

}  // namespace
}  // namespace quarvel::records
