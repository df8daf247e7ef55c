// The safe-path test for relative paths from outside.
#include "core/text/safe_path.hpp"

#include <cstddef>

namespace quarvel::text {
namespace {

// Checks a path in two passes that keep no state between calls. The first scans bytes and refuses
// backslashes, colons and control characters; the second walks the parts between slashes and
// refuses empty, dot and metadata-folder names. Only a path whose last part has passed is
// accepted.
bool is_control_byte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

}  // namespace

bool is_safe_manifest_path(std::string_view text) {
  if (text.empty() || text.front() == '/')
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == ':' || is_control_byte(c))
      return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F)
        return false;
    }
  }
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    // Only the first part is compared, so ".PMH/x" is refused while "data/.pmh" passes.
    if (first && equals_ascii_nocase(part, metadata_folder_name))
      return false;
    if (slash == std::string_view::npos)
      return true;
    first = false;
    // For "a/" start becomes 2, the text's size, where substr is still valid and gives an empty
    // part; that is how a trailing slash is refused.
    start = slash + 1;
  }
}

}  // namespace quarvel::text
