// The transient-failure rule: the error's kind first, its text second.
#include "core/net/transient.hpp"

#include <algorithm>
#include <string>

namespace quarvel::net {

// Classifies an error by its kind and, where that is inconclusive, by searching its full text for
// any of the marker strings.
bool is_transient_error(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::connect:
    case ErrorKind::timeout:
      return true;
    case ErrorKind::http_status:
    case ErrorKind::cancelled:
      return false;
    default:
      break;
  }
  std::string text = error.full_text();
  // Folds only A to Z, whatever the locale, because the markers are lower-case ASCII; other bytes
  // pass unchanged.
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::any_of(transient_texts.begin(), transient_texts.end(),
                     [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

}  // namespace quarvel::net
