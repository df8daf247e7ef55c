// SHA-256 as 64 lower-case hex digits, streaming or over one buffer (OpenSSL EVP), and the digest
// as records name it (HexDigest).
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
Sha256Digest sha256_digest(std::string_view bytes);
std::string to_hex(const unsigned char* data, std::size_t size);
inline std::string to_hex(const Sha256Digest& d) {
  return to_hex(d.data(), d.size());
}

// Whether text is exactly 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

// A SHA-256 digest as records name it: written as 64 lower-case hex digits, held as its 32 bytes,
// so that a release of many files keeps no text per hash. It is read from any text: one that is
// not exactly 64 lower-case hex digits gives the value that names no digest (valid() false), which
// the acceptance rules refuse where they can say which record holds it. A plain value, safe to
// copy between threads.
class HexDigest {
 public:
  static constexpr std::size_t text_length = 64;

  // Names no digest.
  HexDigest() = default;
  explicit HexDigest(const Sha256Digest& bytes) : bytes_(bytes), valid_(true) {}
  // The SHA-256 of bytes.
  static HexDigest of(std::string_view bytes) { return HexDigest(sha256_digest(bytes)); }
  static HexDigest from_text(std::string_view text);

  bool valid() const { return valid_; }
  const Sha256Digest& bytes() const { return bytes_; }
  // The 64 digits; empty for the value that names no digest.
  std::string hex() const;
  // The 64 digits without a string of their own (all '0' for the value that names none).
  std::array<char, text_length> hex_array() const;
  void append_hex(std::string& out) const;
  // Whether text is exactly this digest's 64 digits; never for the value that names none.
  bool is_text(std::string_view text) const;

  friend bool operator==(const HexDigest&, const HexDigest&) = default;
  friend auto operator<=>(const HexDigest&, const HexDigest&) = default;

 private:
  Sha256Digest bytes_{};
  bool valid_ = false;
};

// For unordered containers: the digest's first bytes are already uniform.
struct HexDigestHash {
  std::size_t operator()(const HexDigest& digest) const noexcept;
};

}  // namespace quarvel::text
