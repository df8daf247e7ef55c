// Placeholder replacement in update addresses.
#include "core/update/endpoint_template.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quarvel::update {
namespace {

// Fills an address by plain text replacement on a copy of it. Each value of the build is
// percent-encoded once, then put in place of three spellings of its placeholder. A placeholder
// with another name stays in the text as it was.
std::string encode_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    out += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement is not searched again within the
// same call.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, const RunningBuild& build) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> names = {{
      {"current_version", &build.current_version},
      {"target", &build.target},
      {"arch", &build.arch},
      {"bundle_type", &build.bundle_type},
  }};
  std::string out(endpoint);
  for (const auto& [name, value] : names) {
    const std::string encoded = encode_value(*value);
    // Five braces a side are two escaped pairs around the {} field: "target" gives "{{target}}".
    replace_all(out, fmt::format("{{{{{}}}}}", name), encoded);
    replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), encoded);
    replace_all(out, fmt::format("%7b%7b{}%7d%7d", name), encoded);
  }
  return out;
}

}  // namespace quarvel::update
