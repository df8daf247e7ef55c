// The percent-encode sets, the encoder and the decoder.
#include <array>

#include "core/url/url.hpp"

namespace quarvel::url {

// Escapes bytes as "%XX" and reads such escapes back. The encoder asks in_encode_set about each
// byte: controls and everything above 0x7E are escaped in every set, and a set only adds printable
// characters. No set holds '%', so escapes already in the text are not escaped a second time.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E)
    return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return in(" \"<>`");
    case EncodeSet::query:
      return in(" \"#<>");
    case EncodeSet::special_query:
      return in(" \"#<>'");
    case EncodeSet::path:
      return in(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, else the '%' is copied as it stands, as in "%4" or
    // "%zz". "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      // Decoded bytes are not scanned again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace quarvel::url
