// The text writers over nlohmann's serialiser: standard escapes, raw UTF-8, U+FFFD for bad bytes.
#include "core/json/writer.hpp"

#include <charconv>

namespace quarvel::json {

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i] (a byte of 0x80 or above), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length)
    return 0;
  if (byte(i + 1) < low || byte(i + 1) > high)
    return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
      return 0;
  }
  return length;
}

template <typename J>
std::string dump(const J& value, int indent) {
  // ensure_ascii off: everything but the quotation mark, the reverse solidus and control characters
  // is written as it is; replace: ill-formed UTF-8 becomes U+FFFD instead of an exception.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes written as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text, i);
      if (length == 0) {
        // Ill-formed text is rare (every text the reader gives is valid): the generic writer's
        // replacement rule decides it.
        out.resize(start);
        out += write_compact(Ordered(std::string(text)));
        return;
      }
      i += length - 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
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
  out.append(text.substr(plain));
  out += '"';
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
