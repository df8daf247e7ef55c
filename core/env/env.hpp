// The prefixed environment settings and the platform name.
//
// A setting N is read as QUARVEL_N, then OSKIRA_N, then PELLMARSH_N; the first that counts as set
// decides and N alone is never read. Nothing is cached: every call reads the environment anew. Safe
// from any thread (the process never changes its environment after start-up, except in tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::env {

// The value of the first prefixed variable that is set and holds valid UTF-8, unchanged (an empty
// value counts as set and hides the later prefixes). A value that is not valid UTF-8 is skipped.
std::optional<std::string> env_setting(std::string_view name);

// Whether any of the three prefixed variables exists, whatever its value.
bool env_flag(std::string_view name);

// "linux-x86_64", "macos-universal" or "windows-x86_64": the PLATFORM setting when it equals one
// of the three exactly, else the platform this program was built for.
std::string_view platform_name();

}  // namespace quarvel::env
