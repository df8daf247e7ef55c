// Reading minisign keys and signatures and checking them with Ed25519.
#include "core/update/minisign.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/text/base64.hpp"

namespace quarvel::update {
namespace {

// Turns key and signature texts into fixed-size arrays and checks a BLAKE2b-512 digest against
// them. Both parsers split the text into lines, test the line count and comment prefixes, then
// decode the Base64 lines to an exact length before copying fields out by offset. verify_signature
// takes the parsed values and passes only if the key id, the signature, the signed comment and the
// expected comment all agree. Every refusal is returned as an error of kind invalid.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view key_algorithm = "Ed";
constexpr std::string_view hashed_algorithm = "ED";
// Enough for the four lines of a signature file with a long comment; anything longer is refused.
constexpr std::size_t max_file_bytes = 8192;

Error invalid(std::string message) {
  return Error(std::move(message), ErrorKind::invalid);
}

// The lines of text, each without its "\n" (and a "\r" before it); one final line end allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a further "\n" end is npos, and substr then takes the rest of the text as the last
    // line.
    auto line = text.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.npos)
      break;
    // After a final "\n" this leaves text empty and the loop ends, so "a\nb\n" gives two lines;
    // "a\nb\n\n" gives a third, empty one.
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads exactly N bytes whatever the length of bytes, so the caller must have checked that length;
// here decode_line does it.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(bytes.begin(), N, reinterpret_cast<char*>(out.data()));
}

// size counts decoded bytes, not Base64 characters. Bad Base64 and a wrong length both give
// nullopt, which lets callers cut the result at fixed offsets.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = text::base64_decode(line);
  if (!bytes || bytes->size() != size)
    return std::nullopt;
  return bytes;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    const std::array<std::uint8_t, 64>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest name is passed because Ed25519 does its own hashing and OpenSSL takes the message
  // whole, in one call.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Only 1 means a match; 0 and negative results both count as a failed check.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

Result<MinisignKey> parse_public_key_file(std::string_view text) {
  // The cut bounds the work of splitting; the size test below looks at the uncut text, so an
  // overlong file is refused rather than read in part.
  const auto lines = lines_of(text.substr(0, max_file_bytes));
  if (text.size() > max_file_bytes || lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return fail(invalid("public key: not a two-line key file"));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key.
  const auto bytes = decode_line(lines[1], 42);
  if (!bytes || !bytes->starts_with(key_algorithm))
    return fail(invalid("public key: not an Ed25519 key line"));
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.public_key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<MinisignKey> parse_public_key_setting(std::string_view base64_text) {
  const auto file = text::base64_decode(base64_text);
  if (!file)
    return fail(invalid("public key: not Base64"));
  return parse_public_key_file(*file);
}

Result<MinisignSignature> parse_signature_file(std::string_view text) {
  const auto lines = lines_of(text.substr(0, max_file_bytes));
  if (text.size() > max_file_bytes || lines.size() != 4 ||
      !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return fail(invalid("signature: not a four-line signature file"));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature on the
  // fourth line is 64 bare bytes.
  const auto sig = decode_line(lines[1], 74);
  const auto global = decode_line(lines[3], 64);
  if (!sig || !global)
    return fail(invalid("signature: a signature line does not read"));
  // "Ed" and "ED" differ only in case, so the comparison must stay case-sensitive.
  if (sig->starts_with(key_algorithm))
    return fail(invalid("signature: the whole-file algorithm is refused; sign the file's hash"));
  if (!sig->starts_with(hashed_algorithm))
    return fail(invalid("signature: unknown algorithm"));
  MinisignSignature out;
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  // Kept without its prefix, since the global signature is checked over the comment text alone.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_into(out.global_signature, *global);
  return out;
}

// Printed from the last byte to the first, as a little-endian number: bytes 01 02 03 04 05 06 07
// 08 give "0807060504030201".
std::string key_id_text(const KeyId& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it)
    out += fmt::format("{:02X}", *it);
  return out;
}

Status verify_signature(const MinisignKey& key, const MinisignSignature& signature,
                        const Blake2b512Digest& digest, std::string_view expected_comment) {
  // Checked first so that a signature from another key is reported with both ids instead of as a
  // plain mismatch.
  if (signature.key_id != key.key_id) {
    return fail(invalid(fmt::format("signature: made with key {}, expected key {}",
                                    key_id_text(signature.key_id), key_id_text(key.key_id))));
  }
  // The signed message is the 64 raw digest bytes, not their hex text.
  const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (!ed25519_verify(key.public_key, signature.signature, digest_bytes))
    return fail(invalid("signature: does not verify"));
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.public_key, signature.global_signature, global_message))
    return fail(invalid("signature: the trusted comment does not verify"));
  // Compared only after the global signature has verified, so the comment quoted in this error is
  // one the key signed.
  if (signature.trusted_comment != expected_comment) {
    return fail(invalid(fmt::format("signature: trusted comment \"{}\", expected \"{}\"",
                                    signature.trusted_comment, expected_comment)));
  }
  return {};
}

}  // namespace quarvel::update
