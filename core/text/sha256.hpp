// SHA-256 as 64 lower-case hex digits, streaming or over one buffer (OpenSSL EVP).
//
// The algorithm is fetched from OpenSSL once per process; update feeds the bytes straight to the
// digest without copying or allocating. A failure inside OpenSSL (only when it is broken or out
// of memory) throws std::runtime_error.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel::text {

using Sha256Digest = std::array<unsigned char, 32>;

// Streaming SHA-256. Not copyable; one owner thread at a time. A moved-from object starts over.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; the object starts over afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
std::string to_hex(const unsigned char* data, std::size_t size);
inline std::string to_hex(const Sha256Digest& d) {
  return to_hex(d.data(), d.size());
}

// Whether text is exactly 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

// Whether hex is digest written as 64 lower-case hex digits (byte for byte, as to_hex writes it),
// without making the text.
bool is_digest_of(std::string_view hex, const Sha256Digest& digest);

}  // namespace quarvel::text
