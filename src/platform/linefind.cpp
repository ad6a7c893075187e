#include "platform/linefind.h"

#include <windows.h>
// after windows.h
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Whether any of the four bytes of v is LF or CR.
bool holdsLineEnd(uint32_t v) {
  constexpr uint32_t ones = 0x01010101u, highs = 0x80808080u;
  const uint32_t lf = v ^ 0x0A0A0A0Au, cr = v ^ 0x0D0D0D0Du;
  return ((((lf - ones) & ~lf) | ((cr - ones) & ~cr)) & highs) != 0;
}

using TFinder = const char* (*)(const char*, const char*);

}  // namespace

// Eight bytes a step: output lines are mostly long.
const char* findLineEndPortable(const char* p, const char* end) {
  while (end - p >= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    if (holdsLineEnd(a) || holdsLineEnd(b)) break;
    p += 8;
  }
  for (; p != end; ++p)
    if (isLineEnd(*p)) return p;
  return end;
}

// The build runs on processors without SSE2: only this function uses it.
__attribute__((target("sse2"))) const char* findLineEndSse2(const char* p, const char* end) {
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
    p += 16;
  }
  // Fewer than 16 bytes are left: a whole load would read past the end.
  return findLineEndPortable(p, end);
}

bool processorHasSse2() { return IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) != 0; }

const char* findLineEnd(const char* p, const char* end) {
  // Initialised once, thread-safe, on first use: no order of static
  // initialisation to depend on.
  static const TFinder chosen = processorHasSse2() ? findLineEndSse2 : findLineEndPortable;
  return chosen(p, end);
}

}  // namespace platform
