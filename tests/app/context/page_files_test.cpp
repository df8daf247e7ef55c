// The embedded page files of the test page: every file decodes to itself, corrupt streams to none,
// and the script hashes follow the line-end rule.
#include "app/context/page_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.hpp"

namespace quarvel::context {
namespace {

namespace fs = std::filesystem;

// QUARVEL_SOURCE_DIR must be set before the tests run: std::getenv gives null without it, and a
// path cannot be built from null.
fs::path page_folder() {
  return fs::path(std::getenv("QUARVEL_SOURCE_DIR")) / "tests/data/page_files/page";
}

TEST(PageFilesTest, EveryFileOfTheFolderDecodesToItsBytesAndHiddenFilesAreLeftOut) {
  const PageFiles& files = embedded_page_files();
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(page_folder())) {
    if (!e.is_regular_file()) {
      continue;
    }
    // The key is the path below the folder with "/" in front and between its parts, so
    // page/lib/util.js is looked up as "/lib/util.js".
    std::string key = "/" + e.path().lexically_relative(page_folder()).generic_string();
    SCOPED_TRACE(key);
    auto plain = files.file(key);
    // The dot is looked for in the file's own name, not in the names of the folders above it.
    if (e.path().filename().string().front() == '.') {
      EXPECT_FALSE(plain.has_value()) << "hidden files are not embedded";
      continue;
    }
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, testing::read_text(e.path()));
    ++count;
  }
  // The loop shows that every visible file is stored. The count shows the reverse: an entry
  // without a file, or a path stored twice, would make the table larger than the count.
  EXPECT_EQ(files.entries().size(), count);
  EXPECT_TRUE(
      std::is_sorted(files.entries().begin(), files.entries().end(),
                     [](const PageEntry& a, const PageEntry& b) { return a.path < b.path; }));
}

TEST(PageFilesTest, LookupIsExact) {
  const PageFiles& files = embedded_page_files();
  EXPECT_NE(files.find("/index.html"), nullptr);
  EXPECT_EQ(files.find("index.html"), nullptr) << "without the leading /";
  EXPECT_EQ(files.find("/Index.html"), nullptr) << "another case";
  EXPECT_EQ(files.find("/index.htm"), nullptr);
  EXPECT_EQ(files.find("/index.html/"), nullptr);
  EXPECT_EQ(files.find("/missing.webp"), nullptr);
  EXPECT_FALSE(files.file("/missing.webp").has_value());
}

TEST(PageFilesTest, ACorruptStreamGivesNoneNeverPartOfTheFile) {
  const PageFiles& files = embedded_page_files();
  const PageEntry* entry = files.find("/index.html");
  ASSERT_NE(entry, nullptr);
  std::string stored(files.stored(*entry));
  // The whole stream has to decode first, or the failures below would say nothing about the cuts.
  ASSERT_TRUE(decode_page_stream(stored, entry->plain_size).has_value());
  // The cuts run from the empty stream to one byte short of the whole, so a decoder that returns
  // what it has so far fails at some length.
  for (std::size_t cut = 0; cut < stored.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decode_page_stream(stored.substr(0, cut), entry->plain_size).has_value());
  }
  EXPECT_FALSE(decode_page_stream(stored + "x", entry->plain_size).has_value())
      << "bytes after the stream";
  // The told size is checked in both directions, so one byte too few and one byte too many are
  // both refused.
  EXPECT_FALSE(decode_page_stream(stored, entry->plain_size - 1).has_value()) << "longer than told";
  EXPECT_FALSE(decode_page_stream(stored, entry->plain_size + 1).has_value()) << "shorter";
  EXPECT_FALSE(decode_page_stream(std::string(16, '\xff'), 16).has_value()) << "not a stream";
}

TEST(PageFilesTest, ScriptHashesOneForEachScriptOfTheFolder) {
  const PageFiles& files = embedded_page_files();
  auto hashes = files.hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 2u) << "app.js and lib/util.js";
  for (const char* script : {"app.js", "lib/util.js"}) {
    SCOPED_TRACE(script);
    // The expected hash comes from the source file, not from the table, and its place in the list
    // is left open.
    std::string h = script_hash(testing::read_text(page_folder() / script));
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), h), hashes.end());
  }
  EXPECT_EQ(files.hashes_for("/docs.html").size(), 2u) << "every document gets all of them";
}

TEST(ScriptHashTest, FormAndLineEnds) {
  // SHA-256 of "" in Base64.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  std::string h = script_hash("const a = 1;\nconst b = 2;\n");
  // 8 characters for the opening quote and "sha256-", 44 for the Base64 form of a 32-byte digest
  // and 1 for the closing quote make 53.
  EXPECT_EQ(h.size(), 53u);
  EXPECT_EQ(script_hash("const a = 1;\r\nconst b = 2;\r\n"), h) << "CR LF turned into LF";
  EXPECT_EQ(script_hash("const a = 1;\r\nconst b = 2;\n"), h) << "mixed line ends";
  EXPECT_NE(script_hash("const a = 1;\nconst b = 3;\n"), h) << "one character changed";
  EXPECT_NE(script_hash("const a = 1;\rconst b = 2;\r"), h) << "a lone CR stays";
  // The left text becomes "a\r\nb" and the right one "a\nb". Dropping every CR, or repeating the
  // replacement until nothing changes, would make both "a\nb" and the hashes equal.
  EXPECT_NE(script_hash("a\r\r\nb"), script_hash("a\r\nb")) << "only the CR right before LF goes";
}

}  // namespace
}  // namespace quarvel::context
