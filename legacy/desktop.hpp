// Outside Windows: the earlier launcher's desktop entries, the old AppImages they start and its
// link-scheme association in mimeapps.list.
//
// Reads and changes only: the data folder's "applications" (XDG data, ~/.local/share) with its
// direct entries named "*pellmarsh*.desktop" (ASCII case ignored), the AppImages named
// "pellmarsh-launcher*.appimage" that their absolute Exec programs name, and the lines
// "x-scheme-handler/pellmarsh=" of "applications/mimeapps.list" and of the config base's
// "mimeapps.list" (the latter only when the config base is absolute). An entry goes only when it
// points into what the clean-up removed: an old AppImage removed here (or already gone), or a
// program in one of the removed roots. Entries that cannot be read, links, folders, relative
// programs and everything else stay; icons are never touched. The AppImage or program running now
// and AppImages under a QUARVEL or OSKIRA folder are kept, and an AppImage goes only when its
// canonical path passes the path guard, unlinked in its folder's descriptor. Never fails: every
// failure is skipped. Blocking file work on the clean-up's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "legacy/legacy_env.hpp"

namespace quarvel::legacy {

// Removes what is described above and returns the bytes freed (the sizes of the removed AppImages
// and entries). removed_roots are the keys of the roots the clean-up removed (completedRoots).
std::uint64_t remove_desktop_integration(const LegacyEnv& env,
                                         const std::vector<std::string>& removed_roots);

// Drops the scheme association lines (leading white space ignored, case-sensitive) of the file at
// path, keeping every other byte; writes only when a line was dropped (atomically, keeping the
// file's mode) and logs it. A path that is not a real file is left alone. Fails only on reading or
// writing the file.
Status strip_scheme_handler(const std::filesystem::path& path);

// The program of an Exec value: quotes (" or ') group and are dropped, a backslash keeps the next
// character, white space outside quotes ends it.
std::string exec_program_token(std::string_view value);

}  // namespace quarvel::legacy
