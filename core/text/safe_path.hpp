// The one safe-path test for relative paths from outside (manifest paths and its exe, news picture
// paths, the earlier game's listed files): is_safe_manifest_path.
//
// A pure function of the text, safe from any thread. It decides whether a path may be joined to a
// folder of the launcher's: nothing in it can lead out of that folder, into the install folder's
// metadata folder, or to a name that a file system treats specially.
#pragma once

#include <string_view>

namespace quarvel::text {

// The install folder's metadata folder, which no path from outside may lead into.
inline constexpr std::string_view metadata_folder_name = ".pmh";

// Whether text is a safe relative '/'-separated path from outside: not empty, no leading '/', no
// '\' or ':', no empty, "." or ".." part, no control character (U+0000..U+001F, U+007F and
// U+0080..U+009F), and a first part that is not the metadata folder ".pmh" (in any ASCII case, as
// file systems that ignore case would open that folder). Never fails.
bool is_safe_manifest_path(std::string_view text);

}  // namespace quarvel::text
