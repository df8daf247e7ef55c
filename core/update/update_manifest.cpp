// Reading the update answer.
#include "core/update/update_manifest.hpp"

#include "core/json/reader.hpp"

namespace quarvel::update {

// Maps the three keys of an update answer onto the members of UpdateManifest and reads JSON text
// through that mapping, naming the update answer in a parse error; what the three texts hold is
// left to the updater.
constexpr auto json_record(json::Tag<UpdateManifest>) {
  return json::record<UpdateManifest>("UpdateManifest",
                                      json::required("version", &UpdateManifest::version),
                                      json::required("url", &UpdateManifest::url),
                                      json::required("signature", &UpdateManifest::signature));
}

Result<UpdateManifest> read_update_manifest(std::string_view json_text) {
  auto manifest = json::parse<UpdateManifest>(json_text);
  if (!manifest)
    return fail(std::move(manifest.error()).wrap("read update answer"));
  return manifest;
}

}  // namespace quarvel::update
