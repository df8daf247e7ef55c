// The rules that accept or refuse a release manifest (its paths by the one safe-path test of
// core/text/safe_path.hpp), the one test of the product, and the chunk address helpers.
//
// Pure functions, safe from any thread; check_manifest also reads the platform name from the
// environment. Errors are single texts without a cause (invalid, hash_mismatch or wrong_product),
// except the parse error, which is "parse manifest" over the reader's error (parse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/constants.hpp"
#include "core/base/error.hpp"
#include "core/records/manifest.hpp"
#include "core/text/safe_path.hpp"

namespace quarvel::records {

// The only manifest format number accepted.
inline constexpr std::uint32_t manifest_schema = 1;
// The product identifier a manifest's game must equal, byte for byte.
inline constexpr std::string_view manifest_game = "quarvel";
// Bound on a chunk's raw size s and stored size z; equal to the limit passes.
inline constexpr std::uint64_t max_chunk_bytes = constants::max_outside_bytes;
// Characters (not bytes) that short_hash keeps.
inline constexpr std::size_t short_hash_length = 12;
// The install folder's metadata folder; no manifest path may lead into it (the safe-path test of
// core/text/safe_path.hpp refuses it).
inline constexpr std::string_view metadata_folder_name = text::metadata_folder_name;

// The one test of the product, for a fetched, an installed or a handed-in manifest: the text
// "this build is not QUARVEL" (wrong_product, also the page's code) when its game is not
// manifest_game.
inline constexpr std::string_view wrong_product_text = "this build is not QUARVEL";
Status check_product(const Manifest& manifest);

// Reads and bounds a manifest, in this order, the first failure winning: parse ("parse manifest"),
// schema, then each file in list order (path, sha256 form, then each chunk's h form, s and z
// limits and the running sum; then the sum against size), then exe. Last, a manifest that names one
// path twice ("duplicate path in manifest: {}") or a path both as a file and as a folder of another
// file ("path in manifest is both a file and a folder: {}", naming that path) is refused, since no
// install folder can hold it. Linear in the manifest's size.
Result<Manifest> validate_manifest(std::string_view bytes);

// The rules of validate_manifest after the parse, on a record already read: what
// validate_manifest(text) gives for a text that reads as manifest.
Status check_manifest_record(const Manifest& manifest);

// Accepts a fetched manifest: when expected_sha256 is given, the SHA-256 of bytes must equal it as
// text before anything is parsed ("manifest hash does not match channels.json"); then
// validate_manifest; then game ("this build is not QUARVEL"); then channel, and after it platform
// against env::platform_name() ("manifest is for another channel or platform").
Result<Manifest> check_manifest(std::optional<std::string_view> expected_sha256,
                                std::string_view channel, std::string_view bytes);

// "{base without trailing '/'}/chunks/{first two hex digits}/{hash}.zst", or "invalid chunk hash"
// (invalid) when hash names no digest.
Result<std::string> chunk_url(std::string_view base, const HexDigest& hash);

// The first 12 characters of text (UTF-8 characters, not bytes), or all of it when shorter.
std::string short_hash(std::string_view text);
// The first 12 hex digits of hash (none for the value that names no digest).
std::string short_hash(const HexDigest& hash);

}  // namespace quarvel::records
