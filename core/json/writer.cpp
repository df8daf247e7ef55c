// The text writers over nlohmann's serialiser: standard escapes, raw UTF-8, U+FFFD for bad bytes.
#include "core/json/writer.hpp"

#include <charconv>

#include "core/json/string_scan.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::json {

namespace {

template <typename J>
std::string dump(const J& value, int indent) {
  // ensure_ascii off: everything but the quotation mark, the reverse solidus and control characters
  // is written as it is; replace: ill-formed UTF-8 becomes U+FFFD instead of an exception.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Ill-formed text is rare (every text the reader gives is valid): the generic writer's
  // replacement rule decides it.
  if (!text::is_valid_utf8(text)) {
    out += write_compact(Ordered(std::string(text)));
    return;
  }
  out += '"';
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;  // start of the run of bytes written as they are
  for (;;) {
    // Multi-byte characters are written as they are: the whole text is well-formed.
    const std::size_t end = detail::plain_run_end<false>(p, i, n);
    out.append(p + i, end - i);
    if (end == n)
      break;
    i = end + 1;
    const auto c = static_cast<unsigned char>(p[end]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out += '"';
}

void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out += ':';
}

void append_unsigned(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

std::string write_compact(const Ordered& value) {
  return dump(value, -1);
}
std::string write_pretty(const Ordered& value) {
  return dump(value, 2);
}
std::string write_compact(const Sorted& value) {
  return dump(value, -1);
}
std::string write_pretty(const Sorted& value) {
  return dump(value, 2);
}

}  // namespace quarvel::json
