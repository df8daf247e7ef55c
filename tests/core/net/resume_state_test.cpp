// The resumable GET's header readers and per-try decisions, driven from tables without a server.
#include "core/net/resume_state.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "core/net/resumable_get.hpp"

namespace quarvel::net {
namespace {

using namespace std::chrono_literals;
using Next = ResumeState::Next;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Drives the resume logic from tables, with no network. The first tests pass header lists or
// delays to free functions and compare what comes back. The later ones replay a list of events on
// one ResumeState: run() turns each event into the matching call, keeps the latest Step, gathers
// the log texts, and compares the outcome with the Scenario. The order of events matters, because
// each BeginTry decides from the bytes and validator that earlier events left behind. Scenarios
// share no state, since run() builds a new ResumeState each time.
Headers headers_of(const HeaderList& list) {
  Headers h;
  // Pairs go in by list order, repeats included; the case with two ETag headers needs "a" added
  // before "b".
  for (const auto& [n, v] : list)
    h.add(n, v);
  return h;
}

TEST(HeaderReaders, ValidatorHeader) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::optional<std::string> expected;
  };
  // An ETag counts only if it is strong, valid text and not empty after trimming; otherwise
  // Last-Modified is taken. If-Range needs a strong validator, so W/"v1" with Last-Modified "Mon"
  // gives "Mon", and W/"x" alone gives nothing. The weak marker is two characters long, in either
  // case, so a lone "W" is a strong value.
  const Case cases[] = {
      {"strong ETag", {{"ETag", "\"v1\""}, {"Last-Modified", "Mon"}}, "\"v1\""},
      {"weak ETag falls through to Last-Modified",
       {{"ETag", "W/\"v1\""}, {"Last-Modified", "Mon"}},
       "Mon"},
      {"lower-case weak marker", {{"etag", "w/\"v1\""}, {"last-modified", "Mon"}}, "Mon"},
      {"one character is strong", {{"ETag", "W"}}, "W"},
      {"empty ETag", {{"ETag", " "}, {"Last-Modified", "Mon"}}, "Mon"},
      {"ETag that is not valid text", {{"ETag", "\"\x01\""}, {"Last-Modified", "Mon"}}, "Mon"},
      {"first occurrence counts", {{"ETag", "\"a\""}, {"ETag", "\"b\""}}, "\"a\""},
      {"trimmed of blanks and tabs", {{"ETag", "\t\"a\" \t"}}, "\"a\""},
      {"weak only", {{"ETag", "W/\"x\""}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validator_header(headers_of(c.headers)), c.expected);
  }
}

TEST(HeaderReaders, ContentLength) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // The range ends at the largest 64-bit value: 18446744073709551615 is read, and one more gives
  // no value instead of wrapping to 0. One leading plus and outer blanks are accepted, but a sign
  // without digits, a minus, an exponent or an inner blank makes the whole text invalid.
  const Case cases[] = {
      {"2000", 2000},
      {"+7", 7},
      {" 12 ", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_length(headers_of({{"Content-Length", c.text}})), c.expected);
  }
  EXPECT_EQ(content_length(Headers{}), std::nullopt) << "absent";
}

TEST(HeaderReaders, ContentRange) {
  struct Case {
    const char* text;
    std::optional<ContentRange> expected;
  };
  // Both ends are inclusive, so the total must be at least last + 1: 0-0/1 is one byte, while
  // 0-9/9 is refused because byte 9 needs a total of 10. A total of * is accepted as unknown, but
  // * in place of the range is not, as it names no bytes. Blanks around the numbers are ignored.
  const Case cases[] = {
      {"bytes 1000-1999/2000", ContentRange{1000, 1999, 2000}},
      {"bytes 1000-1999/*", ContentRange{1000, 1999, std::nullopt}},
      {"bytes  5 - 9 / 10 ", ContentRange{5, 9, 10}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 5-4/10", std::nullopt},
      {"bytes 0-9/9", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes 09/10", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_range(headers_of({{"Content-Range", c.text}})), c.expected);
  }
}

TEST(Backoff, DoublesUpToEightTimesTheBase) {
  EXPECT_EQ(backoff_delay(1s, 0), 0s) << "no wait before the first try";
  // Entry k - 1 is the wait before retry k: the base times 2^(k-1), held at eight times the base.
  // Retry 4 gives 8 s, and retry 5 would give 16 s but stays at 8 s.
  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 8s};
  for (std::uint32_t k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(backoff_delay(1s, k), expected[k - 1]);
  }
  EXPECT_EQ(backoff_delay(0s, 4), 0s) << "zero base: no wait at all";
  EXPECT_EQ(seconds_text(15s), "15");
  // A part of a second keeps its fraction, so 50 ms gives 0.05 and is not rounded to 0.
  EXPECT_EQ(seconds_text(50ms), "0.05");
}

// One event of a try, applied to a ResumeState.
struct Head {
  int status;
  HeaderList headers;
};
// Only the size matters here: run() feeds that many 'x' characters, so these scenarios check byte
// counts and not content.
struct Piece {
  std::size_t size;
};
// The body ended without an error. That alone does not mean done: 6 bytes of an expected 10 still
// lead to another try.
struct End {};
struct ReadFailure {
  // The outer message only; run() adds a cause beneath it.
  std::string message;
};
// Counts as a cut in the body, so bytes already held can still be resumed.
struct ReadDeadline {};
struct AnswerDeadline {};
struct SendFailure {
  std::string message;
};
// The range is compared, not fed in: begin_try() chooses it from the state, and a wrong choice
// fails the scenario.
struct BeginTry {
  std::optional<std::string> range;  // expected Range header (none: a plain GET)
};
using Event = std::variant<BeginTry, Head, Piece, End, ReadFailure, ReadDeadline, AnswerDeadline,
                           SendFailure>;

// The tables fill this by position, so a new field belongs at the end with a default. Rows that
// stop early hold no bytes, have no expected length and use the normal cap.
struct Scenario {
  const char* name;
  std::vector<Event> events;
  Next next;                      // after the last event
  std::vector<std::string> logs;  // every log text, in order
  std::string last_error;         // full text of the last error (for next_try)
  std::string stop_error;         // for stop
  std::size_t body_size = 0;      // held after the last event
  // Compared after every outcome, a stop included: a 200 announcing 67108865 bytes is refused, yet
  // that length stays recorded.
  std::optional<std::uint64_t> expected_length;
  // The last rows lower it to 100, so that small pieces can reach the limit.
  std::uint64_t cap = constants::max_outside_bytes;
};

void run(const Scenario& s) {
  SCOPED_TRACE(s.name);
  ResumeState state(s.cap);
  ResumeState::Step step;
  std::vector<std::string> logs;
  for (const Event& e : s.events) {
    if (const auto* b = std::get_if<BeginTry>(&e)) {
      const auto range = state.begin_try();
      EXPECT_EQ(range ? std::optional<std::string>(range->range) : std::nullopt, b->range)
          << "Range header of the try";
      if (range) {
        // A range may be given only while a validator is held, which is why the optional is read
        // here without a test.
        EXPECT_EQ(range->if_range, *state.validator()) << "If-Range is the held validator";
      }
      // begin_try() returns no Step, so the one from the event before stands. The scenario without
      // a validator ends on a BeginTry and still expects next_try, from the deadline before it.
      continue;
    }
    if (const auto* h = std::get_if<Head>(&e))
      step = state.head(h->status, headers_of(h->headers));
    if (const auto* p = std::get_if<Piece>(&e))
      step = state.piece(std::string(p->size, 'x'));
    if (std::holds_alternative<End>(e))
      step = state.body_end();
    if (const auto* f = std::get_if<ReadFailure>(&e)) {
      // The cause "inner" is there to be left out: the expected log reads "connection cut;
      // resume". A send failure differs, as its log carries the cause too: "connect: refused".
      step = state.read_failed(Error(f->message, ErrorKind::network).caused_by("inner"));
    }
    // Nothing waits here; the duration only supplies the "10 s" in the log text and the error.
    if (std::holds_alternative<ReadDeadline>(e))
      step = state.read_deadline_passed(10s);
    if (std::holds_alternative<AnswerDeadline>(e))
      step = state.answer_deadline_passed(15s);
    if (const auto* f = std::get_if<SendFailure>(&e)) {
      step = state.send_failed(Error(f->message, ErrorKind::connect).caused_by("refused"));
    }
    // An empty text means the step has nothing to log, so an empty expected list asserts silence.
    if (!step.log.empty())
      logs.push_back(step.log);
  }
  // Only the last event's step is compared; earlier steps show through their log texts and the
  // state they leave.
  EXPECT_EQ(step.next, s.next) << "what comes next";
  EXPECT_EQ(logs, s.logs) << "log texts";
  if (s.next == Next::next_try) {
    EXPECT_EQ(state.last_error().full_text(), s.last_error) << "last error";
  }
  if (s.next == Next::stop) {
    // A failure here leaves run() only, so the remaining scenarios are still tried.
    ASSERT_TRUE(step.error.has_value());
    EXPECT_EQ(step.error->full_text(), s.stop_error) << "no context on a stop";
  }
  // A stop does not clear the buffer: the 404 after two cuts still finds 10 + 10 = 20 bytes.
  EXPECT_EQ(state.body().size(), s.body_size) << "bytes held";
  EXPECT_EQ(state.expected_length(), s.expected_length);
}

// The strong ETag permits a later resume, and the length sets the total that a 206 must agree
// with.
const HeaderList strong_2000 = {{"ETag", "\"v1\""}, {"Content-Length", "2000"}};

// A 206 is accepted only if the try sent a Range, the answer starts at the held count, its total
// and Content-Length agree, and an ETag, if sent, matches. A refused 206 drops the bytes and the
// expected length, so that parts of two representations are never joined.
TEST(ResumeState, ResumesOnlyWhenTheAnswerProvablyContinues) {
  // With 1000 bytes held, 1000-1999/2000 spans 1999 - 1000 + 1 = 1000 bytes, so a Content-Length
  // of 1000 fits and 999 does not. The expected length stays the full 2000, not the 1000 of the
  // part.
  const Scenario scenarios[] = {
      {"cut after 1000 of 2000, resumed with 206",
       {BeginTry{}, Head{200, strong_2000}, Piece{1000}, ReadFailure{"connection cut"},
        BeginTry{"bytes=1000-"},
        Head{206,
             {{"ETag", "\"v1\""},
              {"Content-Range", "bytes 1000-1999/2000"},
              {"Content-Length", "1000"}}},
        Piece{1000}, End{}},
       Next::done,
       {"cut after 1000 bytes: connection cut; resume"},
       "",
       "",
       2000,
       2000},
      {"resume answered with 200: held bytes dropped, read from the start",
       {BeginTry{}, Head{200, strong_2000}, Piece{1000}, ReadFailure{"cut"},
        BeginTry{"bytes=1000-"}, Head{200, strong_2000}, Piece{2000}, End{}},
       Next::done,
       {"cut after 1000 bytes: cut; resume"},
       "",
       "",
       2000,
       2000},
      {"cut without a validator: the next try is a plain GET",
       {BeginTry{}, Head{200, {{"Content-Length", "2000"}}}, Piece{1000}, ReadDeadline{},
        BeginTry{}},
       Next::next_try,
       {"cut after 1000 bytes: stall: no byte in 10 s; resume"},
       "stall: no byte in 10 s",
       "",
       0,
       std::nullopt},
      {"206 to a request without Range",
       {BeginTry{}, Head{206, {{"Content-Range", "bytes 0-9/10"}}}},
       Next::next_try,
       {"unsafe HTTP 206 resume; restarting"},
       "unsafe-range-resume",
       "",
       0,
       std::nullopt},
      {"206 whose total differs from the expected length",
       {BeginTry{}, Head{200, strong_2000}, Piece{1000}, ReadFailure{"cut"},
        BeginTry{"bytes=1000-"}, Head{206, {{"Content-Range", "bytes 1000-1999/3000"}}}},
       Next::next_try,
       {"cut after 1000 bytes: cut; resume", "unsafe HTTP 206 resume; restarting"},
       "unsafe-range-resume",
       "",
       0,
       std::nullopt},
      {"206 starting elsewhere",
       {BeginTry{}, Head{200, strong_2000}, Piece{1000}, ReadFailure{"cut"},
        BeginTry{"bytes=1000-"}, Head{206, {{"Content-Range", "bytes 999-1999/2000"}}}},
       Next::next_try,
       {"cut after 1000 bytes: cut; resume", "unsafe HTTP 206 resume; restarting"},
       "unsafe-range-resume",
       "",
       0,
       std::nullopt},
      {"206 with a Content-Length that does not fit its range",
       {BeginTry{}, Head{200, strong_2000}, Piece{1000}, ReadFailure{"cut"},
        BeginTry{"bytes=1000-"},
        Head{206, {{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Length", "999"}}}},
       Next::next_try,
       {"cut after 1000 bytes: cut; resume", "unsafe HTTP 206 resume; restarting"},
       "unsafe-range-resume",
       "",
       0,
       std::nullopt},
      {"206 with another validator",
       {BeginTry{}, Head{200, strong_2000}, Piece{1000}, ReadFailure{"cut"},
        BeginTry{"bytes=1000-"},
        Head{206, {{"ETag", "\"v2\""}, {"Content-Range", "bytes 1000-1999/2000"}}}},
       Next::next_try,
       {"cut after 1000 bytes: cut; resume", "unsafe HTTP 206 resume; restarting"},
       "unsafe-range-resume",
       "",
       0,
       std::nullopt},
      {"206 with total * and no expected length: expected becomes last + 1",
       {BeginTry{}, Head{200, {{"ETag", "\"v1\""}}}, Piece{1000}, ReadFailure{"cut"},
        BeginTry{"bytes=1000-"}, Head{206, {{"Content-Range", "bytes 1000-1999/*"}}}},
       Next::read_body,
       {"cut after 1000 bytes: cut; resume"},
       "",
       "",
       1000,
       2000},
      {"206 without a valid Content-Range",
       {BeginTry{}, Head{200, strong_2000}, Piece{1000}, ReadFailure{"cut"},
        BeginTry{"bytes=1000-"}, Head{206, {{"Content-Range", "items 1000-1999/2000"}}}},
       Next::next_try,
       {"cut after 1000 bytes: cut; resume", "HTTP 206 without valid Content-Range; restarting"},
       "invalid-content-range",
       "",
       0,
       std::nullopt},
  };
  for (const Scenario& s : scenarios)
    run(s);
}

// A 503 or a short body keeps the held bytes for a resume; a 416 or an overlong body drops them,
// as the next try must start at zero. A 404 ends the call.
TEST(ResumeState, StatusesDeadlinesAndLengths) {
  // The cap is inclusive: 60 + 40 = 100 bytes pass a cap of 100. With 80 held, a piece of 30 makes
  // 110, past both the length 90 and the cap 100; testing the cap first gives a stop instead of a
  // restart, and the piece is not added, so 80 remain.
  const Scenario scenarios[] = {
      {"404 after two cut tries stops without context",
       {BeginTry{}, Head{200, strong_2000}, Piece{10}, ReadFailure{"cut"}, BeginTry{"bytes=10-"},
        Head{206, {{"Content-Range", "bytes 10-1999/2000"}}}, Piece{10}, ReadFailure{"cut"},
        BeginTry{"bytes=20-"}, Head{404, {}}},
       Next::stop,
       {"cut after 10 bytes: cut; resume", "cut after 20 bytes: cut; resume"},
       "",
       "http-404",
       20,
       2000},
      {"503 keeps the partial state",
       {BeginTry{}, Head{200, strong_2000}, Piece{10}, ReadFailure{"cut"}, BeginTry{"bytes=10-"},
        Head{503, {}}},
       Next::next_try,
       {"cut after 10 bytes: cut; resume", "HTTP 503 Service Unavailable"},
       "http-503",
       "",
       10,
       2000},
      {"a status without a standard phrase",
       {BeginTry{}, Head{599, {}}},
       Next::next_try,
       {"HTTP 599 <unknown status code>"},
       "http-599",
       "",
       0,
       std::nullopt},
      {"416 resets",
       {BeginTry{}, Head{200, strong_2000}, Piece{10}, ReadFailure{"cut"}, BeginTry{"bytes=10-"},
        Head{416, {}}},
       Next::next_try,
       {"cut after 10 bytes: cut; resume", "HTTP 416; resetting partial buffer"},
       "http-416",
       "",
       0,
       std::nullopt},
      {"no answer in time",
       {BeginTry{}, AnswerDeadline{}},
       Next::next_try,
       {"stall: no answer in 15 s"},
       "stall",
       "",
       0,
       std::nullopt},
      {"send failure logs the client's whole text",
       {BeginTry{}, SendFailure{"connect"}},
       Next::next_try,
       {"connect: refused"},
       "connect: refused",
       "",
       0,
       std::nullopt},
      {"body longer than expected restarts from the start",
       {BeginTry{}, Head{200, {{"ETag", "\"v\""}, {"Content-Length", "10"}}}, Piece{6}, Piece{6}},
       Next::next_try,
       {"body exceeded expected length; restarting"},
       "body-length-mismatch",
       "",
       0,
       std::nullopt},
      {"body shorter than expected resumes",
       {BeginTry{}, Head{200, {{"ETag", "\"v\""}, {"Content-Length", "10"}}}, Piece{6}, End{}},
       Next::next_try,
       {"truncated (6 of 10 bytes); resume"},
       "truncated: 6 of 10 bytes",
       "",
       6,
       10},
      {"Content-Length of exactly the cap is read",
       {BeginTry{}, Head{200, {{"Content-Length", "67108864"}}}},
       Next::read_body,
       {},
       "",
       "",
       0,
       67108864},
      {"Content-Length one above the cap stops at once",
       {BeginTry{}, Head{200, {{"Content-Length", "67108865"}}}},
       Next::stop,
       {},
       "",
       "response too large (67108865 > 67108864)",
       0,
       67108865},
      {"206 total above the cap stops at once",
       {BeginTry{}, Head{200, {{"ETag", "\"v\""}}}, Piece{10}, ReadFailure{"cut"},
        BeginTry{"bytes=10-"}, Head{206, {{"Content-Range", "bytes 10-19/67108865"}}}},
       Next::stop,
       {"cut after 10 bytes: cut; resume"},
       "",
       "response too large (67108865 > 67108864)",
       10,
       std::nullopt},
      {"a piece past both the expected length and the cap: the cap is tested first",
       {BeginTry{}, Head{200, {{"Content-Length", "90"}}}, Piece{80}, Piece{30}},
       Next::stop,
       {},
       "",
       "response exceeds limit (100 bytes)",
       80,
       90,
       100},
      {"exactly the cap without a length",
       {BeginTry{}, Head{200, {}}, Piece{60}, Piece{40}, End{}},
       Next::done,
       {},
       "",
       "",
       100,
       std::nullopt,
       100},
  };
  for (const Scenario& s : scenarios)
    run(s);
}

}  // namespace
}  // namespace quarvel::net
