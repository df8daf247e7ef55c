// The answer of an update address: {"version", "url", "signature"}.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace quarvel::update {

struct UpdateManifest {
  std::string version;    // the offered launcher's version
  std::string url;        // https address of the package
  std::string signature;  // Base64 of the package's signature file
};

// Read by the strict JSON reader (other keys skipped; the three are required texts).
Result<UpdateManifest> read_update_manifest(std::string_view json_text);

}  // namespace quarvel::update
