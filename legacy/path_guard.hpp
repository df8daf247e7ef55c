// The clean-up's path guard and the path comparisons it is built on.
//
// Before the clean-up reads a folder as an old installation, and before it removes anything by
// path, legacy_path_guard decides whether the path may be touched at all: it refuses relative and
// short paths, "..", the product's folders, system and profile folders, the launcher's own folders
// and the program, and anything overlapping the current install. Each refusal is one fixed
// sentence (an Error of kind invalid without causes). It reads the file system only to resolve
// the protected folders (realpath); it writes nothing and logs nothing. Safe from any thread.
//
// Paths are split by the POSIX rules here: "/" is the only separator, a leading "/" gives the root
// component "/", empty and "." elements give nothing, ".." is a parent component and every other
// element is a name as written ("/srv" has two components, ".../QUARVEL/" ends in "QUARVEL").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "legacy/legacy_env.hpp"

namespace quarvel::legacy {

// The components of a path, as written: "/" first for an absolute path, then the elements.
std::vector<std::string> path_components(std::string_view path);

// A component as text (invalid UTF-8 replaced by U+FFFD), lower-cased in ASCII when fold is on.
std::string component_key(std::string_view component, bool fold);
// The keys of all components of path, in order.
std::vector<std::string> path_component_keys(const std::filesystem::path& path, bool fold);

// The path by which installation roots are told apart: the canonical path (the path as given when
// it cannot be canonicalized). Roots compare by its bytes, component by component.
std::filesystem::path legacy_root_path(const std::filesystem::path& path);

// The one text by which a removed root is recorded (completedRoots) and compared with the recorded
// ones, byte for byte: the bytes of legacy_root_path when they are well-formed UTF-8 and do not
// begin with '%' (the form earlier records hold), else '%' followed by that path with every '%'
// and every byte outside a well-formed sequence written %XX (upper-case hex). Two roots whose
// paths differ only in ill-formed bytes thus get two keys, and the record stays valid JSON text.
std::string legacy_root_key(const std::filesystem::path& path);

// The root a recorded key names: the inverse of legacy_root_key (a text of the plain form, or one
// that does not decode, as it stands).
std::filesystem::path legacy_root_of_key(std::string_view key);

// Whether a is b or one of its ancestors, comparing component keys (false when a has none).
bool is_same_or_ancestor(const std::filesystem::path& a, const std::filesystem::path& b, bool fold);

// Ok, or the sentence of the first check that refuses path.
Status legacy_path_guard(const LegacyEnv& env, const std::filesystem::path& path);

}  // namespace quarvel::legacy
