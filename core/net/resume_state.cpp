// The resumable GET's header readers and per-try decisions.
#include "core/net/resume_state.hpp"

#include <fmt/format.h>

#include <limits>

namespace quarvel::net {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// The result is a view into s, so it lives only as long as the header text it was cut from.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The header's first value when it is valid text (visible ASCII or tab), trimmed.
std::optional<std::string_view> header_text(const Headers& headers, std::string_view name) {
  const auto value = headers.first(name);
  if (!value)
    return std::nullopt;
  // One byte outside this range voids the whole value: an ETag holding a UTF-8 letter counts as
  // absent, and validator_header then falls back to Last-Modified.
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E))
      return std::nullopt;
  }
  return trim_blanks(*value);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Only one sign is dropped: "+5" reads as 5, while "+" alone is empty and "++5" fails on its
  // second sign.
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty())
    return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that n * 10 + digit cannot wrap. With n =
    // 1844674407370955161, a digit of 5 gives exactly max_u64 and passes; a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (n > (max_u64 - digit) / 10)
      return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Error plain(std::string message) {
  return Error(std::move(message), ErrorKind::network);
}

}  // namespace

std::optional<std::string> validator_header(const Headers& headers) {
  if (const auto etag = header_text(headers, "ETag"); etag && !etag->empty()) {
    // A weak ETag promises only an equivalent answer, not identical bytes, so it cannot guard an
    // append; Last-Modified is tried instead.
    const bool weak = etag->size() > 1 && (etag->starts_with("W/") || etag->starts_with("w/"));
    if (!weak)
      return std::string(*etag);
  }
  if (const auto modified = header_text(headers, "Last-Modified"); modified && !modified->empty()) {
    return std::string(*modified);
  }
  return std::nullopt;
}

// A malformed value gives the same result as a missing one, so head() then goes on without a
// length to check against.
std::optional<std::uint64_t> content_length(const Headers& headers) {
  const auto text = header_text(headers, "Content-Length");
  if (!text)
    return std::nullopt;
  return parse_u64(*text);
}

std::optional<ContentRange> content_range(const Headers& headers) {
  const auto text = header_text(headers, "Content-Range");
  if (!text || text->size() < 6 || !text->starts_with("bytes "))
    return std::nullopt;
  const std::string_view rest = trim_blanks(text->substr(6));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  const std::string_view range = rest.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos)
    return std::nullopt;
  const auto first = parse_u64(trim_blanks(range.substr(0, dash)));
  const auto last = parse_u64(trim_blanks(range.substr(dash + 1)));
  if (!first || !last || *last < *first)
    return std::nullopt;
  ContentRange out{*first, *last, std::nullopt};
  const std::string_view total = trim_blanks(rest.substr(slash + 1));
  if (total != "*") {
    const auto n = parse_u64(total);
    // last is a zero-based position, so the total must be at least one more: "bytes 0-99/100" is
    // accepted, "bytes 0-99/99" is not.
    if (!n || *n <= *last)
      return std::nullopt;
    out.total = *n;
  }
  return out;
}

std::string seconds_text(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0)
    return fmt::format("{}", ms / 1000);
  // The remainder is not zero here, so the loop below stops at a digit before it reaches the
  // point: 50 ms becomes "0.050", then "0.05". Parts of a millisecond were already cut off.
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0')
    text.pop_back();
  return text;
}

ResumeState::ResumeState(std::uint64_t cap) : cap_(cap) {}

// Bytes, validator and length go together, since each describes the same answer. Afterwards
// begin_try() finds nothing held and the next try is a plain GET.
void ResumeState::reset() {
  partial_.clear();  // keeps its storage for the next try
  validator_.reset();
  expected_.reset();
}

// The error is kept in last_error_ and not in the step, because it becomes the call's result only
// if no try is left.
ResumeState::Step ResumeState::retry(std::string log, Error error) {
  last_error_ = std::move(error);
  return Step{Next::next_try, std::move(log), std::nullopt};
}

std::optional<ResumeState::RangeHeaders> ResumeState::begin_try() {
  // Cleared before the early returns, so that head() refuses a 206 that answers a plain GET.
  resuming_ = false;
  if (partial_.empty())
    return std::nullopt;
  if (!validator_) {
    reset();  // nothing proves that a continuation would be the same bytes
    return std::nullopt;
  }
  resuming_ = true;
  // Positions count from zero, so with 100 bytes held "bytes=100-" starts at the first missing
  // one. If-Range asks the server for the whole body when the validator no longer matches; head()
  // then replaces what is held.
  return RangeHeaders{fmt::format("bytes={}-", partial_.size()), *validator_};
}

ResumeState::Step ResumeState::answer_deadline_passed(std::chrono::nanoseconds deadline) {
  return retry(fmt::format("stall: no answer in {} s", seconds_text(deadline)),
               Error("stall", ErrorKind::timeout));
}

ResumeState::Step ResumeState::send_failed(const Error& error) {
  return retry(error.full_text(), error);
}

ResumeState::Step ResumeState::head(int status, const Headers& headers) {
  // The held length does not fit what the server has now. Without the reset the next try would
  // send the same range again.
  if (status == 416) {
    reset();
    return retry("HTTP 416; resetting partial buffer", Error("http-416", ErrorKind::http_status));
  }
  if (status == 404)
    return Step{Next::stop, {}, Error("http-404", ErrorKind::http_status)};
  // Held bytes survive these answers: after a 503 the next try can still resume where the body was
  // cut.
  if (status < 200 || status > 299) {
    return retry(fmt::format("HTTP {} {}", status, reason_phrase(status)),
                 Error::format(ErrorKind::http_status, "http-{}", status));
  }
  const auto validator = validator_header(headers);
  const auto length = content_length(headers);

  if (status == 206) {
    const auto range = content_range(headers);
    if (!range) {
      reset();
      return retry("HTTP 206 without valid Content-Range; restarting",
                   plain("invalid-content-range"));
    }
    // Values that are absent on either side are not compared. With 100 bytes held of 500, "bytes
    // 100-499/500" and a Content-Length of 400 pass, as 400 - 1 equals 499 - 100. Zero is tested
    // first because subtracting 1 from it would wrap, and last - first + 1 is avoided because it
    // could overflow.
    const bool unsafe = !resuming_ || range->first != partial_.size() ||
                        (expected_ && range->total && *expected_ != *range->total) ||
                        (length && (*length == 0 || *length - 1 != range->last - range->first)) ||
                        (validator_ && validator && *validator_ != *validator);
    if (unsafe) {
      reset();
      return retry("unsafe HTTP 206 resume; restarting", plain("unsafe-range-resume"));
    }
    if (range->total) {
      if (*range->total > cap_) {
        return Step{Next::stop,
                    {},
                    Error::format(ErrorKind::too_large, "response too large ({} > {})",
                                  *range->total, cap_)};
      }
      expected_ = range->total;
    } else if (!expected_ && range->last != max_u64) {
      expected_ = range->last + 1;
    }
    return Step{Next::read_body, {}, std::nullopt};
  }

  // A whole representation: whatever was held belonged to another answer.
  partial_.clear();
  // Overwritten even when the new answer has no validator; the old one must not vouch for the new
  // bytes.
  validator_ = validator;
  expected_ = length;
  if (length && *length > cap_) {
    return Step{Next::stop,
                {},
                Error::format(ErrorKind::too_large, "response too large ({} > {})", *length, cap_)};
  }
  return Step{Next::read_body, {}, std::nullopt};
}

ResumeState::Step ResumeState::piece(std::string_view bytes) {
  const std::uint64_t held = partial_.size();
  // The sum stops at max_u64 instead of wrapping to a small number that would pass the cap test.
  const std::uint64_t n = bytes.size() > max_u64 - held ? max_u64 : held + bytes.size();
  if (n > cap_) {
    return Step{Next::stop,
                {},
                Error::format(ErrorKind::too_large, "response exceeds limit ({} bytes)", cap_)};
  }
  // With 450 bytes held of 500, a piece of 60 makes 510: the piece is not kept, and the held bytes
  // go too, as the length or the bytes must be wrong.
  if (expected_ && n > *expected_) {
    reset();
    return retry("body exceeded expected length; restarting", plain("body-length-mismatch"));
  }
  partial_.append(bytes);
  return Step{Next::read_body, {}, std::nullopt};
}

ResumeState::Step ResumeState::read_failed(const Error& error) {
  // The held bytes stay, so the next try asks for the rest.
  return retry(fmt::format("cut after {} bytes: {}; resume", partial_.size(), error.message()),
               error);
}

// Handled as a cut, so the held bytes stay. With 100 held and a 15 s deadline the log reads "cut
// after 100 bytes: stall: no byte in 15 s; resume".
ResumeState::Step ResumeState::read_deadline_passed(std::chrono::nanoseconds deadline) {
  return read_failed(
      Error(fmt::format("stall: no byte in {} s", seconds_text(deadline)), ErrorKind::timeout));
}

ResumeState::Step ResumeState::body_end() {
  // piece() has already refused any excess, so a difference here means a short body, which is kept
  // for the next try. Without an expected length, the end of the body counts as success.
  if (expected_ && partial_.size() != *expected_) {
    return retry(fmt::format("truncated ({} of {} bytes); resume", partial_.size(), *expected_),
                 plain(fmt::format("truncated: {} of {} bytes", partial_.size(), *expected_)));
  }
  return Step{Next::done, {}, std::nullopt};
}

}  // namespace quarvel::net
