// Standard padded Base64: encoding, and a decoder that takes only the canonical form.
//
// Written here rather than through OpenSSL's block functions: those take int lengths and their
// decoder accepts white space and non-zero padding bits, which this decoder must refuse.
#include "core/text/base64.hpp"

#include <array>
#include <cstdint>

namespace quarvel::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr signed char kInvalid = -1;

// Built at compile time as the inverse of kAlphabet. Every other byte, "=" included, stays at
// kInvalid, and the decoder relies on that to refuse misplaced padding.
constexpr std::array<signed char, 256> make_decode_table() {
  std::array<signed char, 256> table{};
  for (auto& v : table)
    v = kInvalid;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return table;
}

constexpr std::array<signed char, 256> kDecode = make_decode_table();

int value_of(char c) {
  // The cast keeps the index in 0 to 255 where char is signed.
  return kDecode[static_cast<unsigned char>(c)];
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8. The
  // code below fills exactly this many, so out never grows.
  out.resize((n + 2) / 3 * 4);
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Packs three bytes into 24 bits and reads them back as four 6-bit indexes: "Man" becomes
    // "TWFu".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One byte is left: its 8 bits fill two characters, the second padded with four zero bits. "M"
  // becomes "TQ==".
  if (i + 1 == n) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (i + 2 == n) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes this test and decodes to an empty string, not to none.
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding is accepted in the final group alone; in earlier groups "=" goes through value_of
    // and is refused.
    const bool last = i + 4 == text.size();
    const int a = value_of(text[i]);
    const int b = value_of(text[i + 1]);
    if (a < 0 || b < 0)
      return std::nullopt;
    const char c3 = text[i + 2];
    const char c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // Two characters carry 12 bits for one byte, so the low four of b are spare. "TQ==" passes
      // with Q = 16, while "TR==" with R = 17 is refused; each byte string thus has a single
      // accepted spelling.
      if ((b & 0x0F) != 0)
        return std::nullopt;  // padding bits must be zero
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      break;
    }
    // "=" here without a second "=" after it also ends up refused, since its value is -1.
    const int c = value_of(c3);
    if (c < 0)
      return std::nullopt;
    if (last && c4 == '=') {
      // Three characters carry 18 bits for two bytes, leaving two spare bits: "TWE=" passes,
      // "TWF=" does not.
      if ((c & 0x03) != 0)
        return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
      break;
    }
    const int d = value_of(c4);
    if (d < 0)
      return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace quarvel::text
