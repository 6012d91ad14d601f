// AVX2 row kernels, compiled for AVX2 function by function (the rest of the
// program keeps the x86-64 baseline) and used only when the processor and the
// system support AVX2. Same exact integer steps as the SSE2 kernels.
#include "media/colour_conversion_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define TARVOLIN_AVX2 __attribute__((target("avx2")))
#define TARVOLIN_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace tarvolin::remote::detail {
namespace {

// Luma of 16 pixels (two registers of 8) as 16-bit values, in the order
// 0-3, 8-11 | 4-7, 12-15 (horizontal adds work within 128-bit lanes). With
// the pixel bytes offset by -128 (signed) and the coefficients unsigned, a
// multiply-add gives 25 B' + 129 G' and 66 R' without saturating, and the
// horizontal add Σ c × (p - 128) = Σ c × p - 28160, within 16 bits. Adding
// back 28160, the rounding 128 and the offset 16 × 256 gives at most 60324:
// the wrapped 16-bit sum read as unsigned is exact.
TARVOLIN_AVX2_INLINE __m256i luma16(__m256i p0, __m256i p1) {
    const __m256i coefficients = _mm256_set1_epi32(0x00428119);  // 25, 129, 66, 0
    const __m256i offset = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i pairs0 = _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(p0, offset));
    const __m256i pairs1 = _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(p1, offset));
    const __m256i sum = _mm256_add_epi16(_mm256_hadd_epi16(pairs0, pairs1),
                                         _mm256_set1_epi16(static_cast<short>(28160 + 128 + 4096)));
    return _mm256_srli_epi16(sum, 8);
}

// Σ B, Σ G, Σ R, Σ A of each 2 × 2 block in 8 pixels of two rows, as 16-bit
// values: the bytes of each pixel pair are put side by side and summed by one
// multiply-add with ones.
TARVOLIN_AVX2_INLINE __m256i blockSums(__m256i top, __m256i bottom) {
    const __m256i order = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0,
                                           4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, order), ones),
                            _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, order), ones));
}

// (Cb, Cr) of the four blocks in 8 pixels of each row, as 32-bit values in the
// order Cb0, Cb1, Cr0, Cr1 | Cb2, Cb3, Cr2, Cr3.
TARVOLIN_AVX2_INLINE __m256i chroma4(__m256i top, __m256i bottom) {
    const __m256i sums = blockSums(top, bottom);
    // Per block: {112 ΣB - 74 ΣG, -38 ΣR} and {-18 ΣB - 94 ΣG, 112 ΣR}, each
    // pair then added by one horizontal add.
    const __m256i cb = _mm256_madd_epi16(sums, _mm256_set1_epi64x(0x0000FFDAFFB60070));
    const __m256i cr = _mm256_madd_epi16(sums, _mm256_set1_epi64x(0x00000070FFA2FFEE));
    const __m256i total = _mm256_hadd_epi32(cb, cr);
    // (x + 512) >> 10, plus 128, in one step.
    return _mm256_srai_epi32(_mm256_add_epi32(total, _mm256_set1_epi32(512 + 128 * 1024)), 10);
}

TARVOLIN_AVX2_INLINE __m256i load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TARVOLIN_AVX2 void encodeRowsAvx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                  std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                                  std::uint8_t* chroma) {
    // packs works within 128-bit lanes; one dword permute puts the bytes back
    // in pixel order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Chroma bytes per lane come as Cb0 Cb1 Cr0 Cr1 Cb4 Cb5 Cr4 Cr5 (blocks 2,
    // 3, 6, 7 in the high lane): pairs are interleaved in each lane, then the
    // dword permute orders the lanes.
    const __m256i pairs = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0,
                                           2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
    std::uint32_t x = 0;
    // 32 pixels of each row at a time, for whole-register stores.
    for (; x + 32 <= width; x += 32) {
        const std::uint8_t* p0 = row0 + std::size_t{x} * 4;
        const std::uint8_t* p1 = row1 + std::size_t{x} * 4;
        const __m256i a0 = load(p0);
        const __m256i a1 = load(p0 + 32);
        const __m256i a2 = load(p0 + 64);
        const __m256i a3 = load(p0 + 96);
        const __m256i b0 = load(p1);
        const __m256i b1 = load(p1 + 32);
        const __m256i b2 = load(p1 + 64);
        const __m256i b3 = load(p1 + 96);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma0 + x),
                            _mm256_permutevar8x32_epi32(
                                _mm256_packus_epi16(luma16(a0, a1), luma16(a2, a3)), order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma1 + x),
                            _mm256_permutevar8x32_epi32(
                                _mm256_packus_epi16(luma16(b0, b1), luma16(b2, b3)), order));
        const __m256i c0 = _mm256_packs_epi32(chroma4(a0, b0), chroma4(a1, b1));
        const __m256i c1 = _mm256_packs_epi32(chroma4(a2, b2), chroma4(a3, b3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(chroma + x),
                            _mm256_permutevar8x32_epi32(
                                _mm256_shuffle_epi8(_mm256_packus_epi16(c0, c1), pairs), order));
    }
    for (; x + 16 <= width; x += 16) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 4));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 4 + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 4));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 4 + 32));
        const __m256i top = luma16(a0, a1);
        const __m256i bottom = luma16(b0, b1);
        const __m256i y = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(top, bottom), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0 + x), _mm256_castsi256_si128(y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1 + x), _mm256_extracti128_si256(y, 1));
        const __m256i c = _mm256_packs_epi32(chroma4(a0, b0), chroma4(a1, b1));
        const __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_packus_epi16(c, c), pairs), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), _mm256_castsi256_si128(bytes));
    }
    // Clean upper halves before returning to code built for SSE: dirty ones
    // slow down every later SSE instruction in the thread.
    _mm256_zeroupper();
    encodeRowsScalar(row0, row1, x, width, luma0, luma1, chroma);
}

// The chroma part of the formula per pair; see the SSE2 kernels for the split
// into 16-bit steps. The byte packing of the result clamps it to 0..255.
struct ChromaTerms {
    __m256i bWhole, bFrac, gWhole, gFrac, rWhole, rFrac;
};

// A constant the compiler cannot see through: it would otherwise turn each
// multiplication into several shifts and adds, which costs more throughput
// than the single multiply.
TARVOLIN_AVX2_INLINE __m256i opaque16(short value) {
    __m256i v = _mm256_set1_epi16(value);
    asm("" : "+x"(v));
    return v;
}

TARVOLIN_AVX2_INLINE ChromaTerms chromaTerms(__m256i u, __m256i v) {
    const __m256i d = _mm256_sub_epi16(u, _mm256_set1_epi16(128));
    const __m256i e = _mm256_sub_epi16(v, _mm256_set1_epi16(128));
    // Y' = Y - 16 is folded in here: 42 Y' = 42 Y - 672, and the whole parts
    // take the -16.
    const __m256i round = _mm256_set1_epi16(128 - 672);
    const __m256i bias = _mm256_set1_epi16(-16);
    ChromaTerms t;
    t.bWhole = _mm256_add_epi16(_mm256_add_epi16(d, d), bias);
    t.bFrac = _mm256_add_epi16(_mm256_slli_epi16(d, 2), round);
    t.gWhole = _mm256_sub_epi16(bias, e);
    t.gFrac = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(d, opaque16(-100)),
                                                _mm256_mullo_epi16(e, opaque16(48))),
                               round);
    t.rWhole = _mm256_add_epi16(e, bias);
    t.rFrac = _mm256_add_epi16(_mm256_mullo_epi16(e, opaque16(153)), round);
    return t;
}

// One channel before clamping: Y + whole + ((k + frac) >> 8). Every term is
// small enough that the 16-bit sums never wrap; the byte packing that follows
// clamps to 0..255.
TARVOLIN_AVX2_INLINE __m256i channel(__m256i y, __m256i k, __m256i whole, __m256i frac) {
    return _mm256_add_epi16(_mm256_add_epi16(y, _mm256_srai_epi16(_mm256_add_epi16(k, frac), 8)),
                            whole);
}

// Clamps two rows of words to bytes and pairs them: per lane l0..l7 h0..h7
// becomes the words l0 | h0 << 8, l1 | h1 << 8, ….
TARVOLIN_AVX2_INLINE __m256i pairBytes(__m256i low, __m256i high) {
    const __m256i bytes = _mm256_packus_epi16(low, high);
    return _mm256_unpacklo_epi8(bytes, _mm256_srli_si256(bytes, 8));
}

TARVOLIN_AVX2_INLINE void decode16(__m256i y, const ChromaTerms& t, __m256i factor42, __m256i& b,
                                   __m256i& g, __m256i& r) {
    const __m256i k = _mm256_mullo_epi16(y, factor42);
    b = channel(y, k, t.bWhole, t.bFrac);
    g = channel(y, k, t.gWhole, t.gFrac);
    r = channel(y, k, t.rWhole, t.rFrac);
}

// The 16-bit words of 16 chroma pairs (or of the luma of 32 pixels, one word
// per pair) reordered so that each 128-bit lane holds pairs 0, 1, 4, 5, 8, 9,
// 12, 13 | 2, 3, 6, 7, 10, 11, 14, 15. The in-lane interleaving of decodeRow32
// then yields whole runs of 8 pixels, stored 32 bytes at a time.
TARVOLIN_AVX2_INLINE __m256i spreadPairs(__m256i words) {
    return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// One row of 32 pixels. The luma is read as 16-bit words, one per chroma
// pair: the low byte is the even pixel, the high byte the odd one, so both
// line up with the pair's chroma terms without any shuffling.
TARVOLIN_AVX2_INLINE void decodeRow32(const std::uint8_t* luma, const ChromaTerms& t,
                                      std::uint8_t* out) {
    const __m256i words = spreadPairs(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma)));
    const __m256i lowBytes = _mm256_set1_epi16(0xFF);
    const __m256i factor42 = opaque16(42);
    __m256i be, ge, re, bo, go, ro;
    decode16(_mm256_and_si256(words, lowBytes), t, factor42, be, ge, re);
    decode16(_mm256_srli_epi16(words, 8), t, factor42, bo, go, ro);
    // Blue with green, red with an opaque alpha, each clamped to 0..255.
    const __m256i alpha = _mm256_set1_epi16(255);
    const __m256i bgEven = pairBytes(be, ge);
    const __m256i raEven = pairBytes(re, alpha);
    const __m256i bgOdd = pairBytes(bo, go);
    const __m256i raOdd = pairBytes(ro, alpha);
    // Pixel dwords, even and odd, then interleaved.
    const __m256i evenLo = _mm256_unpacklo_epi16(bgEven, raEven);  // pairs 0, 1, 4, 5 | 2, 3, 6, 7
    const __m256i evenHi = _mm256_unpackhi_epi16(bgEven, raEven);  // 8, 9, 12, 13 | 10, 11, 14, 15
    const __m256i oddLo = _mm256_unpacklo_epi16(bgOdd, raOdd);
    const __m256i oddHi = _mm256_unpackhi_epi16(bgOdd, raOdd);
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_unpacklo_epi32(evenLo, oddLo));      // pixels 0-7
    _mm256_storeu_si256(o + 1, _mm256_unpackhi_epi32(evenLo, oddLo));  // 8-15
    _mm256_storeu_si256(o + 2, _mm256_unpacklo_epi32(evenHi, oddHi));  // 16-23
    _mm256_storeu_si256(o + 3, _mm256_unpackhi_epi32(evenHi, oddHi));  // 24-31
}

// 16 chroma pairs (Cb and Cr as 16-bit values, spread as above) for 32
// pixels of two rows.
TARVOLIN_AVX2_INLINE void decodeRows32(const std::uint8_t* luma0, const std::uint8_t* luma1,
                                       __m256i u, __m256i v, std::uint8_t* out0,
                                       std::uint8_t* out1) {
    const ChromaTerms t = chromaTerms(u, v);
    decodeRow32(luma0, t, out0);
    decodeRow32(luma1, t, out1);
}

TARVOLIN_AVX2 void decodeNv12RowsAvx2(const std::uint8_t* luma0, const std::uint8_t* luma1,
                                      const std::uint8_t* chroma, std::uint32_t width,
                                      std::uint8_t* out0, std::uint8_t* out1) {
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i uv =
            spreadPairs(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma + x)));
        decodeRows32(luma0 + x, luma1 + x, _mm256_and_si256(uv, _mm256_set1_epi16(0xFF)),
                     _mm256_srli_epi16(uv, 8), out0 + std::size_t{x} * 4,
                     out1 + std::size_t{x} * 4);
    }
    _mm256_zeroupper();
    decodeRowsScalar(luma0, luma1, chroma, chroma + 1, 2, x, width, out0, out1);
}

TARVOLIN_AVX2 void decodeI420RowsAvx2(const std::uint8_t* luma0, const std::uint8_t* luma1,
                                      const std::uint8_t* cb, const std::uint8_t* cr,
                                      std::uint32_t width, std::uint8_t* out0, std::uint8_t* out1) {
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i u = spreadPairs(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x / 2))));
        const __m256i v = spreadPairs(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x / 2))));
        decodeRows32(luma0 + x, luma1 + x, u, v, out0 + std::size_t{x} * 4,
                     out1 + std::size_t{x} * 4);
    }
    _mm256_zeroupper();
    decodeRowsScalar(luma0, luma1, cb, cr, 1, x, width, out0, out1);
}

// Pixels 1, 3, 5, … of a row: halving without rotation.
TARVOLIN_AVX2 void sampleOddPixelsAvx2(const std::uint8_t* row, std::uint32_t count,
                                       std::uint32_t* out) {
    std::uint32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256 v0 = _mm256_loadu_ps(reinterpret_cast<const float*>(row + j * 8));
        const __m256 v1 = _mm256_loadu_ps(reinterpret_cast<const float*>(row + j * 8 + 32));
        // Per lane: 1, 3 of v0 then 1, 3 of v1; the permute restores the order.
        const __m256i odd =
            _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(v0, v1, 0xDD)), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), odd);
    }
    _mm256_zeroupper();
    sampleOddPixelsScalar(row, j, count, out);
}

}  // namespace

const RowKernels kAvx2Kernels{encodeRowsAvx2, decodeNv12RowsAvx2, decodeI420RowsAvx2,
                              sampleOddPixelsAvx2};

}  // namespace tarvolin::remote::detail
#endif
