// BLAKE2b-512 over bytes that arrive in pieces (the digest a package signature covers).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quarvel::update {

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// One running digest. Move-only; not thread-safe.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything given; the object is spent afterwards.
  Blake2b512Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Blake2b512Digest blake2b512(std::string_view bytes);

}  // namespace quarvel::update
