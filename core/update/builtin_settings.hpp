// The updater settings of a default build: the update addresses on the built-in origin and mirror
// hosts and the built-in public key.
#pragma once

#include "core/update/update_settings.hpp"

namespace quarvel::update {

// The two addresses "https://{host}:8093/quarvel/launcher/latest-{{target}}-{{arch}}.json", the
// origin host first, then the mirror host; the key is the Base64 text (152 characters) of the
// QUARVEL_UPDATE_KEY build setting's key file.
UpdaterSettings builtin_updater_settings();

}  // namespace quarvel::update
