// Host parsing: the domain rules, the IPv4 number forms and the opaque host.
#include "core/url/host.hpp"

#include <cstdint>
#include <vector>

#include "core/url/url.hpp"

namespace quarvel::url::detail {
namespace {

// Turns the host part of a URL into its serialized form, or none. For a special scheme parse_host
// decodes and lower-cases the text, refuses forbidden characters, and then sends a name whose last
// label looks like a number through the IPv4 path, which yields dotted decimal or a refusal; other
// names are returned as domains. An opaque host is only checked and encoded. The explicit length
// 17 is needed because the list starts with a NUL.
constexpr std::string_view forbidden_host_chars = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);

bool is_forbidden_host(unsigned char c) {
  return forbidden_host_chars.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == s.npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; values past 2^32 are capped there, which
// every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty())
    return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // The cap keeps long inputs from overflowing: one more step multiplies by at most 16, well
  // within 64 bits. It lies above the largest limit in parse_ipv4, so a capped value is still
  // refused.
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : in) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix)
      return std::nullopt;
    value = value * radix + digit;
    if (value > cap)
      value = cap;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == last.npos)
    return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed; any other empty part fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n)
      return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. In "127.1" there are two numbers,
  // so the last must be below 2^24, and the address is 127 * 2^24 + 1, written 127.0.0.1.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit)
    return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty())
      out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[')
    return std::nullopt;  // IPv6 is not supported
  if (!special) {
    for (const char c : input) {
      if (is_forbidden_host(static_cast<unsigned char>(c)))
        return std::nullopt;
    }
    // '%' is neither forbidden here nor encoded, so existing escapes stay as they are.
    return percent_encode(input, EncodeSet::c0_control);
  }
  // Decoding comes before every check below, so an escaped character is judged like a plain one:
  // "%2E" separates labels and "%2F" is refused.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x7F)
      return std::nullopt;  // no IDNA: a non-ASCII host does not parse
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty())
    return std::nullopt;
  // Runs after lower-casing, so "XN--" is caught too.
  for (const auto label : split_dots(domain)) {
    if (label.starts_with("xn--"))
      return std::nullopt;  // no IDNA: a Punycode label is not checked, so not accepted
  }
  for (const char c : domain) {
    if (is_forbidden_domain(static_cast<unsigned char>(c)))
      return std::nullopt;
  }
  if (ends_in_number(domain))
    return parse_ipv4(domain);
  return domain;
}

}  // namespace quarvel::url::detail
