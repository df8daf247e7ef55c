// Launcher versions in the semantic-versioning form and their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::update {

// MAJOR.MINOR.PATCH[-PRE.RELEASE][+BUILD]; build metadata is kept out of the order.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers, empty for a release
};

// The version text read strictly (no leading zeros in numbers, no empty identifiers, no "v"
// prefix, no white space); none when it is not a version.
std::optional<Version> parse_version(std::string_view text);

// <0, 0 or >0 as a is below, equal to or above b: numbers first, then a pre-release below its
// release, pre-release identifiers compared one by one (numeric below alphanumeric, numbers by
// value, others by bytes, fewer identifiers below more).
int compare_versions(const Version& a, const Version& b);

}  // namespace quarvel::update
