// The built-in updater settings from the build's deployment values.
#include "core/update/builtin_settings.hpp"

#include <fmt/format.h>

#include "core/base/constants.hpp"
#include "core/text/base64.hpp"
#include "core/update/builtin_key.hpp"

namespace quarvel::update {

// Builds one endpoint per host and encodes the key file as Base64. In the format string four
// braces come out as two, so {{target}} and {{arch}} stay in the address as placeholders for
// fill_endpoint.
UpdaterSettings builtin_updater_settings() {
  UpdaterSettings settings;
  for (const auto host : {constants::origin_host, constants::mirror_host}) {
    settings.endpoints.push_back(
        fmt::format("https://{}:{}{}/launcher/latest-{{{{target}}}}-{{{{arch}}}}.json", host,
                    constants::content_port, constants::content_base_path));
  }
  settings.pubkey = text::base64_encode(builtin::key_file);
  return settings;
}

}  // namespace quarvel::update
