// The scan for the end of a run of string content that is copied as it stands, shared by the
// reader and the direct string writer (16 bytes at a time where SSE2 is there).
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarvel::json::detail {

// The index of the first byte at or after `i` (and before `n`) that ends a plain run: a quotation
// mark, a reverse solidus, a control character, and with stop_at_multibyte a byte of a multi-byte
// UTF-8 sequence (the reader checks those; the writer has checked the whole text before). n when
// there is none.
template <bool stop_at_multibyte>
inline std::size_t plain_run_end(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i special;
    if constexpr (stop_at_multibyte) {
      // As signed bytes, everything below 0x20 and everything from 0x80 up compares less than 0x20.
      special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    } else {
      // Unsigned v <= 0x1F exactly when v minus 0x1F (saturated at zero) is zero.
      special = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
    }
    special =
        _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_multibyte && c >= 0x80))
      return i;
  }
  return n;
}

}  // namespace quarvel::json::detail
