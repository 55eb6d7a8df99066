#include "fix/codec/printable.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fix/codec/codec.h"

namespace fix {
namespace {

// The UTF-8 decoding rule of the printable form: the length of the valid UTF-8 sequence starting at
// p[0] (p[0] >= 0x80), or 0 when it is not valid (the decoder then consumes one
// byte and yields U+FFFD).
inline size_t validUtf8Length(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0)
      lo = 0xA0;  // no overlongs
    else if (c == 0xED)
      hi = 0x9F;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0)
      lo = 0x90;  // no overlongs
    else if (c == 0xF4)
      hi = 0x8F;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;  // 0x80..0xC1 (continuation or overlong lead), 0xF5..0xFF
}
}  // namespace

std::string formatFIXMessage(std::string_view msg) {
  // Invariant: out.size() >= o + (n - i), room for the rest copied 1:1.
  std::string out;
  out.resize(msg.size());
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  const size_t n = msg.size();
  size_t o = 0;  // bytes written to out
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes at a time: copy with SOH -> "|".
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(v) == 0) {
        const __m128i isSOH = _mm_cmpeq_epi8(v, _mm_set1_epi8(kSOH));
        const __m128i r = _mm_or_si128(_mm_andnot_si128(isSOH, v), _mm_and_si128(isSOH, _mm_set1_epi8('|')));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + o), r);
        i += 16;
        o += 16;
        continue;
      }
    }
#endif
    const unsigned char c = p[i];
    if (c < 0x80) {
      out[o++] = c == static_cast<unsigned char>(kSOH) ? '|' : static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = validUtf8Length(p + i, n - i);
    if (len != 0) {
      std::memcpy(out.data() + o, p + i, len);
      o += len;
      i += len;
    } else {
      // One invalid byte becomes three: grow for this and, with some slack,
      // for the rest.
      if (out.size() < o + 3 + (n - i - 1)) out.resize(o + 3 + (n - i - 1) + (n - i) / 2);
      out[o++] = '\xEF';
      out[o++] = '\xBF';
      out[o++] = '\xBD';
      ++i;
    }
  }
  out.resize(o);
  return out;
}

}  // namespace fix
