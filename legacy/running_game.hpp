// Whether the earlier game runs now: the scan of the proc file system's process folders.
//
// The clean-up asks before its first root, before each further root and before the user data; a
// yes ends the pass as blocked. A process matches when the name of its "exe" link's target, or of
// its first argument (cmdline up to the first NUL), is "PELLMARSH.x86_64" exactly, or
// "PELLMARSH.exe" in any ASCII case (the Windows build under Wine carries that name in its
// cmdline). Names are taken as lossy text, trimmed, without trailing " (deleted)" marks, after
// the last "/" or "\". The launcher's own process is never looked at. Reads only; never fails:
// whatever cannot be read counts as no match. Blocking file work, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/legacy_env.hpp"

namespace quarvel::legacy {

// The earlier game runs (the proc scan of env's proc root, the own process passed over).
bool legacy_game_running(const LegacyEnv& env);

// Whether a process folder under processes (the proc root) other than own_id runs the earlier game.
bool proc_has_legacy_game(const std::filesystem::path& processes, std::uint32_t own_id);

// A process folder's name as a process id: an optional "+", then only digits, within 32 bits.
std::optional<std::uint32_t> process_id_of(std::string_view name);

// The program name in a link target or first argument (see above).
std::string program_name_of(std::string_view path);

// Whether name is one of the earlier game's program names.
bool is_legacy_program_name(std::string_view name);

}  // namespace quarvel::legacy
