// Helpers shared by the records tests: error texts without reader positions, and sample digests.
#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::records::test {

using text::HexDigest;

// The full text of an error with every " at line N column M" removed, so that a table can name
// the reader's message without pinning where the reader stopped.
inline std::string brief(const Error& e) {
  static const std::regex position(" at line [0-9]+ column [0-9]+");
  return std::regex_replace(e.full_text(), position, "");
}

// "" for a success, else brief() of the error: one column in a table for both outcomes.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string() : brief(r.error());
}

// Distinct well-formed digests (64 lower-case hex digits).
inline std::string digest(char c) {
  return std::string(64, c);
}

// The same digests as records hold them.
inline HexDigest hash_of(char c) {
  return HexDigest::from_text(digest(c));
}

}  // namespace quarvel::records::test
