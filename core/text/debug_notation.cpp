// The debug notation of texts, lists and optional values.
#include "core/text/debug_notation.hpp"

#include <fmt/format.h>

namespace quarvel::text {

std::string debug_quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make it grow further.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Taken as unsigned, so that UTF-8 bytes from 0x80 upwards are not negative and do not fall
    // under the control character test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0)
      out += ", ";
    // Quoting each element keeps a comma inside a text distinct from the separator.
    out += debug_quoted(texts[i]);
  }
  out += "]";
  return out;
}

std::string debug_some(std::string_view inner) {
  return fmt::format("Some({})", inner);
}

std::string debug_optional(const std::optional<std::uint64_t>& value) {
  return value ? debug_some(std::to_string(*value)) : std::string(debug_none);
}

std::string debug_optional(const std::optional<std::string>& value) {
  // The inner quotes keep a text that reads None, written Some("None"), apart from a missing
  // value.
  return value ? debug_some(debug_quoted(*value)) : std::string(debug_none);
}

}  // namespace quarvel::text
