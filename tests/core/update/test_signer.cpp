// Ed25519 keys and minisign files through OpenSSL, for tests.
#include "tests/core/update/test_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/text/base64.hpp"
#include "core/update/blake2b.hpp"

namespace quarvel::testing {

struct TestSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner()
    : TestSigner([] {
        update::KeyId id{};
        if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
          throw std::runtime_error("random key id");
        return id;
      }()) {}

TestSigner::TestSigner(const update::KeyId& id) : id_(id), key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool ok =
      ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key_->pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok)
    throw std::runtime_error("Ed25519 key generation failed");
}

TestSigner::~TestSigner() = default;

std::string TestSigner::public_key_file() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &size) != 1)
    throw std::runtime_error("raw public key");
  std::string bytes = "Ed";
  bytes.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  bytes.append(reinterpret_cast<const char*>(raw), size);
  return "untrusted comment: minisign public key " + update::key_id_text(id_) + "\n" +
         text::base64_encode(bytes) + "\n";
}

std::string TestSigner::pubkey_setting() const {
  return text::base64_encode(public_key_file());
}

std::string TestSigner::ed25519(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t size = sizeof sig;
  const bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok)
    throw std::runtime_error("Ed25519 signing failed");
  return std::string(reinterpret_cast<const char*>(sig), size);
}

std::string TestSigner::signature_file(std::string_view algorithm, std::string_view signed_bytes,
                                       std::string_view trusted_comment) const {
  const std::string signature = ed25519(signed_bytes);
  std::string line = std::string(algorithm);
  line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  line += signature;
  const std::string global = ed25519(signature + std::string(trusted_comment));
  return "untrusted comment: signature from a test key\n" + text::base64_encode(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + text::base64_encode(global) +
         "\n";
}

std::string TestSigner::sign(std::string_view data, std::string_view trusted_comment) const {
  const auto digest = update::blake2b512(data);
  return signature_file(
      "ED", std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
      trusted_comment);
}

std::string TestSigner::sign_whole_file(std::string_view data,
                                        std::string_view trusted_comment) const {
  return signature_file("Ed", data, trusted_comment);
}

}  // namespace quarvel::testing
