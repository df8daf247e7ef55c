// Reading and ordering semantic versions.
#include "core/update/version.hpp"

#include <algorithm>

namespace quarvel::update {
namespace {

// Parses a version text into numbers and pre-release identifiers, and orders two such values.
// parse_version peels the text from the right, build part first, then pre-release, and what is
// left must be three numbers. compare_versions relies on the checks made there when it converts
// numeric identifiers again.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Nineteen digits at most always fit in 64 bits, so the loop cannot overflow. "0" is accepted,
// "01" is not.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19)
    return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s)
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == s.npos)
      return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // The build part is cut off first because it may hold a hyphen: "1.0.0+a-b" has no pre-release.
  const auto plus = text.find('+');
  if (plus != text.npos) {
    for (const auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id))
        return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  const auto dash = text.find('-');
  if (dash != text.npos) {
    for (const auto id : split(text.substr(dash + 1), '.')) {
      // An identifier made of digits must also pass number, which compare_versions later
      // dereferences without a check.
      if (!identifier_chars(id) || (all_digits(id) && !number(id)))
        return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3)
    return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch)
    return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y)
      return x < y ? -1 : 1;
  }
  // With equal numbers, the side without a pre-release is higher: 1.0.0 is above 1.0.0-rc.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      const auto nx = *number(x);
      const auto ny = *number(y);
      if (nx != ny)
        return nx < ny ? -1 : 1;
    } else if (xn != yn) {
      // The numeric side is lower: 1.0.0-2 comes before 1.0.0-rc.
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so length decides: 1.0.0-rc is below 1.0.0-rc.1.
  if (a.pre_release.size() == b.pre_release.size())
    return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace quarvel::update
