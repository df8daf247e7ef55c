// The per-try decisions of the resumable GET as a pure state object, so every rule can be driven
// from a table without a server.
//
// One ResumeState lives for one fetch_with_retry call and is used by one task. It holds the bytes
// received so far of the current representation, its validator (a strong ETag or Last-Modified)
// and its expected length, and decides after every event of a try what comes next and what to
// log. A partial answer is only ever appended when it provably continues the same bytes; the
// response cap is tested before anything is kept. Log texts are returned without the
// "launcher: get {} attempt {}: " prefix, which the caller adds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/constants.hpp"
#include "core/base/error.hpp"
#include "core/net/http_client.hpp"

namespace quarvel::net {

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // none: "*"
  bool operator==(const ContentRange&) const = default;
};

// The header readers of the resumable GET, over an answer's headers (first occurrence counts; a
// value counts only when every byte is visible ASCII or a tab, and is trimmed of blanks and tabs).
// The resume validator: a strong ETag (quotes kept; one character is strong), else Last-Modified.
std::optional<std::string> validator_header(const Headers& headers);
// Content-Range "bytes {first}-{last}/{total or *}", last not below first, a total above last.
std::optional<ContentRange> content_range(const Headers& headers);
// Content-Length as an unsigned 64-bit decimal (an optional "+", digits only, no overflow).
std::optional<std::uint64_t> content_length(const Headers& headers);

// A duration as seconds for log texts: "15" for whole seconds, "0.05" otherwise.
std::string seconds_text(std::chrono::nanoseconds d);

class ResumeState {
 public:
  // What the caller does after an event.
  enum class Next {
    read_body,  // wait for the next piece of this answer's body
    next_try,   // drop this answer; the next try follows while tries remain
    done,       // the call succeeds with body()
    stop,       // the call ends at once with the step's error, without context or more tries
  };
  struct Step {
    Next next = Next::next_try;
    std::string log;             // what to log after the try's prefix; empty: nothing
    std::optional<Error> error;  // the result for Next::stop
  };
  struct RangeHeaders {
    std::string range;     // "bytes={held length}-"
    std::string if_range;  // the held validator
  };

  explicit ResumeState(std::uint64_t cap = constants::max_outside_bytes);

  // Starts a try: the Range and If-Range headers when a partial body and its validator are held;
  // none for a plain GET (a partial body without a validator is dropped first).
  std::optional<RangeHeaders> begin_try();

  // No complete head within the answer deadline.
  Step answer_deadline_passed(std::chrono::nanoseconds deadline);
  // The request could not be sent or its head not received (connection, TLS, the client's own
  // time-outs, a URL that does not parse).
  Step send_failed(const Error& error);
  // The response head.
  Step head(int status, const Headers& headers);
  // A piece of the body.
  Step piece(std::string_view bytes);
  // Reading the body failed, or no piece came within the read deadline.
  Step read_failed(const Error& error);
  Step read_deadline_passed(std::chrono::nanoseconds deadline);
  // The body ended.
  Step body_end();

  // The bytes held (the whole body after Next::done).
  const std::string& body() const { return partial_; }
  std::string take_body() { return std::move(partial_); }
  const std::optional<std::string>& validator() const { return validator_; }
  const std::optional<std::uint64_t>& expected_length() const { return expected_; }
  bool resuming() const { return resuming_; }
  // The error of the latest failed try ("network" before any); the result when tries run out.
  const Error& last_error() const { return last_error_; }

 private:
  void reset();
  Step retry(std::string log, Error error);

  std::uint64_t cap_;
  std::string partial_;
  std::optional<std::string> validator_;
  std::optional<std::uint64_t> expected_;
  Error last_error_{"network", ErrorKind::network};
  bool resuming_ = false;
};

}  // namespace quarvel::net
