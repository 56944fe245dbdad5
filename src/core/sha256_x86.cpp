// SHA-256 compression with the x86 SHA extensions. This is the only file built
// with -msha -msse4.1; nothing here runs before sha256.cpp has checked CPUID.
//
// The SHA instructions keep the state as two registers, ABEF and CDGH (with
// A in the highest lane), and take two rounds per sha256rnds2 from the low
// half of the message-plus-constant register. Each group of four rounds also
// advances the message schedule by four words with sha256msg1/sha256msg2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/sha256_constants.hpp"

namespace tervane::sha256_detail {

namespace {

inline __m128i round_constants(int group) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(&k_round[4 * group]));
}

// Four rounds on message words `x` (group g). When `Extend`, also finishes the
// schedule words of group g+1 in `next` (sha256msg2). When `Start`, begins the
// words of group g+3 in `prev` (sha256msg1).
template <bool Extend, bool Start>
__attribute__((always_inline)) inline void four_rounds(__m128i& abef, __m128i& cdgh, int group, __m128i x,
                                                       __m128i& prev, __m128i& next) {
  __m128i msg = _mm_add_epi32(x, round_constants(group));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
  if constexpr (Extend) {
    next = _mm_add_epi32(next, _mm_alignr_epi8(x, prev, 4));
    next = _mm_sha256msg2_epu32(next, x);
  }
  msg = _mm_shuffle_epi32(msg, 0x0e);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
  if constexpr (Start) prev = _mm_sha256msg1_epu32(prev, x);
}

}  // namespace

void compress_sha_ni(uint32_t state[8], const std::byte* data, size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // state[0..3] = DCBA and state[4..7] = HGFE in lane order; rearrange.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    const auto* in = reinterpret_cast<const __m128i*>(data);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);

    // The message registers rotate: group g uses m[g % 4] as its words,
    // m[(g + 3) % 4] as `prev` and m[(g + 1) % 4] as `next`.
    four_rounds<false, false>(abef, cdgh, 0, m0, m3, m1);
    four_rounds<false, true>(abef, cdgh, 1, m1, m0, m2);
    four_rounds<false, true>(abef, cdgh, 2, m2, m1, m3);
    four_rounds<true, true>(abef, cdgh, 3, m3, m2, m0);
    four_rounds<true, true>(abef, cdgh, 4, m0, m3, m1);
    four_rounds<true, true>(abef, cdgh, 5, m1, m0, m2);
    four_rounds<true, true>(abef, cdgh, 6, m2, m1, m3);
    four_rounds<true, true>(abef, cdgh, 7, m3, m2, m0);
    four_rounds<true, true>(abef, cdgh, 8, m0, m3, m1);
    four_rounds<true, true>(abef, cdgh, 9, m1, m0, m2);
    four_rounds<true, true>(abef, cdgh, 10, m2, m1, m3);
    four_rounds<true, true>(abef, cdgh, 11, m3, m2, m0);
    four_rounds<true, true>(abef, cdgh, 12, m0, m3, m1);
    four_rounds<true, false>(abef, cdgh, 13, m1, m0, m2);
    four_rounds<true, false>(abef, cdgh, 14, m2, m1, m3);
    four_rounds<false, false>(abef, cdgh, 15, m3, m2, m0);

    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // Back from ABEF/CDGH to DCBA/HGFE.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  dcba = _mm_blend_epi16(feba, dchg, 0xf0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

}  // namespace tervane::sha256_detail
