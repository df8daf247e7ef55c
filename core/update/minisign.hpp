// Package signatures in the minisign format: the public key, the signature file and their check.
//
// A public key file is two lines: "untrusted comment: ..." and the Base64 of "Ed", an 8-byte key id
// and the 32-byte Ed25519 public key. A signature file is four lines: "untrusted comment: ...", the
// Base64 of the algorithm "ED", the key id and the 64-byte Ed25519 signature of the file's
// BLAKE2b-512 digest, "trusted comment: {text}", and the Base64 of the global signature: Ed25519
// over the 64 signature bytes followed by the trusted comment's text. The older whole-file
// algorithm "Ed" (the file itself signed, not its digest) is refused. Base64 is read strictly.
// Pure functions, thread-safe. Errors are invalid (a file that does not read, a check that fails).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/update/blake2b.hpp"

namespace quarvel::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from its file's text.
Result<MinisignKey> parse_public_key_file(std::string_view text);
// The key from the updater setting: the Base64 of the key file (152 characters).
Result<MinisignKey> parse_public_key_setting(std::string_view base64_text);

Result<MinisignSignature> parse_signature_file(std::string_view text);

// The key id as the key file's comment shows it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

// Checks that signature is of key, over digest, and that its trusted comment is exactly
// expected_comment (compared whole, after its own signature verified).
Status verify_signature(const MinisignKey& key, const MinisignSignature& signature,
                        const Blake2b512Digest& digest, std::string_view expected_comment);

}  // namespace quarvel::update
