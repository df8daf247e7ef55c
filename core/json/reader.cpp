// The pull reader: white space, strings (with their UTF-8 check), numbers, literals, the nesting of
// arrays and objects, the iterative skip, and the error texts with their positions.
#include "core/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/json/string_scan.hpp"
#include "core/text/debug_notation.hpp"

namespace quarvel::json {

// The detail helpers below need the reader's bookkeeping (the colon of the last key).
class ReaderAccess {
 public:
  // Points at the colon next_key passed last, so it belongs to a key only until another key is
  // read.
  static std::size_t colon_offset(const Reader& r) { return r.colon_offset_; }

  // The common case of an unsigned field: 1 to 19 digits without a leading zero, then no fraction,
  // exponent or further digit, and at most max. Taken without the general number's steps;
  // anything else (a sign, a fraction, a longer or larger number, a leading zero, no number at
  // all) is left where it starts for the general path, which gives the value or the exact error.
  static bool plain_unsigned(Reader& r, std::uint64_t max, std::uint64_t& out) {
    const std::string_view in = r.in_;
    const int c = r.skip_white_space();
    // A leading '0' goes to the general path too, which tells a plain 0 from 0.5 and from the
    // forbidden 01.
    if (c < '1' || c > '9')
      return false;
    std::size_t at = r.pos_;
    // Nineteen nines are below 2^64 (about 1.8e19), so value cannot wrap here; a twentieth digit
    // is met below as a further digit and refused.
    const std::size_t end = std::min(in.size(), at + 19);
    std::uint64_t value = 0;
    while (at < end && in[at] >= '0' && in[at] <= '9')
      value = value * 10 + static_cast<std::uint64_t>(in[at++] - '0');
    if (at < in.size()) {
      const char next = in[at];
      if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E')
        return false;
    }
    if (value > max)
      return false;
    r.pos_ = at;
    out = value;
    return true;
  }
};

namespace {

// Outside 0 to 255, so no input byte returned by skip_white_space can be mistaken for it, not even
// NUL or 0xFF.
constexpr int end_of_input = -1;

// Compares by range, so the locale plays no part and bytes from 0x80 up, negative where char is
// signed, are simply no digits.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence starting at p (at most `avail` bytes), or 0 when it
// is ill-formed (overlong, a surrogate, above U+10FFFF, truncated).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
  // The lead byte fixes the length, and avail is tested before any byte past the first is read, so
  // a sequence cut off by the end of input gives 0. avail must be at least 1.
  const unsigned c = p[0];
  auto cont = [&](std::size_t k) { return (p[k] & 0xC0u) == 0x80u; };
  if (c < 0x80)
    return 1;
  // 0x80 to 0xBF are continuation bytes without a lead; 0xC0 and 0xC1 could only start overlong
  // forms of ASCII.
  if (c < 0xC2)
    return 0;
  if (c < 0xE0)
    return avail >= 2 && cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3)
      return 0;
    const unsigned c1 = p[1];
    // The second byte carries the range limits: after 0xE0 a value below 0xA0 would be overlong,
    // after 0xED one above 0x9F would be a surrogate (ED A0 80 is U+D800).
    const bool ok1 = c == 0xE0   ? (c1 >= 0xA0 && c1 <= 0xBF)
                     : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                 : cont(1);
    return ok1 && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4)
      return 0;
    const unsigned c1 = p[1];
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    const bool ok1 = c == 0xF0   ? (c1 >= 0x90 && c1 <= 0xBF)
                     : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                                 : cont(1);
    return ok1 && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Splits the code point into six-bit groups, highest first, behind a lead byte that tells the
// length: U+20AC becomes E2 82 AC. Surrogates are not refused here; scan_escape has sorted them
// out before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The shortest text that reads back as v, laid out as the common float printers do: plain decimals
// with ".0" for integral values below 1e16, "0.000ddd" down to 1e-5, else "d.ddde{exp}".
std::string format_double(double v) {
  // signbit rather than v < 0, so that -0.0 keeps its sign.
  std::string out = std::signbit(v) ? "-" : "";
  v = std::fabs(v);
  if (v == 0)
    return out + "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as v. Only digits and
  // exponent are taken from it and the layout is built anew: 1234.5 arrives as 1.2345e+03, so
  // digits is 12345 and exp10 is 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.')
      digits.push_back(c);
  }
  int exp10 = 0;
  const std::string_view exp_text = sci.substr(e_at + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // Zeros missing between the last digit and the point: 1500 has digits 15, kk 4 and k 2, and
  // prints 1500.0. A negative k puts the point inside or before the digits, as for 1234.5 with kk
  // 4 and k -1.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.0015 has digits 15 and kk -2, so two zeros go between the point and the digits.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Whether a number text that does not fit a double is too large (else it is too small and reads as
// zero): its decimal exponent in scientific form is not negative.
bool overflows(std::string_view text) {
  // text has passed scan_number, so it is not empty and a digit follows any exponent mark or sign;
  // the unchecked reads of text[0] and text[i] rely on that.
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::int64_t sci = 0;
  bool found = false;
  std::size_t int_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!found && text[i] != '0') {
      found = true;
      int_digits = 0;
    }
    if (found)
      ++int_digits;
  }
  if (found) {
    sci = static_cast<std::int64_t>(int_digits) - 1;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (!found) {
        if (text[i] == '0') {
          ++zeros;
        } else {
          found = true;
          // 0.001 passes two zeros before its first other digit, which gives exponent -3.
          sci = -(zeros + 1);
        }
      }
    }
  }
  if (!found)
    return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-')
      negative = text[i++] == '-';
    std::int64_t e = 0;
    for (; i < text.size(); ++i) {
      // Capped at 2^40 on each step, so a very long exponent cannot overflow e, while the cap is
      // still far beyond the range of a double.
      e = std::min<std::int64_t>(e * 10 + (text[i] - '0'), std::int64_t{1} << 40);
    }
    sci += negative ? -e : e;
  }
  // 1e400 gives 400 and is too large; 0.001e-400 gives -403 and is too small.
  return sci >= 0;
}

}  // namespace

// --- Positions and errors ---------------------------------------------------------------------

Error Reader::error_at(std::size_t offset, std::string_view message) const {
  offset = std::min(offset, in_.size());
  const std::string_view before = in_.substr(0, offset);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Error(fmt::format("{} at line {} column {}", message, line, offset - line_start),
               ErrorKind::parse);
}

// For a byte already consumed: pos_ is one past it, which makes the column one-based.
Error Reader::error_here(std::string_view message) const {
  return error_at(pos_, message);
}

// For a byte looked at but not consumed: the added one gives the column error_here would give
// after consuming it. At the end of input error_at clamps it.
Error Reader::peek_error(std::string_view message) const {
  return error_at(pos_ + 1, message);
}

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::signed_integer:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::floating:
      break;
  }
  return fmt::format("floating point `{}`", format_double(n.f));
}

std::string Reader::describe(std::string_view string_value) {
  // In the log's debug notation, so that a text reads the same in an error as in a log line.
  return "string " + text::debug_quoted(string_value);
}

// Names the value found by scanning it, so a malformed scalar gives its own syntax error in place
// of the type error. Scalars are consumed; arrays and objects are told by their first byte alone
// and stay unread.
Error Reader::type_error(std::string_view expected) {
  const int c = skip_white_space();
  if (c == end_of_input)
    return peek_error("EOF while parsing a value");
  std::string unexpected;
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto s = scan_ident(rest); !s)
        return std::move(s.error());
      unexpected = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      // Overwrites scratch_ when the string has escapes, so a view handed out earlier may not
      // survive a type error.
      auto s = scan_string(StringMode::read, scratch_);
      if (!s)
        return std::move(s.error());
      unexpected = describe(*s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c)))
        return peek_error("expected value");
      auto n = scan_number(true);
      if (!n)
        return std::move(n.error());
      unexpected = describe(*n);
    }
  }
  return error_here(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

// --- Tokens -------------------------------------------------------------------------------------

int Reader::skip_white_space() {
  const std::size_t n = in_.size();
  while (pos_ < n) {
    const char c = in_[pos_];
    // These four are the whole of JSON's white space; a form feed or a byte order mark ends the
    // run and is returned for the caller to judge.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
      return static_cast<unsigned char>(c);
    ++pos_;
  }
  return end_of_input;
}

// Takes the rest of a literal whose first letter is already consumed. Each byte is consumed before
// it is compared, so the error gives the column of the wrong one. What follows is not looked at:
// nullx passes with x unread.
Status Reader::scan_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size())
      return fail(error_here("EOF while parsing a value"));
    if (in_[pos_++] != expected)
      return fail(error_here("expected ident"));
  }
  return {};
}

Result<std::uint16_t> Reader::scan_hex4() {
  // Short input is reported at its end, whatever the bytes left in it are.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail(error_here("EOF while parsing a string"));
  }
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(in_[pos_++]);
    if (h < 0)
      return fail(error_here("invalid escape"));
    value = (value << 4) | static_cast<unsigned>(h);
  }
  return static_cast<std::uint16_t>(value);
}

// After the reverse solidus. In skip mode nothing is decoded and surrogates are not paired up.
Status Reader::scan_escape(StringMode mode, std::string& buffer) {
  if (pos_ >= in_.size())
    return fail(error_here("EOF while parsing a string"));
  const char c = in_[pos_++];
  // 0 stands for no simple escape; none of them decodes to NUL, so only 'u' gets past the test
  // below.
  char simple = 0;
  switch (c) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return fail(error_here("invalid escape"));
  }
  if (simple != 0) {
    if (mode == StringMode::read)
      buffer.push_back(simple);
    return {};
  }
  auto first = scan_hex4();
  if (!first)
    return fail(std::move(first.error()));
  // The four hex digits have been checked even so, but a skipped string may hold a lone surrogate
  // that a read would refuse.
  if (mode == StringMode::skip)
    return {};
  const std::uint16_t n1 = *first;
  // A trailing surrogate on its own: the message names the leading one, as the common readers do.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF)
    return fail(error_here("lone leading surrogate in hex escape"));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(buffer, n1);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : std::string_view("\\u")) {
    if (pos_ >= in_.size())
      return fail(error_here("EOF while parsing a string"));
    if (in_[pos_++] != expected)
      return fail(error_here("unexpected end of hex escape"));
  }
  auto second = scan_hex4();
  if (!second)
    return fail(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF)
    return fail(error_here("lone leading surrogate in hex escape"));
  // Each half carries ten bits, counted from 0x10000: D83D and DE00 give 0x10000 + 0xF400 + 0x200
  // = 0x1F600.
  append_utf8(buffer, 0x10000 + ((std::uint32_t{n1} - 0xD800) << 10) + (n2 - 0xDC00u));
  return {};
}

// Starts behind the opening quote and, on success, ends behind the closing one. Without an escape
// the result is a view of the input itself; with one, the pieces are gathered in buffer and the
// view lasts only until buffer next changes. In skip mode the returned text is not the decoded
// string and is not to be used.
Result<std::string_view> Reader::scan_string(StringMode mode, std::string& buffer) {
  const char* p = in_.data();
  const std::size_t n = in_.size();
  std::size_t start = pos_;  // first byte not yet copied into the buffer
  bool escaped = false;
  bool bad_utf8 = false;
  for (;;) {
    pos_ = detail::plain_run_end<true>(p, pos_, n);
    if (pos_ >= n)
      return fail(error_here("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(p[pos_]);
    if (c == '"') {
      std::string_view content;
      if (!escaped) {
        content = in_.substr(start, pos_ - start);
      } else {
        buffer.append(p + start, pos_ - start);
        content = buffer;
      }
      ++pos_;
      // Reported once the whole string is read, so syntax errors inside it take precedence.
      if (bad_utf8)
        return fail(error_here("invalid unicode code point"));
      return content;
    }
    if (c >= 0x80) {
      if (mode == StringMode::skip) {
        // A skipped string gets no UTF-8 check, so ill-formed bytes pass in it.
        ++pos_;
        continue;
      }
      const std::size_t len =
          utf8_sequence_length(reinterpret_cast<const unsigned char*>(p + pos_), n - pos_);
      if (len == 0) {
        // Passing a single byte lets the scan pick up again at the next well-formed sequence; the
        // flag keeps the failure for the closing quote.
        bad_utf8 = true;
        ++pos_;
      } else {
        pos_ += len;
      }
      continue;
    }
    if (c == '\\') {
      // Cleared at the first escape only: buffer may still hold an earlier string, and later
      // escapes add to what is gathered.
      if (!escaped) {
        escaped = true;
        buffer.clear();
      }
      if (mode == StringMode::read)
        buffer.append(p + start, pos_ - start);
      ++pos_;
      if (auto s = scan_escape(mode, buffer); !s)
        return fail(std::move(s.error()));
      start = pos_;
      continue;
    }
    // A raw control character.
    if (mode == StringMode::read)
      ++pos_;
    return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Expects pos_ on a minus or a digit and leaves it behind the number. The grammar is checked by
// hand, since from_chars would accept forms JSON forbids, such as 01. With evaluate false nothing
// beyond the grammar is worked out, and the result is not to be used as a value.
Result<Number> Reader::scan_number(bool evaluate) {
  const std::size_t start = pos_;
  const std::size_t n = in_.size();
  const bool negative = in_[pos_] == '-';
  if (negative)
    ++pos_;
  if (pos_ >= n)
    return fail(error_here("EOF while parsing a value"));
  const char lead = in_[pos_++];
  std::uint64_t significand = 0;
  bool too_long = false;
  if (lead == '0') {
    if (pos_ < n && is_digit(in_[pos_]))
      return fail(peek_error("invalid number"));
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<std::uint64_t>(lead - '0');
    for (; pos_ < n && is_digit(in_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Tests before multiplying whether the next step would pass 2^64 - 1: after
      // 1844674407370955161 a 5 still fits and a 6 does not. A wrapped significand is never used,
      // as too_long sends the number on to the double conversion.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        too_long = true;
      significand = significand * 10 + digit;
    }
  } else {
    return fail(error_here("invalid number"));
  }
  bool integral = true;
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n)
      return fail(peek_error("EOF while parsing a value"));
    if (!is_digit(in_[pos_]))
      return fail(peek_error("invalid number"));
    while (pos_ < n && is_digit(in_[pos_]))
      ++pos_;
    // The form decides, not the value: 1.0 and 1e3 are floats although they are whole.
    integral = false;
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-'))
      ++pos_;
    if (pos_ >= n)
      return fail(error_here("EOF while parsing a value"));
    if (!is_digit(in_[pos_++]))
      return fail(error_here("invalid number"));
    while (pos_ < n && is_digit(in_[pos_]))
      ++pos_;
    integral = false;
  }
  Number out{Number::Kind::floating};
  if (!evaluate)
    return out;
  if (integral && !too_long) {
    if (!negative) {
      out.kind = Number::Kind::unsigned_integer;
      out.u = significand;
      return out;
    }
    // -0 is a float, and so is anything below the 64-bit range.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::signed_integer;
      // Negated as unsigned, so that 2^63 becomes the lowest 64-bit integer without a signed
      // overflow.
      out.i = static_cast<std::int64_t>(0 - significand);
      return out;
    }
  }
  const std::string_view text = in_.substr(start, pos_ - start);
  double value = 0;
  // Integers too long for 64 bits come here as well and are rounded to a double.
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(text))
      return fail(error_here("number out of range"));
    // from_chars leaves value unchanged on this result, so the zero is set by hand with its sign:
    // -1e-400 reads as -0.0.
    value = negative ? -0.0 : 0.0;
  }
  out.f = value;
  return out;
}

// --- Values
// ---------------------------------------------------------------------------------------

Result<ValueType> Reader::peek() {
  // Consumes white space only, so peeking again gives the same answer. The first byte alone
  // decides: nope counts as null here and fails later in read_null.
  const int c = skip_white_space();
  switch (c) {
    case end_of_input:
      return fail(peek_error("EOF while parsing a value"));
    case 'n':
      return ValueType::null;
    case 't':
    case 'f':
      return ValueType::boolean;
    case '"':
      return ValueType::string;
    case '[':
      return ValueType::array;
    case '{':
      return ValueType::object;
    default:
      if (c == '-' || is_digit(static_cast<char>(c)))
        return ValueType::number;
      return fail(peek_error("expected value"));
  }
}

Status Reader::read_null() {
  const int c = skip_white_space();
  if (c == end_of_input)
    return fail(peek_error("EOF while parsing a value"));
  if (c != 'n')
    return fail(type_error("unit"));
  ++pos_;
  return scan_ident("ull");
}

Result<bool> Reader::read_bool() {
  const int c = skip_white_space();
  if (c == end_of_input)
    return fail(peek_error("EOF while parsing a value"));
  if (c == 't' || c == 'f') {
    ++pos_;
    if (auto s = scan_ident(c == 't' ? "rue" : "alse"); !s)
      return fail(std::move(s.error()));
    return c == 't';
  }
  return fail(type_error("a boolean"));
}

Result<Number> Reader::read_number() {
  const int c = skip_white_space();
  if (c == end_of_input)
    return fail(peek_error("EOF while parsing a value"));
  if (c == '-' || is_digit(static_cast<char>(c)))
    return scan_number(true);
  return fail(type_error("a number"));
}

Result<std::string> Reader::read_string() {
  auto s = read_string_view();
  if (!s)
    return fail(std::move(s.error()));
  return std::string(*s);
}

// The view points into the input or, for a string with escapes, into scratch_. Use or copy it
// before another string or key is read; read_string copies at once.
Result<std::string_view> Reader::read_string_view() {
  const int c = skip_white_space();
  if (c == end_of_input)
    return fail(peek_error("EOF while parsing a value"));
  if (c != '"')
    return fail(type_error("a string"));
  ++pos_;
  return scan_string(StringMode::read, scratch_);
}

// --- Nesting ----------------------------------------------------------------------------------

Status Reader::begin_array() {
  if (skip_white_space() != '[')
    return fail(type_error("a sequence"));
  // Tested before the bracket is consumed and depth_ raised, so a refused array leaves both as
  // they were.
  if (depth_ >= max_depth)
    return fail(peek_error("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  // One flag serves all levels: the next_element or next_key call that closes an inner container
  // has cleared it, so the outer one goes on to expect a comma.
  first_ = true;
  return {};
}

Status Reader::begin_object() {
  if (skip_white_space() != '{')
    return fail(type_error("a map"));
  // Arrays and objects share depth_, so the limit holds for any mixture of the two.
  if (depth_ >= max_depth)
    return fail(peek_error("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  first_ = true;
  return {};
}

// True leaves pos_ at the next element, which the caller must read in full before calling again;
// false means the bracket is consumed and the level left. For [1, 2] the calls give true, true,
// false.
Result<bool> Reader::next_element() {
  const bool first = first_;
  first_ = false;
  int c = skip_white_space();
  if (c == end_of_input)
    return fail(peek_error("EOF while parsing a list"));
  // Tested before the comma, so [] and the end after an element both close here, while [1,] goes
  // on to the trailing comma test.
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',')
      return fail(peek_error("expected `,` or `]`"));
    ++pos_;
    c = skip_white_space();
    if (c == end_of_input)
      return fail(peek_error("EOF while parsing a value"));
    if (c == ']')
      return fail(peek_error("trailing comma"));
  }
  return true;
}

// An empty optional means the object has ended. Otherwise the colon is consumed too and the value
// must be read next. The key may lie in scratch_, which reading the value can overwrite, so match
// or copy it first.
Result<std::optional<std::string_view>> Reader::next_key() {
  const bool first = first_;
  first_ = false;
  int c = skip_white_space();
  if (c == end_of_input)
    return fail(peek_error("EOF while parsing an object"));
  if (c == '}') {
    ++pos_;
    --depth_;
    return std::optional<std::string_view>{};
  }
  if (!first) {
    if (c != ',')
      return fail(peek_error("expected `,` or `}`"));
    ++pos_;
    c = skip_white_space();
    if (c == end_of_input)
      return fail(peek_error("EOF while parsing a value"));
    if (c == '}')
      return fail(peek_error("trailing comma"));
  }
  if (c != '"')
    return fail(peek_error("key must be a string"));
  ++pos_;
  auto key = scan_string(StringMode::read, scratch_);
  if (!key)
    return fail(std::move(key.error()));
  c = skip_white_space();
  if (c == end_of_input)
    return fail(peek_error("EOF while parsing an object"));
  if (c != ':')
    return fail(peek_error("expected `:`"));
  colon_offset_ = pos_;
  ++pos_;
  return std::optional<std::string_view>(*key);
}

// Walks one whole value with a loop and a stack of bits in place of recursion, so nesting is not
// held to max_depth, and depth_ and first_ stay as they were. key_next tells whether a key and its
// colon come before the next value.
Status Reader::skip_value() {
  // One bit per open level: set for an object, clear for an array.
  std::vector<std::uint64_t> bits;
  std::size_t depth = 0;
  bool key_next = false;
  for (;;) {
    if (key_next) {
      int k = skip_white_space();
      if (k == end_of_input)
        return fail(peek_error("EOF while parsing an object"));
      if (k != '"')
        return fail(peek_error("key must be a string"));
      ++pos_;
      if (auto s = scan_string(StringMode::skip, scratch_); !s)
        return fail(std::move(s.error()));
      k = skip_white_space();
      if (k == end_of_input)
        return fail(peek_error("EOF while parsing an object"));
      if (k != ':')
        return fail(peek_error("expected `:`"));
      ++pos_;
    }
    // One value; a non-empty array or object opens a level and goes on with its first member.
    int c = skip_white_space();
    if (c == end_of_input)
      return fail(peek_error("EOF while parsing a value"));
    if (c == 'n' || c == 't' || c == 'f') {
      ++pos_;
      if (auto s = scan_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !s)
        return s;
    } else if (c == '"') {
      ++pos_;
      if (auto s = scan_string(StringMode::skip, scratch_); !s)
        return fail(std::move(s.error()));
    } else if (c == '[' || c == '{') {
      ++pos_;
      const bool object = c == '{';
      const int next = skip_white_space();
      if (next == end_of_input) {
        return fail(
            peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
      }
      // An empty container opens no level and counts as a finished value.
      if (next == (object ? '}' : ']')) {
        ++pos_;
      } else {
        // Words stay in place when levels close, so a reused bit may be stale and is cleared for
        // an array as well as set for an object. Depth 70 uses bit 6 of word 1.
        if (depth / 64 == bits.size())
          bits.push_back(0);
        const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
        bits[depth / 64] = object ? (bits[depth / 64] | bit) : (bits[depth / 64] & ~bit);
        ++depth;
        key_next = object;
        continue;
      }
    } else if (c == '-' || is_digit(static_cast<char>(c))) {
      if (auto s = scan_number(false); !s)
        return fail(std::move(s.error()));
    } else {
      return fail(peek_error("expected value"));
    }
    // After a value: close the levels that end here, then step over the comma to the next member.
    for (;;) {
      if (depth == 0)
        return {};
      const bool object = ((bits[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1u) != 0;
      const char closing = object ? '}' : ']';
      c = skip_white_space();
      if (c == end_of_input) {
        return fail(
            peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
      }
      if (c == closing) {
        ++pos_;
        --depth;
        // A closed container is itself a finished value of the level above, so the test goes round
        // again: in [[1]] both brackets are taken by this loop.
        continue;
      }
      if (c != ',')
        return fail(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
      ++pos_;
      c = skip_white_space();
      if (c == end_of_input)
        return fail(peek_error("EOF while parsing a value"));
      if (c == closing)
        return fail(peek_error("trailing comma"));
      key_next = object;
      break;
    }
  }
}

// For use after the outermost value: white space may follow it, but anything else is an error, so
// that 1 2 does not pass as 1.
Status Reader::finish() {
  if (skip_white_space() != end_of_input)
    return fail(peek_error("trailing characters"));
  return {};
}

// --- Codec helpers ------------------------------------------------------------------------------

namespace detail {
namespace {

// The next value as a number; any other value is a type error naming what was expected.
Result<Number> read_number_value(Reader& r, std::string_view expected) {
  auto type = r.peek();
  if (!type)
    return fail(std::move(type.error()));
  if (*type != ValueType::number)
    return fail(r.type_error(expected));
  return r.read_number();
}

}  // namespace

// When the short path declines, it has consumed white space at most, so the general one starts
// afresh at the same value. An integer above max or below zero is an invalid value; a float is an
// invalid type even when whole, so 5.0 is refused.
Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view expected) {
  if (std::uint64_t plain = 0; ReaderAccess::plain_unsigned(r, max, plain))
    return plain;
  auto n = read_number_value(r, expected);
  if (!n)
    return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::unsigned_integer:
      if (n->u <= max)
        return n->u;
      break;
    case Number::Kind::signed_integer:
      break;
    case Number::Kind::floating:
      return fail(r.error_here(
          fmt::format("invalid type: {}, expected {}", Reader::describe(*n), expected)));
  }
  return fail(
      r.error_here(fmt::format("invalid value: {}, expected {}", Reader::describe(*n), expected)));
}

// Input without a minus arrives as unsigned_integer and is compared with max alone, so min is to
// be at most zero and max at least zero; the cast would turn a negative max into a huge bound.
Result<std::int64_t> read_signed(Reader& r, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  auto n = read_number_value(r, expected);
  if (!n)
    return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::unsigned_integer:
      if (n->u <= static_cast<std::uint64_t>(max))
        return static_cast<std::int64_t>(n->u);
      break;
    case Number::Kind::signed_integer:
      if (n->i >= min && n->i <= max)
        return n->i;
      break;
    case Number::Kind::floating:
      return fail(r.error_here(
          fmt::format("invalid type: {}, expected {}", Reader::describe(*n), expected)));
  }
  return fail(
      r.error_here(fmt::format("invalid value: {}, expected {}", Reader::describe(*n), expected)));
}

// Integers are accepted as well; above 2^53 the conversion may round them.
Result<double> read_double(Reader& r) {
  auto n = read_number_value(r, "f64");
  if (!n)
    return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::unsigned_integer:
      return static_cast<double>(n->u);
    case Number::Kind::signed_integer:
      return static_cast<double>(n->i);
    case Number::Kind::floating:
      break;
  }
  return n->f;
}

// Builds the tree with a loop: slot is where the next value goes, open holds the containers still
// being filled. begin_array and begin_object bound the nesting. In [1,[2]] slot moves from root to
// element 0, to element 1, then to that one's element 0.
Result<nlohmann::json> read_generic(Reader& r) {
  nlohmann::json root;
  // The open containers, innermost last. Only the innermost one grows, so the slots of the outer
  // ones stay where they are.
  std::vector<nlohmann::json*> open;
  nlohmann::json* slot = &root;
  for (;;) {
    auto type = r.peek();
    if (!type)
      return fail(std::move(type.error()));
    switch (*type) {
      case ValueType::null: {
        if (auto s = r.read_null(); !s)
          return fail(std::move(s.error()));
        *slot = nullptr;
        break;
      }
      case ValueType::boolean: {
        auto b = r.read_bool();
        if (!b)
          return fail(std::move(b.error()));
        *slot = *b;
        break;
      }
      case ValueType::number: {
        auto n = r.read_number();
        if (!n)
          return fail(std::move(n.error()));
        switch (n->kind) {
          case Number::Kind::unsigned_integer:
            *slot = n->u;
            break;
          case Number::Kind::signed_integer:
            *slot = n->i;
            break;
          case Number::Kind::floating:
            *slot = n->f;
            break;
        }
        break;
      }
      case ValueType::string: {
        auto s = r.read_string();
        if (!s)
          return fail(std::move(s.error()));
        *slot = std::move(*s);
        break;
      }
      case ValueType::array: {
        if (auto s = r.begin_array(); !s)
          return fail(std::move(s.error()));
        *slot = nlohmann::json::array();
        open.push_back(slot);
        break;
      }
      case ValueType::object: {
        if (auto s = r.begin_object(); !s)
          return fail(std::move(s.error()));
        *slot = nlohmann::json::object();
        open.push_back(slot);
        break;
      }
    }
    // The next slot to fill: in the innermost open container, closing finished ones.
    slot = nullptr;
    // Goes round again after each pop, since the end of an inner container may be followed at once
    // by the end of the outer one; with none left open, root is complete.
    while (slot == nullptr) {
      if (open.empty())
        return root;
      nlohmann::json& container = *open.back();
      if (container.is_array()) {
        auto more = r.next_element();
        if (!more)
          return fail(std::move(more.error()));
        if (*more) {
          // The null gives the element an address to fill; the next round overwrites it.
          container.push_back(nullptr);
          slot = &container.back();
        } else {
          open.pop_back();
        }
      } else {
        auto key = r.next_key();
        if (!key)
          return fail(std::move(key.error()));
        if (*key) {
          // A repeated key: the later value replaces the earlier one.
          slot = &container[std::string(**key)];
        } else {
          open.pop_back();
        }
      }
    }
  }
}

// Lets a record come as an object or as an array. is_object tells which, and is left unset when
// the value is neither. On success the container is already open, so the caller goes on with
// next_key or next_element.
Status expect_array_or_object(Reader& r, std::string_view record_name, bool& is_object) {
  auto type = r.peek();
  if (!type)
    return fail(std::move(type.error()));
  if (*type == ValueType::array) {
    is_object = false;
    return r.begin_array();
  }
  if (*type == ValueType::object) {
    is_object = true;
    return r.begin_object();
  }
  return fail(r.type_error(fmt::format("struct {}", record_name)));
}

Error invalid_length(const Reader& r, std::size_t position, std::string_view record_name,
                     std::size_t fields) {
  return r.error_here(fmt::format("invalid length {}, expected struct {} with {} {}", position,
                                  record_name, fields, fields == 1 ? "element" : "elements"));
}

// Reported at the repeated key's colon, not at pos_. Make it before the value is read, since an
// object in there would move colon_offset_ on.
Error duplicate_field(const Reader& r, std::string_view key) {
  return r.error_at(ReaderAccess::colon_offset(r), fmt::format("duplicate field `{}`", key));
}

// There is no key in the input to point at, so the error gives the place reading has reached.
Error missing_field(const Reader& r, std::string_view key) {
  return r.error_here(fmt::format("missing field `{}`", key));
}

// One past offset(), the same step peek_error takes for a byte not yet consumed.
Error trailing_elements(const Reader& r) {
  return r.error_at(r.offset() + 1, "trailing characters");
}

}  // namespace detail

Result<nlohmann::json> parse_value(std::string_view input) {
  return parse<nlohmann::json>(input);
}

}  // namespace quarvel::json
