// UTF-8 validation, lossy conversion by maximal subparts, and the White_Space trim.
#include "core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarvel::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// How far the well-formed prefix at the start of bytes reaches. A well-formed sequence gives its
// length and valid; otherwise length is the maximal subpart to replace by one U+FFFD (at least 1),
// following the Unicode table of well-formed byte sequences: only the second byte has a narrowed
// range (E0, ED, F0, F4), every later byte is 80..BF.
struct Step {
  std::size_t length;
  bool valid;
};

Step decode_step(const unsigned char* p, std::size_t left) {
  const unsigned char lead = p[0];
  if (lead < 0x80)
    return {1, true};
  std::size_t need;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0)
      low = 0xA0;  // lower is overlong
    if (lead == 0xED)
      high = 0x9F;  // higher is a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0)
      low = 0x90;  // lower is overlong
    if (lead == 0xF4)
      high = 0x8F;  // higher is beyond U+10FFFF
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF: never a lead
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= left)
      return {i, false};
    const unsigned char b = p[i];
    if (b < low || b > high)
      return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {need, true};
}

// The length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix(const unsigned char* p, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0)
      break;
  }
  while (i < size && p[i] < 0x80)
    ++i;
  return i;
}

// The length of the White_Space character at the start of text, or 0. The patterns are the exact
// well-formed encodings, so an ill-formed sequence never matches.
std::size_t leading_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = p[0];
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D))
    return 1;
  if (c < 0x80)
    return 0;
  if (c == 0xC2 && n >= 2 && (p[1] == 0x85 || p[1] == 0xA0))
    return 2;
  if (n < 3)
    return 0;
  if (c == 0xE1 && p[1] == 0x9A && p[2] == 0x80)
    return 3;  // U+1680
  if (c == 0xE2 && p[1] == 0x80) {
    const unsigned char d = p[2];
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)
      return 3;
    return 0;
  }
  if (c == 0xE2 && p[1] == 0x81 && p[2] == 0x9F)
    return 3;  // U+205F
  if (c == 0xE3 && p[1] == 0x80 && p[2] == 0x80)
    return 3;  // U+3000
  return 0;
}

// The length of the White_Space character at the end of text, or 0. A lead byte never continues
// another sequence, so a match found from the end is the same character a decoder from the start
// would see.
std::size_t trailing_space(std::string_view text) {
  const std::size_t n = text.size();
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if (last < 0x80)
    return leading_space(text.substr(n - 1));
  for (std::size_t len = 2; len <= 3 && len <= n; ++len) {
    if (leading_space(text.substr(n - len)) == len)
      return len;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    i += ascii_prefix(p + i, size - i);
    if (i == size)
      break;
    const Step step = decode_step(p + i, size - i);
    if (!step.valid)
      return false;
    i += step.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes))
    return std::string(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::string out;
  out.reserve(size + size / 2);
  std::size_t run_start = 0;  // start of the well-formed run not yet copied
  std::size_t i = 0;
  while (i < size) {
    i += ascii_prefix(p + i, size - i);
    if (i == size)
      break;
    const Step step = decode_step(p + i, size - i);
    if (!step.valid) {
      out.append(bytes.substr(run_start, i - run_start));
      out.append(kReplacement);
      run_start = i + step.length;
    }
    i += step.length;
  }
  out.append(bytes.substr(run_start));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = leading_space(text);
    if (n == 0)
      break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = trailing_space(text);
    if (n == 0)
      break;
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t space = leading_space(text.substr(i));
    if (space > 0) {
      if (i > word_start)
        words.push_back(text.substr(word_start, i - word_start));
      i += space;
      word_start = i;
      continue;
    }
    i += decode_step(p + i, text.size() - i).length;
  }
  if (text.size() > word_start)
    words.push_back(text.substr(word_start));
  return words;
}

std::size_t white_space_length(std::string_view text) {
  return text.empty() ? 0 : leading_space(text);
}

std::size_t character_length(std::string_view text) {
  if (text.empty())
    return 0;
  return decode_step(reinterpret_cast<const unsigned char*>(text.data()), text.size()).length;
}

}  // namespace quarvel::text
