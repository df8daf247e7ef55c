// The page's code of a failure: made from its kind, never from its wording.
#include "app/page_codes/page_codes.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::page_codes {
namespace {

// Every case builds the error with the same misleading text, so only the kind can make the codes
// differ. The kinds timeout, io and http_status all fold into "network"; the other six each have a
// code of their own.
TEST(PageCodeTest, TheCodeComesFromTheKind) {
  struct Case {
    ErrorKind kind;
    std::string_view code;
  };
  for (const Case c :
       {Case{ErrorKind::cancelled, "cancelled"}, Case{ErrorKind::disk_full, "disk-full"},
        Case{ErrorKind::hash_mismatch, "hash-mismatch"},
        Case{ErrorKind::file_locked, "file-locked"},
        Case{ErrorKind::wrong_product, "this build is not QUARVEL"}, Case{ErrorKind::busy, "busy"},
        Case{ErrorKind::timeout, "network"}, Case{ErrorKind::io, "network"},
        Case{ErrorKind::http_status, "network"}}) {
    SCOPED_TRACE(std::string(error_kind_name(c.kind)));
    // Wording never decides: a path holding "cancelled" stays the error it is.
    Error e = Error("write /games/cancelled/disk-full", c.kind).wrap("chunk of x");
    EXPECT_EQ(page_code(e), c.code);
  }
  // The service's refusal carries its own code, whatever it says.
  EXPECT_EQ(page_code(Error("name-taken", ErrorKind::api_refused)), "name-taken");
  // For api_refused the message itself is the code. The word "cancelled", which counted for
  // nothing inside the text above, is therefore returned here, although the kind is not cancelled.
  EXPECT_EQ(page_code(Error("cancelled", ErrorKind::api_refused)), "cancelled");
}

// page_code gives the carried code alone, while full_text joins the subjects from the outermost
// inward with ": ". Wrapping adds to the second and must leave the first unchanged.
TEST(PageCodeTest, ACarriedCodeSurvivesTheSubjectsEveryLayerAdds) {
  struct Case {
    const char* name;
    Error error;
    std::string_view code;
    const char* full_text;
  };
  // This error serves twice: as the cause under start_failed, where the carried code wins, and
  // alone at the end, where its io kind gives "network".
  const Error spawn = Error("start ~/g/game", ErrorKind::io).caused_by("No such file or directory");
  const Case cases[] = {
      {"a refusal as made", refusal(running), "running", "running"},
      {"a refusal with the layers' subjects", refusal(not_installed).wrap("play stable"),
       "not-installed", "play stable: not-installed"},
      {"a failure told by code keeps its cause", coded(start_failed, spawn).wrap("play stable"),
       "start-failed", "play stable: start-failed: start ~/g/game: No such file or directory"},
      {"the service's code under a wrap",
       Error("name-taken", ErrorKind::api_refused).wrap("register"), "name-taken",
       "register: name-taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_code(c.error), c.code);
    EXPECT_TRUE(carries_code(c.error));
    EXPECT_EQ(c.error.full_text(), c.full_text);
  }
  EXPECT_FALSE(carries_code(spawn)) << "an io failure takes its kind's code";
  EXPECT_EQ(page_code(spawn), "network");
}

// The keys of each `errors: {...}` table of ui/texts.js (one per language), read as the page's
// object literal writes them: a bare word or a double-quoted text before a colon, at the table's
// own depth.
std::vector<std::set<std::string>> page_error_tables() {
  // Without the variable the path is taken from the working directory. A file that can't be opened
  // yields an empty text and so no tables, which the caller's size check turns into a failure.
  const char* root = std::getenv("QUARVEL_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "ui" / "texts.js");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  std::vector<std::set<std::string>> tables;
  for (std::size_t at = text.find("errors: {"); at != std::string::npos;
       at = text.find("errors: {", at + 1)) {
    std::set<std::string> keys;
    int depth = 0;
    bool key_may_start = false;
    // The scan starts on the table's own brace, just after "errors: ", so the first step raises
    // depth to 1.
    for (std::size_t i = at + std::string_view("errors: ").size(); i < text.size(); ++i) {
      const char c = text[i];
      if (c == '{' || c == '[') {
        ++depth;
        // A key can start only right after the table's opening brace or after a comma at depth 1.
        // Nested objects and arrays switch this off until the next such comma.
        key_may_start = depth == 1;
        continue;
      }
      if (c == '}' || c == ']') {
        if (--depth == 0)
          break;
        continue;
      }
      if (c == '"') {
        // A quoted text is skipped as a whole, so that braces, commas and colons inside it don't
        // disturb the depth or pass for the start of a key.
        const std::size_t end = text.find('"', i + 1);
        const std::size_t colon = text.find_first_not_of(" \n", end + 1);
        // The colon tells a key from a value: in busy: "Wait" the quoted text comes after the key,
        // when key_may_start is already false.
        if (depth == 1 && key_may_start && text[colon] == ':')
          keys.insert(text.substr(i + 1, end - i - 1));
        i = end;
        key_may_start = false;
        continue;
      }
      if (c == ',') {
        key_may_start = depth == 1;
        continue;
      }
      if (depth == 1 && key_may_start && (std::isalpha(static_cast<unsigned char>(c)) != 0)) {
        std::size_t end = i;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_'))
          ++end;
        if (text[text.find_first_not_of(" \n", end)] == ':')
          keys.insert(text.substr(i, end - i));
        // The loop's own step then lands on the first character after the word, so a comma or
        // brace there is still seen.
        i = end - 1;
        key_may_start = false;
      }
    }
    tables.push_back(std::move(keys));
  }
  return tables;
}

TEST(PageCodes, ThePageHasATextForEveryCodeThatHasOne) {
  const auto tables = page_error_tables();
  // Without this check an empty result would skip the loop below and the test would pass with
  // nothing compared.
  ASSERT_EQ(tables.size(), 2U) << "the error texts of both languages";
  for (const auto& table : tables) {
    ASSERT_TRUE(table.contains("default")) << "the page's default text";
    for (const PageCode& code : all_codes) {
      SCOPED_TRACE(std::string(code.text));
      // The table is held to the code list in both directions: a missing own text fails, and so
      // does a text for a code declared to have none.
      switch (code.shown) {
        case Shown::own_text:
          EXPECT_TRUE(table.contains(std::string(code.text))) << "the page has its own text";
          break;
        case Shown::default_text:
        case Shown::cancel:
          EXPECT_FALSE(table.contains(std::string(code.text)))
              << "the table says the page shows no text of its own";
          break;
      }
    }
  }
}

}  // namespace
}  // namespace quarvel::page_codes
