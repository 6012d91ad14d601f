// SSE2 row kernels: the x86-64 baseline, so they need no run-time check. Every
// step is exact integer arithmetic that gives the scalar formulas' bytes.
#include "media/colour_conversion_internal.h"

#if defined(__x86_64__)
#include <emmintrin.h>

namespace tarvolin::remote::detail {
namespace {

// Luma of 8 pixels (two registers of 4 BGRA pixels) as 8 16-bit values.
// 66 R + 129 G + 25 B + 128 never exceeds 65535, so 16-bit lanes hold it.
__attribute__((always_inline)) inline __m128i luma8(__m128i p0, __m128i p1) {
    // Each 32-bit lane holds one pixel with B in its low byte; masking, and masking after shifts
    // by 8 and 16, isolates B, G and R, and the saturating pack cannot clip values of 0..255, so
    // lanes 0–3 come from p0 and 4–7 from p1.
    const __m128i mask = _mm_set1_epi32(0xFF);
    const __m128i b = _mm_packs_epi32(_mm_and_si128(p0, mask), _mm_and_si128(p1, mask));
    const __m128i g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), mask),
                                      _mm_and_si128(_mm_srli_epi32(p1, 8), mask));
    const __m128i r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), mask),
                                      _mm_and_si128(_mm_srli_epi32(p1, 16), mask));
    // Products such as 129 × 255 = 32895 pass the signed 16-bit range, but wrapping multiplication
    // and addition keep the unsigned sum exact.
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)),
                                _mm_mullo_epi16(g, _mm_set1_epi16(129)));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
    sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
    // The logical shift reads each sum as unsigned, which an arithmetic shift would not: white
    // gives (56228 >> 8) + 16 = 235 and black (128 >> 8) + 16 = 16.
    return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// (Cb, Cr) of the two 2 × 2 blocks in 4 pixels of each row, as 32-bit values
// in the order Cb0, Cr0, Cb1, Cr1.
__attribute__((always_inline)) inline __m128i chroma2(__m128i top, __m128i bottom) {
    const __m128i zero = _mm_setzero_si128();
    // Widening to 16 bits and adding the two rows gives vertical pair sums: lo holds pixels 0 and
    // 1, hi pixels 2 and 3, four channels each.
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    // Per block: ΣB, ΣG, ΣR, ΣA as 16-bit values.
    const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
    // madd multiplies lanes and adds neighbouring pairs, so each block yields two partial sums,
    // 112 ΣB − 74 ΣG and −38 ΣR, which are added further down.
    const __m128i cb = _mm_madd_epi16(sums, _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0));
    const __m128i cr = _mm_madd_epi16(sums, _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0));
    // The 32-bit interleaves and the 64-bit halves line up the partial sums so that one add gives
    // Cb0, Cr0, Cb1 and Cr1 whole.
    const __m128i x = _mm_unpacklo_epi32(cb, cr);
    const __m128i y = _mm_unpackhi_epi32(cb, cr);
    const __m128i total = _mm_add_epi32(_mm_unpacklo_epi64(x, y), _mm_unpackhi_epi64(x, y));
    // Each total covers four pixels times the scale of 256, so adding 512 and shifting right by 10
    // rounds the division by 1024; the arithmetic shift keeps negative totals negative, and grey
    // input (ΣB = ΣG = ΣR = 512) gives 0 and so 128.
    return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(total, _mm_set1_epi32(512)), 10),
                         _mm_set1_epi32(128));
}

// Converts two BGRA rows into two luma rows and one interleaved Cb, Cr row with one pair per 2 × 2
// block, 8 pixels of each row per step.
void encodeRowsSse2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                    std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* chroma) {
    std::uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + x * 4));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + x * 4 + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + x * 4));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + x * 4 + 16));
        // Luma lies in 16..235, so the unsigned pack never clamps; row0's values land in the low 8
        // bytes and row1's in the high 8.
        const __m128i y = _mm_packus_epi16(luma8(a0, a1), luma8(b0, b1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(luma0 + x), y);
        // Shifting the register by 8 bytes brings row1's luma down for the 8-byte store.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(luma1 + x), _mm_srli_si128(y, 8));
        // The first call covers pixels 0–3 and the second pixels 4–7, giving Cb, Cr of four blocks
        // as 16-bit values that the unsigned pack clamps to 0..255; eight pixels give eight chroma
        // bytes, so the chroma offset equals x.
        const __m128i c = _mm_packs_epi32(chroma2(a0, b0), chroma2(a1, b1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma + x), _mm_packus_epi16(c, c));
    }
    // Pixels from x on, all of them when width is below 8, go through the scalar code.
    encodeRowsScalar(row0, row1, x, width, luma0, luma1, chroma);
}

// The decoding formula split so that every intermediate fits 16 bits:
// (298 Y' + k) >> 8 = Y' + m + ((42 Y' + k - 256 m) >> 8) for a whole m, with
// k and m per channel: B: 516 D + 128, m = 2 D; G: -100 D - 208 E + 128,
// m = -E; R: 409 E + 128, m = E. Y' = Y - 16, D = Cb - 128, E = Cr - 128.
struct ChromaTerms {
    // For each channel, Whole holds m and Frac holds k − 256 m, one value per chroma sample.
    __m128i bWhole, bFrac, gWhole, gFrac, rWhole, rFrac;
};

// u and v hold 8 Cb and 8 Cr samples as 16-bit values, one per 2 × 2 block.
__attribute__((always_inline)) inline ChromaTerms chromaTerms(__m128i u, __m128i v) {
    const __m128i d = _mm_sub_epi16(u, _mm_set1_epi16(128));
    const __m128i e = _mm_sub_epi16(v, _mm_set1_epi16(128));
    const __m128i round = _mm_set1_epi16(128);
    ChromaTerms t;
    t.bWhole = _mm_add_epi16(d, d);
    t.bFrac = _mm_add_epi16(_mm_slli_epi16(d, 2), round);
    t.gWhole = _mm_sub_epi16(_mm_setzero_si128(), e);
    t.gFrac = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(-100)),
                                          _mm_mullo_epi16(e, _mm_set1_epi16(48))),
                            round);
    t.rWhole = e;
    // 409 E = 256 E + 153 E; at the extremes 42 × 239 + 153 × 127 + 128 = 29597, still below
    // 32767.
    t.rFrac = _mm_add_epi16(_mm_mullo_epi16(e, _mm_set1_epi16(153)), round);
    return t;
}

// Each chroma term once per pixel (pair values repeated).
__attribute__((always_inline)) inline ChromaTerms lowHalf(const ChromaTerms& t) {
    // The low four samples serve pixels 0–7 of a 16-pixel run, and highHalf's high four serve
    // pixels 8–15.
    return {_mm_unpacklo_epi16(t.bWhole, t.bWhole), _mm_unpacklo_epi16(t.bFrac, t.bFrac),
            _mm_unpacklo_epi16(t.gWhole, t.gWhole), _mm_unpacklo_epi16(t.gFrac, t.gFrac),
            _mm_unpacklo_epi16(t.rWhole, t.rWhole), _mm_unpacklo_epi16(t.rFrac, t.rFrac)};
}
__attribute__((always_inline)) inline ChromaTerms highHalf(const ChromaTerms& t) {
    return {_mm_unpackhi_epi16(t.bWhole, t.bWhole), _mm_unpackhi_epi16(t.bFrac, t.bFrac),
            _mm_unpackhi_epi16(t.gWhole, t.gWhole), _mm_unpackhi_epi16(t.gFrac, t.gFrac),
            _mm_unpackhi_epi16(t.rWhole, t.rWhole), _mm_unpackhi_epi16(t.rFrac, t.rFrac)};
}

// 8 luma values (16-bit) with their chroma terms → B, G, R as 16-bit values
// (not yet clamped).
__attribute__((always_inline)) inline void decode8(__m128i y, const ChromaTerms& t, __m128i& b,
                                                   __m128i& g, __m128i& r) {
    // Y below 16 makes Y' negative, so the shifts below are arithmetic to keep the sign.
    const __m128i yp = _mm_sub_epi16(y, _mm_set1_epi16(16));
    const __m128i k = _mm_mullo_epi16(yp, _mm_set1_epi16(42));
    // Worked: Y = 235 with Cb = Cr = 128 gives Y' = 219, k = 9198 and B = 219 + 0 + ((9198 + 128)
    // >> 8) = 255, the same as (298 × 219 + 128) >> 8; results may fall outside 0..255 here.
    b = _mm_add_epi16(_mm_add_epi16(yp, t.bWhole), _mm_srai_epi16(_mm_add_epi16(k, t.bFrac), 8));
    g = _mm_add_epi16(_mm_add_epi16(yp, t.gWhole), _mm_srai_epi16(_mm_add_epi16(k, t.gFrac), 8));
    r = _mm_add_epi16(_mm_add_epi16(yp, t.rWhole), _mm_srai_epi16(_mm_add_epi16(k, t.rFrac), 8));
}

// 16 luma bytes of one row → 16 BGRA pixels.
__attribute__((always_inline)) inline void decodeRow16(const std::uint8_t* luma,
                                                       const ChromaTerms& lo, const ChromaTerms& hi,
                                                       std::uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma));
    __m128i b0, g0, r0, b1, g1, r1;
    decode8(_mm_unpacklo_epi8(y, zero), lo, b0, g0, r0);
    decode8(_mm_unpackhi_epi8(y, zero), hi, b1, g1, r1);
    // The unsigned saturating pack is the clamp to 0..255 for all 16 pixels.
    const __m128i b = _mm_packus_epi16(b0, b1);
    const __m128i g = _mm_packus_epi16(g0, g1);
    const __m128i r = _mm_packus_epi16(r0, r1);
    const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
    // Interleaving bytes forms B,G and R,A pairs, and interleaving those pairs as 16-bit units
    // gives B, G, R, A per pixel; the four stores write 64 bytes in pixel order.
    const __m128i bgLo = _mm_unpacklo_epi8(b, g);
    const __m128i bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i raLo = _mm_unpacklo_epi8(r, a);
    const __m128i raHi = _mm_unpackhi_epi8(r, a);
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(bgLo, raLo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bgLo, raLo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bgHi, raHi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bgHi, raHi));
}

__attribute__((always_inline)) inline void decodeRows16(const std::uint8_t* luma0,
                                                        const std::uint8_t* luma1, __m128i u,
                                                        __m128i v, std::uint8_t* out0,
                                                        std::uint8_t* out1) {
    // Both rows share one chroma row, so the terms are computed once.
    const ChromaTerms t = chromaTerms(u, v);
    const ChromaTerms lo = lowHalf(t);
    const ChromaTerms hi = highHalf(t);
    decodeRow16(luma0, lo, hi, out0);
    decodeRow16(luma1, lo, hi, out1);
}

void decodeNv12RowsSse2(const std::uint8_t* luma0, const std::uint8_t* luma1,
                        const std::uint8_t* chroma, std::uint32_t width, std::uint8_t* out0,
                        std::uint8_t* out1) {
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        // Sixteen bytes hold 8 interleaved Cb, Cr pairs, the chroma of 16 pixels; masking each
        // 16-bit lane keeps its low (Cb) byte and the shift keeps its high (Cr) byte.
        const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + x));
        decodeRows16(luma0 + x, luma1 + x, _mm_and_si128(uv, _mm_set1_epi16(0xFF)),
                     _mm_srli_epi16(uv, 8), out0 + std::size_t{x} * 4, out1 + std::size_t{x} * 4);
    }
    // The remainder goes to the scalar code with Cb and Cr one byte apart and 2 between samples,
    // where the I420 caller passes separate planes and 1.
    decodeRowsScalar(luma0, luma1, chroma, chroma + 1, 2, x, width, out0, out1);
}

void decodeI420RowsSse2(const std::uint8_t* luma0, const std::uint8_t* luma1,
                        const std::uint8_t* cb, const std::uint8_t* cr, std::uint32_t width,
                        std::uint8_t* out0, std::uint8_t* out1) {
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        // Eight bytes of each plane cover 16 pixels; unpacking with zero widens them to 16 bits.
        const __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2));
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2));
        decodeRows16(luma0 + x, luma1 + x, _mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(v, zero),
                     out0 + std::size_t{x} * 4, out1 + std::size_t{x} * 4);
    }
    decodeRowsScalar(luma0, luma1, cb, cr, 1, x, width, out0, out1);
}

// Pixels 1, 3, 5, … of a row: halving without rotation.
void sampleOddPixelsSse2(const std::uint8_t* row, std::uint32_t count, std::uint32_t* out) {
    std::uint32_t j = 0;
    for (; j + 4 <= count; j += 4) {
        // Each output pixel uses two input pixels (8 bytes); the float loads and shuffle only move
        // bits.
        const __m128 v0 = _mm_loadu_ps(reinterpret_cast<const float*>(row + j * 8));
        const __m128 v1 = _mm_loadu_ps(reinterpret_cast<const float*>(row + j * 8 + 16));
        // Shuffle immediate 0xDD takes lanes 1 and 3 of v0, then lanes 1 and 3 of v1: the odd
        // pixels.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                         _mm_castps_si128(_mm_shuffle_ps(v0, v1, 0xDD)));
    }
    // The scalar code finishes from j.
    sampleOddPixelsScalar(row, j, count, out);
}

}  // namespace

// Aggregate initialisation is positional, so this order has to match the member order of
// RowKernels.
const RowKernels kSse2Kernels{encodeRowsSse2, decodeNv12RowsSse2, decodeI420RowsSse2,
                              sampleOddPixelsSse2};

}  // namespace tarvolin::remote::detail
#endif
