// Error chains: full text, wrapping, kinds kept across layers.
#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace quarvel {
namespace {

// The chain grows at both ends. caused_by adds a text below the message, while wrap puts a new
// message on top and moves the old one to the front of the causes. So "read settings.json" starts
// as the message and ends as the first cause.
TEST(Error, FullTextJoinsMessageAndCausesInOrder) {
  Error e = Error("read settings.json", ErrorKind::io).caused_by("No such file or directory");
  e = std::move(e).wrap("load settings");
  EXPECT_EQ(e.message(), "load settings") << "codes are tested on the outermost message";
  EXPECT_EQ(e.causes(),
            (std::vector<std::string>{"read settings.json", "No such file or directory"}));
  EXPECT_EQ(e.full_text(), "load settings: read settings.json: No such file or directory");
  EXPECT_EQ(e.kind(), ErrorKind::io) << "wrapping keeps the kind";
}

// However deep the error is wrapped, origin() must still give the text passed to the constructor.
// message() cannot serve for that, as each wrap replaces it.
TEST(Error, TheOriginIsTheMessageItWasMadeWithWhateverWrapsAndCausesCome) {
  struct Case {
    const char* name;
    Error error;
    const char* origin;
    const char* full_text;
  };
  // The rows place the origin last, first and in the middle of the full text, so an origin taken
  // from a fixed end of the chain fails at least one row.
  const Case cases[] = {
      {"as made", Error("running", ErrorKind::refused), "running", "running"},
      {"wrapped twice", Error("running", ErrorKind::refused).wrap("start").wrap("play"), "running",
       "play: start: running"},
      {"with causes below", Error("start-failed", ErrorKind::refused).caused_by("spawn x"),
       "start-failed", "start-failed: spawn x"},
      {"causes, then wraps",
       Error("start-failed", ErrorKind::refused).caused_by("spawn x").wrap("play"), "start-failed",
       "play: start-failed: spawn x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.origin(), c.origin);
    EXPECT_EQ(c.error.full_text(), c.full_text);
    EXPECT_EQ(c.error.kind(), ErrorKind::refused);
  }
}

TEST(Error, FormatAndFail) {
  Result<int> r = fail(ErrorKind::http_status, "http-{}", 404);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http-404");
  EXPECT_EQ(r.error().full_text(), "http-404");
  EXPECT_EQ(r.error().kind(), ErrorKind::http_status);
}

TEST(Error, OsErrorKindFromErrno) {
  // A full disk and a used-up quota share one kind, so callers need one test for both. Other
  // codes, such as ENOENT below, stay plain io.
  EXPECT_EQ(os_error("write", "/x/f", ENOSPC).kind(), ErrorKind::disk_full);
  EXPECT_EQ(os_error("write", "/x/f", EDQUOT).kind(), ErrorKind::disk_full);
  Error e = os_error("open", "/x/f", ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::io);
  EXPECT_EQ(e.full_text(), "open /x/f: No such file or directory");
}

TEST(Error, EscapedExceptionNamesItsTask) {
  const Error known =
      escaped_error("update task", std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(known.full_text(), "update task: boom");
  // A thrown int is no std::exception and has no what() to quote, so a fixed text stands in after
  // the task's name.
  EXPECT_EQ(escaped_error("probe", std::make_exception_ptr(42)).full_text(),
            "probe: unknown failure");
}

}  // namespace
}  // namespace quarvel
