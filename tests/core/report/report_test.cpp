// The report record on real files: the two tails at their limits, the golden document byte for
// byte, the size cap's passes, the preview's file list and the display of log paths.
#include "core/report/report.hpp"

#include <gtest/gtest.h>

#include "core/base/constants.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::report {
namespace {

using quarvel::testing::ScopedEnv;
using quarvel::testing::TempFolder;
using Json = nlohmann::json;

// Lines of `width` bytes (the line feed included) until `size` bytes, the last line cut short.
std::string lines(std::size_t size, std::size_t width = 100, char fill = 'a') {
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    // For 250 bytes of width 100 this gives two lines of 99 letters and a line feed, then 50
    // letters without one. A size of exactly 100 ends with its line feed.
    const std::size_t n = std::min(width - 1, size - out.size());
    out.append(n, fill);
    if (out.size() < size)
      out += '\n';
  }
  return out;
}

// Lines of `width` bytes of `fill` (which needs no escape) whose written form, each line feed
// written as two characters, is exactly `written` bytes long.
std::string written_lines(std::size_t written, std::size_t width = 100) {
  std::string out;
  std::size_t length = 0;
  while (length < written) {
    // For 250 and width 100: two lines count 99 + 2 each, which makes 202, and the last 48 are
    // letters. The text itself then has 248 bytes.
    const std::size_t left = written - length;
    if (left <= width - 1) {
      out.append(left, 'w');
      break;
    }
    out.append(width - 1, 'w');
    length += width - 1;
    // A line feed takes two characters, so with only one left it would overshoot. For 100 the
    // result is 99 letters and then one more, with no line feed.
    if (written - length >= 2) {
      out += '\n';
      length += 2;
    }
  }
  return out;
}

// The quotes in the CPU name need escaping, and the values left unset must appear in the document
// as null.
records::SystemInfo small_system() {
  records::SystemInfo s;
  s.cpu = "Cpu \"X\"";
  s.threads = 8;
  s.ram_mb = 16384;
  s.gpus.push_back(records::GpuInfo{"Gpu", "amd", std::nullopt, std::nullopt, false});
  s.os = "Debian 12";
  s.screens = {"1920x1080 @1"};
  return s;
}

// An attachment whose file was larger than its tail; the size has the same number of digits in
// every case, so a document's frame does not depend on it.
ReportFile file(std::string name, std::string text) {
  return ReportFile{std::move(name), std::move(text), 9'000'000, false};
}

Report report_with(std::vector<ReportFile> files) {
  Report r;
  r.kind = "manual";
  r.launcher = "1.3.2";
  r.platform = "linux-x86_64";
  // In parentheses, because the JSON library can take braces for a list that holds one null.
  r.graphics = Json(nullptr);
  r.files = std::move(files);
  return r;
}

class ReportTails : public ::testing::Test {
 protected:
  TempFolder temp_;
  // Unset, so that the developer's environment has no say in what the log texts look like.
  ScopedEnv urls_{"QUARVEL_LOG_URLS", std::nullopt};
};

TEST_F(ReportTails, TheTwoTailsAtTheirLimits) {
  struct Case {
    const char* name;
    std::size_t launcher_bytes;
    // None means that new_report gets no game log path at all, not the path of a missing file.
    std::optional<std::size_t> game_bytes;
  };
  const std::vector<Case> cases = {
      {"launcher.log at its limit, no game log", 524'288, std::nullopt},
      {"launcher.log one byte over", 524'289, std::nullopt},
      {"godot.log at its limit", 1000, 1'228'800},
      {"godot.log one byte over", 1000, 1'228'801},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string launcher = lines(c.launcher_bytes);
    quarvel::testing::write_text(temp_ / "launcher.log", launcher);
    std::optional<std::filesystem::path> game_path;
    std::string game;
    if (c.game_bytes) {
      // Another letter and width than the launcher's log, so that swapped texts would be noticed.
      game = lines(*c.game_bytes, 300, 'g');
      game_path = temp_ / "game.txt";
      quarvel::testing::write_text(*game_path, game);
    }
    const Report r = new_report(kind_crash, small_system(), temp_ / "launcher.log", game_path);
    ASSERT_EQ(r.files.size(), c.game_bytes ? 2U : 1U);
    EXPECT_EQ(r.kind, "crash");
    EXPECT_EQ(r.launcher, constants::version);
    EXPECT_FALSE(r.game);
    EXPECT_FALSE(r.exit_code);
    EXPECT_TRUE(r.graphics.is_null());
    EXPECT_EQ(r.system, small_system());
    // Built by a lambda called at once, so the list can stay const although its length depends on
    // the case.
    const std::vector<std::pair<std::string, std::size_t>> expected_files = [&] {
      std::vector<std::pair<std::string, std::size_t>> out{{"launcher.log", c.launcher_bytes}};
      if (c.game_bytes)
        out.emplace_back("godot.log", *c.game_bytes);
      return out;
    }();
    for (std::size_t i = 0; i < r.files.size(); ++i) {
      const ReportFile& f = r.files[i];
      const auto& [name, size] = expected_files[i];
      const std::string& content = i == 0 ? launcher : game;
      const std::uint64_t limit = i == 0 ? launcher_log_tail_bytes : game_log_tail_bytes;
      SCOPED_TRACE(name);
      EXPECT_EQ(f.name, name) << "named by its role, not its file";
      EXPECT_EQ(f.file_bytes, size);
      EXPECT_EQ(f.cut, size > limit);
      if (size > limit) {
        // One byte over, the launcher's tail starts at the second byte. Its first line feed is at
        // position 98, so 99 bytes go and 524,189 stay.
        const std::string tail = content.substr(size - limit);
        EXPECT_TRUE(f.text == tail.substr(tail.find('\n') + 1)) << "partial first line dropped";
      } else {
        EXPECT_TRUE(f.text == content) << "whole";
      }
    }
  }
}

TEST_F(ReportTails, ACutTailWithoutALineFeedIsAttachedWhole) {
  // Ten bytes over the limit with no line feed: dropping a partial first line would leave nothing,
  // so the whole tail stays and is still marked as cut.
  const std::string content(launcher_log_tail_bytes + 10, 'z');
  quarvel::testing::write_text(temp_ / "launcher.log", content);
  const Report r = new_report(kind_manual, {}, temp_ / "launcher.log", std::nullopt);
  ASSERT_EQ(r.files.size(), 1U);
  EXPECT_TRUE(r.files[0].text == std::string(launcher_log_tail_bytes, 'z'));
  EXPECT_TRUE(r.files[0].cut);
}

TEST_F(ReportTails, MissingFilesAreLeftOut) {
  const Report none = new_report(kind_manual, {}, temp_ / "launcher.log", temp_ / "godot.log");
  EXPECT_TRUE(none.files.empty());
  quarvel::testing::write_text(temp_ / "godot.log", "g\n");
  const Report game_only = new_report(kind_manual, {}, temp_ / "launcher.log", temp_ / "godot.log");
  // Attachments have no fixed places: with the launcher's log missing, the game log comes first
  // and is known by its name alone.
  ASSERT_EQ(game_only.files.size(), 1U);
  EXPECT_EQ(game_only.files[0].name, "godot.log");
}

TEST_F(ReportTails, SentBytesCountTheRedactedText) {
  ScopedEnv home("HOME", (temp_ / "home dir").string());
  // The invalid byte grows to three, while the folder shrinks to "~" and the address to "<ip>";
  // the port stays.
  const std::string content =
      "bad \xFF byte\nopen " + (temp_ / "home dir").string() + "/save from 10.0.0.7:8092\n";
  quarvel::testing::write_text(temp_ / "launcher.log", content);
  const Report r = new_report(kind_manual, {}, temp_ / "launcher.log", std::nullopt);
  ASSERT_EQ(r.files.size(), 1U);
  const std::string text = "bad \xEF\xBF\xBD byte\nopen ~/save from <ip>:8092\n";
  EXPECT_EQ(r.files[0].text, text);
  const Json preview = preview_files_json(r.files);
  // Comparing Json values ignores the order of keys in the text, which is why the written form is
  // checked separately below.
  EXPECT_EQ(preview, Json::parse(R"([{"cut":false,"fileBytes":)" + std::to_string(content.size()) +
                                 R"(,"name":"launcher.log","sentBytes":)" +
                                 std::to_string(text.size()) + "}]"));
  EXPECT_NE(text.size(), content.size()) << "sentBytes differs from the bytes read";
  EXPECT_EQ(json::write_compact(preview).find("\"cut\""), 2U) << "sorted keys";
}

TEST(ReportDocument, GoldenWithNoInstallAndNoLastExit) {
  Report r = report_with({file("launcher.log", "a \"q\" \\ \t\x01 \xC3\xA9\n")});
  r.system = small_system();
  // Given in reverse order: these nested keys must come out sorted, while the document's own
  // fields keep their fixed order from "kind" to "files".
  r.graphics = Json{{"why", Json::array()},
                    {"lastExit", nullptr},
                    {"graphics", {{"reason", "auto"}, {"mode", "auto"}, {"compat", false}}},
                    {"class", "normal"}};
  const std::string expected =
      R"({"kind":"manual","launcher":"1.3.2","platform":"linux-x86_64","game":null,)"
      R"("exitCode":null,"graphics":{"class":"normal","graphics":{"compat":false,"mode":"auto",)"
      R"("reason":"auto"},"lastExit":null,"why":[]},"system":{"cpu":"Cpu \"X\"","cores":null,)"
      R"("threads":8,"ramMb":16384,"gpus":[{"name":"Gpu","vendor":"amd","memoryMb":null,)"
      R"("driver":null,"integrated":false}],"os":"Debian 12","screens":["1920x1080 @1"]},)"
      R"("files":[{"name":"launcher.log","fileBytes":9000000,"text":"a \"q\" \\ \t\u0001 )"
      "\xC3\xA9"
      R"(\n","cut":false}]})";
  EXPECT_EQ(report_json(r), expected);
}

TEST(ReportDocument, GameAndExitCodeWhenKnown) {
  Report r = report_with({});
  r.game = Json{{"version", "2.0.1"}, {"channel", "stable"}};
  r.exit_code = -5;
  const std::string doc = report_json(r);
  // One search string covers both fields, so it also fixes that exitCode directly follows game.
  EXPECT_NE(doc.find(R"("game":{"channel":"stable","version":"2.0.1"},"exitCode":-5,)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("files":[]})"), std::string::npos) << "an empty array, never left out";
}

// The document's length with the given texts, none of them changed.
std::size_t length_of(std::vector<ReportFile> files) {
  Report r = report_with(std::move(files));
  return report_json(r).size();
}

TEST(ReportCap, Table) {
  // A document of exactly the cap with one attachment: its text's length is what the rest
  // leaves.
  const std::size_t frame = length_of({file("godot.log", "")});
  const std::size_t fill = report_cap_bytes - frame;
  struct Case {
    const char* name;
    std::vector<ReportFile> files;
    std::vector<std::string> texts;  // afterwards
    std::vector<bool> cut;
    // How often the document is written: once if it fits, and once more after each cut.
    std::size_t writes;
  };
  const std::string exact = written_lines(fill);
  // An excess of 1 gives 1 + 0 + 1,024 bytes to cut. Line feeds sit at 99, 199 and so on, so the
  // next one is at 1,099 and the kept text starts at 1,100.
  const std::string one_over = written_lines(fill + 1);
  // The cut of one byte over takes 1,025 bytes, then through the next line feed.
  const std::string one_over_after = one_over.substr(one_over.find('\n', 1025) + 1);
  // Over by 2,001: a text of line feeds alone (two bytes each when written) loses exactly
  // 2,001 + 200 + 1,024 bytes and then the line feed there.
  const std::size_t far_written = fill + 2001;
  // Each line feed counts two, so an odd length needs one letter in front to come out exactly.
  const std::string far_over =
      std::string(far_written % 2, 'w') + std::string(far_written / 2, '\n');
  // Position 3,225 is itself a line feed, so the cut ends right there and 3,226 bytes are gone.
  const std::string far_over_after = far_over.substr(2001 + 200 + 1024 + 1);
  // No place to cut at a line's end: the text has to go completely, while the short launcher text
  // stays.
  const std::string no_feed(fill + 1, 'n');
  const std::size_t pair_frame = length_of({file("launcher.log", ""), file("godot.log", "")});
  // Rounded down and then raised by one, so two such texts together are just over the cap.
  const std::size_t half_written = (report_cap_bytes - pair_frame) / 2 + 1;
  const std::string half = written_lines(half_written);
  // Comes to 1 or 2, depending on whether the space left for the texts is odd or even.
  const std::size_t half_excess = 2 * half_written + pair_frame - report_cap_bytes;
  const std::string half_after =
      half.substr(half.find('\n', half_excess + half_excess / 10 + 1024) + 1);
  const std::vector<Case> cases = {
      {"exactly the cap: unchanged", {file("godot.log", exact)}, {exact}, {false}, 1},
      {"one byte over: 1,025 bytes, then through the next line feed",
       {file("godot.log", one_over)},
       {one_over_after},
       {true},
       2},
      {"over by 2,000: a tenth of the excess more",
       {file("godot.log", far_over)},
       {far_over_after},
       {true},
       2},
      {"equal lengths: the later one (the game log) is cut",
       {file("launcher.log", half), file("godot.log", half)},
       {half, half_after},
       {false, true},
       2},
      {"no line feed after the cut: emptied, written again",
       {file("launcher.log", "kept\n"), file("godot.log", no_feed)},
       {"kept\n", ""},
       {false, true},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because report_json shortens the texts in the record it is given; the case keeps the
    // originals for the comparison.
    Report r = report_with(c.files);
    CapPasses passes;
    const std::string doc = report_json(r, &passes);
    EXPECT_LE(doc.size(), report_cap_bytes);
    EXPECT_EQ(passes.writes, c.writes);
    ASSERT_EQ(r.files.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      SCOPED_TRACE(i);
      // Compared without printing: a diff of two texts of 1.9 MB would take gigabytes.
      EXPECT_TRUE(r.files[i].text == c.texts[i])
          << r.files[i].text.size() << " bytes, expected " << c.texts[i].size();
      EXPECT_EQ(r.files[i].cut, c.cut[i]);
      EXPECT_EQ(r.files[i].file_bytes, c.files[i].file_bytes) << "the file's size stays";
    }
    // The record fits by now, so a second call must change nothing and write the same bytes.
    EXPECT_TRUE(doc == report_json(r)) << "the final document is the record as it now stands";
  }
}

TEST(ReportCap, TheCutNeverSplitsACharacter) {
  const std::size_t frame = length_of({file("godot.log", "")});
  // Byte 1,025 lies inside a two-byte character; the text after the cut is still whole UTF-8.
  std::string text;
  // 600 characters of two bytes fill positions 0 to 1,199. Each starts at an even position, so
  // 1,025 is the second half of one.
  for (int i = 0; i < 600; ++i)
    text += "\xC3\xA9";
  text += "\nrest\n";
  // Fills up to one byte over the cap. The 2 stands for the two line feeds already in the text,
  // each of which is one character longer when written.
  text += written_lines(report_cap_bytes - frame - text.size() - 2 + 1);
  Report r = report_with({file("godot.log", text)});
  (void)report_json(r);
  // The cut moves on from byte 1,025 through the line feed at 1,200, so "rest" is the first line
  // kept.
  EXPECT_EQ(r.files[0].text.substr(0, 5), "rest\n");
}

TEST(ReportCap, AnEmptyLongestTextIsSentOverTheCap) {
  Report r = report_with({file("launcher.log", ""), file("godot.log", "")});
  // The excess lies in the system data, which the cap never shortens.
  r.system.cpu = std::string(report_cap_bytes, 'c');
  CapPasses passes;
  const std::string doc = report_json(r, &passes);
  EXPECT_GT(doc.size(), report_cap_bytes);
  // With nothing left to take from the texts, the first document is final; a further pass could
  // not make it smaller.
  EXPECT_EQ(passes.writes, 1U);
  EXPECT_FALSE(r.files[0].cut);
  EXPECT_FALSE(r.files[1].cut);

  Report bare = report_with({});
  bare.system.cpu = std::string(report_cap_bytes, 'c');
  EXPECT_GT(report_json(bare).size(), report_cap_bytes) << "no attachment: final at once";
}

TEST(ReportCap, ControlCharactersNeedFurtherPasses) {
  // The launcher text is short in bytes but six times as long when written; the game text is
  // longer in bytes, so it is emptied first, and the launcher text is cut in a later pass.
  std::string control = lines(350'000, 100, '\x01');
  Report r = report_with({file("launcher.log", control), file("godot.log", lines(360'000))});
  CapPasses passes;
  const std::string doc = report_json(r, &passes);
  EXPECT_LE(doc.size(), report_cap_bytes);
  EXPECT_EQ(r.files[1].text, "");
  EXPECT_TRUE(r.files[1].cut);
  EXPECT_FALSE(r.files[0].text.empty());
  EXPECT_TRUE(r.files[0].cut);
  // The first document is over the cap, the second still is with the game text emptied, and the
  // third fits after the launcher text was cut.
  EXPECT_EQ(passes.writes, 3U);
}

TEST(ReportCap, NeverOverTheCapWhileATextRemains) {
  // Fills that are written at different lengths: a letter as one character, the control character
  // as six, a quote and a line feed as two.
  const std::vector<std::pair<std::size_t, char>> mixes = {
      {3'000'000, 'a'}, {700'000, '\x02'}, {1'228'800, '"'}, {2'000'000, '\n'}};
  for (const auto& [size, fill] : mixes) {
    // Width 2 has a line feed at every second byte, width 5,000 very few, so a cut removes little
    // or much beyond what it needs.
    for (std::size_t width : {2U, 80U, 5000U}) {
      SCOPED_TRACE(::testing::Message() << size << " of " << int(fill) << " width " << width);
      // For the line feed mix the launcher text is line feeds alone, while the game text takes a
      // letter and so keeps real lines.
      Report r = report_with({file("launcher.log", lines(size / 3, width, fill)),
                              file("godot.log", lines(size, width, fill == '\n' ? 'b' : fill))});
      CapPasses passes;
      const std::string doc = report_json(r, &passes);
      // With both texts emptied nothing more can be cut, so the cap is only required while one of
      // them has content.
      const bool texts_left = !r.files[0].text.empty() || !r.files[1].text.empty();
      if (texts_left) {
        EXPECT_LE(doc.size(), report_cap_bytes);
      }
      // Bounds the passes, so cuts that make too little progress fail the test.
      EXPECT_LT(passes.writes, 64U);
      EXPECT_TRUE(Json::accept(doc)) << "a valid document";
    }
  }
}

TEST(LogPathDisplay, ProfileFolderAndLossyText) {
  TempFolder temp;
  ScopedEnv home("HOME", (temp / "player").string());
  // No path in gives none out, rather than an empty text.
  EXPECT_EQ(log_path_display(std::nullopt), std::nullopt);
  EXPECT_EQ(log_path_display(temp / "player" / "logs" / "godot.log"), "~/logs/godot.log");
  // Outside the profile folder the path stays whole; only the byte that is not UTF-8 is replaced,
  // for display. The file need not exist.
  EXPECT_EQ(log_path_display(std::filesystem::path("/x/\xFF.log")), "/x/\xEF\xBF\xBD.log");
}

}  // namespace
}  // namespace quarvel::report
