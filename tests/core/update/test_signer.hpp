// A minisign key pair made in the test, writing public-key and signature files as the signing tool
// does, for the updater's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/update/minisign.hpp"

namespace quarvel::testing {

class TestSigner {
 public:
  // A new Ed25519 key with a random key id, or with the given one.
  TestSigner();
  explicit TestSigner(const update::KeyId& id);
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const update::KeyId& key_id() const { return id_; }
  // The two-line public-key file, and its Base64 (the updater setting).
  std::string public_key_file() const;
  std::string pubkey_setting() const;

  // The four-line signature file of data ("ED": the signature over its BLAKE2b-512).
  std::string sign(std::string_view data, std::string_view trusted_comment) const;
  // The older whole-file form ("Ed": the signature over data itself).
  std::string sign_whole_file(std::string_view data, std::string_view trusted_comment) const;

 private:
  std::string signature_file(std::string_view algorithm, std::string_view signed_bytes,
                             std::string_view trusted_comment) const;
  std::string ed25519(std::string_view message) const;

  update::KeyId id_{};
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace quarvel::testing
