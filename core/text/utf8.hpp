// UTF-8 validation, lossy conversion and the Unicode White_Space trim and split.
//
// Pure functions, thread-safe, with fast paths for runs of ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::text {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// bytes as UTF-8 with each ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (the Unicode "substitution of maximal subparts" practice).
std::string to_utf8_lossy(std::string_view bytes);

// bytes without leading and trailing characters of the Unicode White_Space property (ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). The input is
// expected to be valid UTF-8; an ill-formed sequence is never trimmed.
std::string_view trim_white_space(std::string_view text);

// The words of text between runs of White_Space characters (the set of trim_white_space), in
// order, never an empty word; quotes have no meaning. The text is walked by code point, so a byte
// of a multi-byte character is never taken for a separator; an ill-formed byte stays in its word.
std::vector<std::string_view> split_white_space(std::string_view text);

// The length in bytes of the White_Space character at the start of text (of the set above), or 0
// (also for an empty text).
std::size_t white_space_length(std::string_view text);

// The length in bytes of the character at the start of text: its well-formed sequence, or the
// maximal ill-formed subpart that to_utf8_lossy replaces (0 for an empty text).
std::size_t character_length(std::string_view text);

}  // namespace quarvel::text
