// Cascade kernels of the signal path: a sub-block of both channels through the active bands'
// biquads in series, then the output gain. Included by orvelkam_clap.cpp only; nothing here has
// external linkage.
//
// Shapes of one computation. kaskade_skalar runs the per-sample loop as written, on every
// architecture; it is the path wherever no vector path exists. The vector paths (SSE2 and AVX2 on
// x86-64, NEON on aarch64) keep identical results: every lane performs exactly the operations of
// that loop, in the same order and precision on the same operands, with no fused multiply-add;
// only the schedule differs (both channels side by side in lanes, band k skewed to work on
// sample t-k, state held in registers and stored at the end of the call). So every output sample
// and every stored state value equals the loop's bit for bit on the same machine.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#define ORVELKAM_KASKADE_X86_64 1
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#define ORVELKAM_KASKADE_NEON 1
#include <arm_neon.h>
#endif

namespace {

// koeff[band] = b0, b1, b2, a1, a2 (divided by a0); zustand[band][channel] = s1, s2.
using kaskade_fn = void (*)(const double (*koeff)[5], double (*zustand)[2][2], const int* aktiv,
                            int anzahl, double g, const float* in0, const float* in1, float* out0,
                            float* out1, uint32_t n);

// One channel alone: the per-sample loop as written. Also serves hosts that give one channel.
inline void kaskade_kanal(const double (*koeff)[5], double (*zustand)[2][2], int ch,
                          const int* aktiv, int anzahl, double g, const float* in, float* out,
                          uint32_t n) {
    for (uint32_t j = 0; j < n; ++j) {
        double v = in[j];
        for (int i = 0; i < anzahl; ++i) {
            const double* c = koeff[aktiv[i]];
            double* s = zustand[aktiv[i]][ch];
            const double y = c[0] * v + s[0];
            s[0] = (c[1] * v - c[3] * y) + s[1];
            s[1] = c[2] * v - c[4] * y;
            v = y;
        }
        out[j] = static_cast<float>(v * g);
    }
}

inline void kaskade_skalar(const double (*koeff)[5], double (*zustand)[2][2], const int* aktiv,
                           int anzahl, double g, const float* in0, const float* in1, float* out0,
                           float* out1, uint32_t n) {
    kaskade_kanal(koeff, zustand, 0, aktiv, anzahl, g, in0, out0, n);
    kaskade_kanal(koeff, zustand, 1, aktiv, anzahl, g, in1, out1, n);
}

// A block cut into sub-blocks at event times, run in one call: the pipeline keeps running
// across each cut instead of draining and filling again. What the loop does between two
// sub-blocks, after the last sample of the old one and before the first sample T of the new one,
// happens here for each band at its own step: band slot k filtered sample T-1 in step T-1+k and
// filters sample T in step T+k, so just before that step it takes its new row and, per channel,
// its s1 and s2 become 0 where either is not finite; the gain changes with output sample T.
// Every sub-block is at least as long as the bands are many (so the steps of two cuts never
// overlap) and at least 3 frames long.
struct Schnitt {
    uint32_t ab;               // first frame of the new sub-block
    uint32_t baender;          // bit b: band b has a new row
    const double (*koeff)[5];  // the rows from then on
    double g;
};

using kaskade_schnitte_fn = void (*)(const double (*koeff)[5], double (*zustand)[2][2],
                                     const int* aktiv, int anzahl, double g, const float* in0,
                                     const float* in1, float* out0, float* out1, uint32_t n,
                                     const Schnitt* schnitte, int anzahl_schnitte);

// What a step's lanes depend on: step t of a call of n frames. Steps in the middle read only
// the memory position. For the filling and draining steps of a call of at least as many frames
// as there are slots, the same decisions follow from a stand-in clock that the compiler knows:
// filling step f is step f of a long call; draining step n + d, d < slots, is step slots + d of a
// call of `slots` frames (t - k < n holds exactly when d < k, and t >= k always).
struct Takt {
    uint64_t t;
    uint64_t n;
    static constexpr Takt fuellen(uint64_t f, uint64_t slots) { return {f, 2 * slots}; }
    static constexpr Takt leeren(uint64_t d, uint64_t slots) { return {slots + d, slots}; }
};

// ---- Lane pairs: one band per vector, lanes = channel 0, channel 1 ------------------------------
//
// Step t: band slot k filters sample t-k, fed by what slot k-1 produced in step t-1. Slots are
// visited from the last to the first, so each still reads its predecessor's previous output.
// The first P-1 and the last P-1 steps run only the slots that have a sample (the pipeline fills
// and drains inside every call), so any n >= 1 works and the state ends where the loop leaves it.
// One schedule for SSE2 on x86-64 and NEON on aarch64 (always there), written once over a
// handful of two-lane operations. NEON's products and sums are separate instructions
// (vmulq_f64, vaddq_f64, vsubq_f64), never the fused vfmaq_f64 or vfmsq_f64, and
// -ffp-contract=off keeps the compiler from fusing them itself.

#if defined(ORVELKAM_KASKADE_X86_64) || defined(ORVELKAM_KASKADE_NEON)

#if defined(ORVELKAM_KASKADE_X86_64)
using paar = __m128d;
[[gnu::always_inline]] inline paar paar_null() { return _mm_setzero_pd(); }
[[gnu::always_inline]] inline paar paar_von(double x) { return _mm_set1_pd(x); }
[[gnu::always_inline]] inline paar paar_plus(paar a, paar b) { return _mm_add_pd(a, b); }
[[gnu::always_inline]] inline paar paar_minus(paar a, paar b) { return _mm_sub_pd(a, b); }
[[gnu::always_inline]] inline paar paar_mal(paar a, paar b) { return _mm_mul_pd(a, b); }
// Frame t of both channels, widened to double.
[[gnu::always_inline]] inline paar paar_lesen(const float* in0, const float* in1, uint64_t t) {
    return _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(in0 + t), _mm_load_ss(in1 + t)));
}
// y * g of both channels, narrowed to float, into frame t.
[[gnu::always_inline]] inline void paar_schreiben(paar y, paar gv, float* out0, float* out1,
                                                  uint64_t t) {
    const __m128 f = _mm_cvtpd_ps(_mm_mul_pd(y, gv));
    _mm_store_ss(out0 + t, f);
    _mm_store_ss(out1 + t, _mm_shuffle_ps(f, f, 0x55));
}
// A band's state: zustand[channel] = s1, s2 into s1 = (ch 0, ch 1) and s2 = (ch 0, ch 1).
[[gnu::always_inline]] inline void zustand_holen(const double (&z)[2][2], paar& s1, paar& s2) {
    const __m128d z0 = _mm_loadu_pd(z[0]);
    const __m128d z1 = _mm_loadu_pd(z[1]);
    s1 = _mm_unpacklo_pd(z0, z1);
    s2 = _mm_unpackhi_pd(z0, z1);
}
[[gnu::always_inline]] inline void zustand_ablegen(double (&z)[2][2], paar s1, paar s2) {
    _mm_storeu_pd(z[0], _mm_unpacklo_pd(s1, s2));
    _mm_storeu_pd(z[1], _mm_unpackhi_pd(s1, s2));
}
#else
using paar = float64x2_t;
[[gnu::always_inline]] inline paar paar_null() { return vdupq_n_f64(0.0); }
[[gnu::always_inline]] inline paar paar_von(double x) { return vdupq_n_f64(x); }
[[gnu::always_inline]] inline paar paar_plus(paar a, paar b) { return vaddq_f64(a, b); }
[[gnu::always_inline]] inline paar paar_minus(paar a, paar b) { return vsubq_f64(a, b); }
[[gnu::always_inline]] inline paar paar_mal(paar a, paar b) { return vmulq_f64(a, b); }
[[gnu::always_inline]] inline paar paar_lesen(const float* in0, const float* in1, uint64_t t) {
    return vcvt_f64_f32(vset_lane_f32(in1[t], vdup_n_f32(in0[t]), 1));
}
[[gnu::always_inline]] inline void paar_schreiben(paar y, paar gv, float* out0, float* out1,
                                                  uint64_t t) {
    const float32x2_t f = vcvt_f32_f64(vmulq_f64(y, gv));
    out0[t] = vget_lane_f32(f, 0);
    out1[t] = vget_lane_f32(f, 1);
}
[[gnu::always_inline]] inline void zustand_holen(const double (&z)[2][2], paar& s1, paar& s2) {
    const float64x2_t z0 = vld1q_f64(z[0]);
    const float64x2_t z1 = vld1q_f64(z[1]);
    s1 = vzip1q_f64(z0, z1);
    s2 = vzip2q_f64(z0, z1);
}
[[gnu::always_inline]] inline void zustand_ablegen(double (&z)[2][2], paar s1, paar s2) {
    vst1q_f64(z[0], vzip1q_f64(s1, s2));
    vst1q_f64(z[1], vzip2q_f64(s1, s2));
}
#endif

template <int P, bool randschritt>
[[gnu::always_inline]] inline void paar_schritt(const paar (&c)[P][5], paar (&y)[P], paar (&s1)[P],
                                                paar (&s2)[P], paar gv, const float* in0,
                                                const float* in1, float* out0, float* out1,
                                                uint64_t t, Takt takt) {
    paar x = paar_null();
    if (!randschritt || takt.t < takt.n) x = paar_lesen(in0, in1, t);
#pragma GCC unroll 8
    for (int k = P - 1; k >= 0; --k) {
        if (randschritt && !(takt.t >= static_cast<uint64_t>(k) && takt.t - k < takt.n)) continue;
        const paar v = k > 0 ? y[k - 1] : x;
        const paar yn = paar_plus(paar_mal(c[k][0], v), s1[k]);
        s1[k] = paar_plus(paar_minus(paar_mal(c[k][1], v), paar_mal(c[k][3], yn)), s2[k]);
        s2[k] = paar_minus(paar_mal(c[k][2], v), paar_mal(c[k][4], yn));
        y[k] = yn;
    }
    if (takt.t >= P - 1) paar_schreiben(y[P - 1], gv, out0, out1, t - (P - 1));
}

template <int P>
void kaskade_paare_p(const double (*koeff)[5], double (*zustand)[2][2], const int* aktiv, double g,
                     const float* in0, const float* in1, float* out0, float* out1, uint32_t n) {
    paar c[P][5];
    paar y[P], s1[P], s2[P];
    for (int k = 0; k < P; ++k) {
        for (int m = 0; m < 5; ++m) c[k][m] = paar_von(koeff[aktiv[k]][m]);
        zustand_holen(zustand[aktiv[k]], s1[k], s2[k]);
        y[k] = paar_null();
    }
    const paar gv = paar_von(g);
    const uint64_t nn = n;
    const uint64_t ende = nn + (P - 1);
    uint64_t t = 0;
    if (nn >= 2 * P) {
        // Filling and draining steps, unrolled on a clock the compiler knows.
#pragma GCC unroll 8
        for (uint64_t f = 0; f < P - 1; ++f)
            paar_schritt<P, true>(c, y, s1, s2, gv, in0, in1, out0, out1, f, Takt::fuellen(f, P));
        for (t = P - 1; t < nn; ++t)
            paar_schritt<P, false>(c, y, s1, s2, gv, in0, in1, out0, out1, t, Takt{t, nn});
#pragma GCC unroll 8
        for (uint64_t d = 0; d < P - 1; ++d)
            paar_schritt<P, true>(c, y, s1, s2, gv, in0, in1, out0, out1, nn + d,
                                  Takt::leeren(d, P));
    } else {
        for (; t < P - 1; ++t)
            paar_schritt<P, true>(c, y, s1, s2, gv, in0, in1, out0, out1, t, Takt{t, nn});
        for (; t < nn; ++t)
            paar_schritt<P, false>(c, y, s1, s2, gv, in0, in1, out0, out1, t, Takt{t, nn});
        for (; t < ende; ++t)
            paar_schritt<P, true>(c, y, s1, s2, gv, in0, in1, out0, out1, t, Takt{t, nn});
    }
    for (int k = 0; k < P; ++k) zustand_ablegen(zustand[aktiv[k]], s1[k], s2[k]);
}

inline void kaskade_paare(const double (*koeff)[5], double (*zustand)[2][2], const int* aktiv,
                          int anzahl, double g, const float* in0, const float* in1, float* out0,
                          float* out1, uint32_t n) {
    // Below this the pipeline's filling and draining costs more than it saves (measured with
    // SSE2; ARM hardware may move it).
    if (2 * uint64_t{n} <= static_cast<uint64_t>(anzahl)) {
        kaskade_skalar(koeff, zustand, aktiv, anzahl, g, in0, in1, out0, out1, n);
        return;
    }
    switch (anzahl) {
    case 1: kaskade_paare_p<1>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n); break;
    case 2: kaskade_paare_p<2>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n); break;
    case 3: kaskade_paare_p<3>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n); break;
    case 4: kaskade_paare_p<4>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n); break;
    case 5: kaskade_paare_p<5>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n); break;
    case 6: kaskade_paare_p<6>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n); break;
    case 7: kaskade_paare_p<7>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n); break;
    case 8: kaskade_paare_p<8>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n); break;
    default: kaskade_skalar(koeff, zustand, aktiv, anzahl, g, in0, in1, out0, out1, n); break;
    }
}

// The names the choice of path and the tests use.
#if defined(ORVELKAM_KASKADE_X86_64)
constexpr kaskade_fn kaskade_sse2 = kaskade_paare;
#else
constexpr kaskade_fn kaskade_neon = kaskade_paare;
#endif

#endif

#if defined(ORVELKAM_KASKADE_X86_64)

// ---- AVX2: two bands per vector, lanes = (slot p: ch 0, ch 1), (slot p+V: ch 0, ch 1) ----------
//
// The same skewed pipeline with V vectors for up to 2V slots: vector p holds slot p in its lower
// half and slot p+V in its upper half. Then vector p's input is all of vector p-1's previous
// output, and vector 0's is the new frame beside the lower half of vector V-1 (slot V-1 feeds
// slot V): one lane shuffle per step instead of one per vector. An odd band count leaves slot
// 2V-1 as a spare with zero coefficients whose result is never used.
// The state lives in named variables, not arrays, so that nothing asks for a 32-byte aligned
// stack slot; coefficients sit in a plain double array and are loaded unaligned.
// target("avx2") brings no FMA; with -ffp-contract=off nothing would be fused even if it did.

template <bool randschritt>
[[gnu::target("avx2"), gnu::always_inline]] inline void avx2_glied(__m256d v, __m256d& y,
                                                                   __m256d& s1, __m256d& s2,
                                                                   const double* c, int slot_lo,
                                                                   int slot_hi, Takt takt) {
    bool lo = true, hi = true;
    if (randschritt) {
        const uint64_t t = takt.t, n = takt.n;
        lo = t >= static_cast<uint64_t>(slot_lo) && t - slot_lo < n;
        hi = t >= static_cast<uint64_t>(slot_hi) && t - slot_hi < n;
        if (!lo && !hi) return;
    }
    const __m256d yn = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(c), v), s1);
    const __m256d n1 = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(c + 4), v),
                                                   _mm256_mul_pd(_mm256_loadu_pd(c + 12), yn)),
                                     s2);
    const __m256d n2 = _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(c + 8), v),
                                     _mm256_mul_pd(_mm256_loadu_pd(c + 16), yn));
    if (lo && hi) {
        s1 = n1;
        s2 = n2;
    } else if (lo) {
        s1 = _mm256_blend_pd(s1, n1, 0x3);
        s2 = _mm256_blend_pd(s2, n2, 0x3);
    } else {
        s1 = _mm256_blend_pd(s1, n1, 0xC);
        s2 = _mm256_blend_pd(s2, n2, 0xC);
    }
    y = yn;
}

template <int V, bool ungerade, bool randschritt>
[[gnu::target("avx2"), gnu::always_inline]] inline void avx2_schritt(
    const double (&c)[V][5][4], __m256d& y0, __m256d& y1, __m256d& y2, __m256d& y3, __m256d& s10,
    __m256d& s11, __m256d& s12, __m256d& s13, __m256d& s20, __m256d& s21, __m256d& s22,
    __m256d& s23, __m128d gv, const float* in0, const float* in1, float* out0, float* out1,
    uint64_t t, Takt takt) {
    constexpr uint64_t letzt = 2 * V - 1 - (ungerade ? 1 : 0);
    __m128d x = _mm_setzero_pd();
    if (!randschritt || takt.t < takt.n)
        x = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(in0 + t), _mm_load_ss(in1 + t)));
    const __m256d y_alt = V == 4 ? y3 : V == 3 ? y2 : V == 2 ? y1 : y0;
    const __m256d v0 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(x), _mm256_castpd256_pd128(y_alt), 1);
    if constexpr (V > 3) avx2_glied<randschritt>(y2, y3, s13, s23, c[3][0], 3, 3 + V, takt);
    if constexpr (V > 2) avx2_glied<randschritt>(y1, y2, s12, s22, c[2][0], 2, 2 + V, takt);
    if constexpr (V > 1) avx2_glied<randschritt>(y0, y1, s11, s21, c[1][0], 1, 1 + V, takt);
    avx2_glied<randschritt>(v0, y0, s10, s20, c[0][0], 0, V, takt);
    if (takt.t >= letzt) {
        // Last band: slot 2V-1 (upper half of vector V-1), or slot 2V-2 for an odd count
        // (upper half of vector V-2; lower half of vector 0 when V is 1).
        __m128d v;
        if constexpr (!ungerade)
            v = _mm256_extractf128_pd(V == 4 ? y3 : V == 3 ? y2 : V == 2 ? y1 : y0, 1);
        else if constexpr (V == 1) v = _mm256_castpd256_pd128(y0);
        else v = _mm256_extractf128_pd(V == 4 ? y2 : V == 3 ? y1 : y0, 1);
        const __m128 f = _mm_cvtpd_ps(_mm_mul_pd(v, gv));
        _mm_store_ss(out0 + (t - letzt), f);
        _mm_store_ss(out1 + (t - letzt), _mm_shuffle_ps(f, f, 0x55));
    }
}

// One band's zustand row is s1, s2 of channel 0, then of channel 1. Two rows (lower and upper
// slot; no upper row for the spare slot) become the vectors of s1 and of s2, and back.
[[gnu::target("avx2"), gnu::always_inline]] inline void avx2_laden(const double* lo,
                                                                   const double* hi, __m256d& s1,
                                                                   __m256d& s2) {
    const __m256d a = _mm256_loadu_pd(lo);
    const __m256d b = hi ? _mm256_loadu_pd(hi) : _mm256_setzero_pd();
    const __m256d t1 = _mm256_permute2f128_pd(a, b, 0x20);
    const __m256d t2 = _mm256_permute2f128_pd(a, b, 0x31);
    s1 = _mm256_unpacklo_pd(t1, t2);
    s2 = _mm256_unpackhi_pd(t1, t2);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void avx2_speichern(__m256d s1, __m256d s2,
                                                                       double* lo, double* hi) {
    const __m256d t1 = _mm256_unpacklo_pd(s1, s2);
    const __m256d t2 = _mm256_unpackhi_pd(s1, s2);
    _mm256_storeu_pd(lo, _mm256_permute2f128_pd(t1, t2, 0x20));
    if (hi) _mm256_storeu_pd(hi, _mm256_permute2f128_pd(t1, t2, 0x31));
}

// Slot D at its cut: new row into its half of the coefficient vectors, then the reset of its
// lanes, as an integer test of the exponent bits (no arithmetic that a host's floating-point
// traps could catch).
template <int V, int D>
[[gnu::target("avx2"), gnu::always_inline]] inline void avx2_band_schneiden(
    double (&c)[V][5][4], __m256d& s1, __m256d& s2, const Schnitt& w, const int* aktiv) {
    constexpr int p = D < V ? D : D - V;
    constexpr int h = D < V ? 0 : 2;
    const int band = aktiv[D];
    // Whole vectors are stored, so that the next step's loads take them straight from the store.
    if (w.baender >> band & 1)
        for (int m = 0; m < 5; ++m)
            _mm256_storeu_pd(c[p][m], _mm256_blend_pd(_mm256_loadu_pd(c[p][m]),
                                                      _mm256_broadcast_sd(&w.koeff[band][m]),
                                                      h == 0 ? 0x3 : 0xC));
    const __m256i expo = _mm256_set1_epi64x(int64_t{0x7ff} << 52);
    const __m256i a = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(s1), expo), expo);
    const __m256i b = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(s2), expo), expo);
    const __m256i halb = h == 0 ? _mm256_set_epi64x(0, 0, -1, -1) : _mm256_set_epi64x(-1, -1, 0, 0);
    const __m256d weg = _mm256_castsi256_pd(_mm256_and_si256(_mm256_or_si256(a, b), halb));
    s1 = _mm256_andnot_pd(weg, s1);
    s2 = _mm256_andnot_pd(weg, s2);
}

// The steps t ... t + bands - 1 of a cut at frame t: in step t + D, slot D switches first.
template <int V, bool ungerade, int D>
[[gnu::target("avx2"), gnu::always_inline]] inline void avx2_schnitt(
    double (&c)[V][5][4], __m256d& y0, __m256d& y1, __m256d& y2, __m256d& y3, __m256d& s10,
    __m256d& s11, __m256d& s12, __m256d& s13, __m256d& s20, __m256d& s21, __m256d& s22,
    __m256d& s23, __m128d& gv, const float* in0, const float* in1, float* out0, float* out1,
    uint64_t t, uint64_t nn, const Schnitt& w, const int* aktiv) {
    constexpr int baender = 2 * V - (ungerade ? 1 : 0);
    if constexpr (D < baender) {
        constexpr int p = D < V ? D : D - V;
        __m256d& s1 = p == 0 ? s10 : p == 1 ? s11 : p == 2 ? s12 : s13;
        __m256d& s2 = p == 0 ? s20 : p == 1 ? s21 : p == 2 ? s22 : s23;
        avx2_band_schneiden<V, D>(c, s1, s2, w, aktiv);
        if constexpr (D == baender - 1) gv = _mm_set1_pd(w.g);
        avx2_schritt<V, ungerade, false>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22, s23,
                                         gv, in0, in1, out0, out1, t + D, Takt{t + D, nn});
        avx2_schnitt<V, ungerade, D + 1>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22, s23,
                                         gv, in0, in1, out0, out1, t, nn, w, aktiv);
    }
}

// Cuts need a call of at least 2V frames (two sub-blocks of at least `bands` frames give it).
// Calls without cuts get code of their own, as lean as before cuts existed.
template <int V, bool ungerade, bool mit_schnitten>
[[gnu::target("avx2")]] void kaskade_avx2_v(const double (*koeff)[5], double (*zustand)[2][2],
                                            const int* aktiv, double g, const float* in0,
                                            const float* in1, float* out0, float* out1, uint32_t n,
                                            const Schnitt* schnitte, int anzahl_schnitte) {
    constexpr int baender = 2 * V - (ungerade ? 1 : 0);
    const auto zeile = [&](int slot) {
        return slot < baender ? &zustand[aktiv[slot]][0][0] : nullptr;
    };
    double c[V][5][4];
    for (int p = 0; p < V; ++p) {
        const double* lo = koeff[aktiv[p]];
        const double* hi = p + V < baender ? koeff[aktiv[p + V]] : nullptr;
        for (int m = 0; m < 5; ++m) {
            const double w = hi ? hi[m] : 0.0;
            _mm256_storeu_pd(c[p][m], _mm256_set_pd(w, w, lo[m], lo[m]));
        }
    }
    __m256d y0 = _mm256_setzero_pd(), y1 = y0, y2 = y0, y3 = y0;
    __m256d s10 = y0, s11 = y0, s12 = y0, s13 = y0;
    __m256d s20 = y0, s21 = y0, s22 = y0, s23 = y0;
    avx2_laden(zeile(0), zeile(V), s10, s20);
    if constexpr (V > 1) avx2_laden(zeile(1), zeile(1 + V), s11, s21);
    if constexpr (V > 2) avx2_laden(zeile(2), zeile(2 + V), s12, s22);
    if constexpr (V > 3) avx2_laden(zeile(3), zeile(3 + V), s13, s23);

    __m128d gv = _mm_set1_pd(g);
    const uint64_t nn = n;
    constexpr uint64_t letzt = baender - 1;
    const uint64_t ende = nn + letzt;
    uint64_t t = 0;
    if (nn >= 2 * V) {
        // Filling and draining steps, unrolled on a clock the compiler knows.
#pragma GCC unroll 8
        for (uint64_t f = 0; f < letzt; ++f)
            avx2_schritt<V, ungerade, true>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22,
                                            s23, gv, in0, in1, out0, out1, f,
                                            Takt::fuellen(f, 2 * V));
        t = letzt;
        for (int j = 0; mit_schnitten && j < anzahl_schnitte; ++j) {
            for (; t < schnitte[j].ab; ++t)
                avx2_schritt<V, ungerade, false>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21,
                                                 s22, s23, gv, in0, in1, out0, out1, t,
                                                 Takt{t, nn});
            avx2_schnitt<V, ungerade, 0>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22, s23,
                                         gv, in0, in1, out0, out1, t, nn, schnitte[j], aktiv);
            t += baender;
        }
        for (; t < nn; ++t)
            avx2_schritt<V, ungerade, false>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22,
                                             s23, gv, in0, in1, out0, out1, t, Takt{t, nn});
#pragma GCC unroll 8
        for (uint64_t d = 0; d < letzt; ++d)
            avx2_schritt<V, ungerade, true>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22,
                                            s23, gv, in0, in1, out0, out1, nn + d,
                                            Takt::leeren(d, 2 * V));
    } else {
        for (; t < letzt; ++t)
            avx2_schritt<V, ungerade, true>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22,
                                            s23, gv, in0, in1, out0, out1, t, Takt{t, nn});
        for (; t < nn; ++t)
            avx2_schritt<V, ungerade, false>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22,
                                             s23, gv, in0, in1, out0, out1, t, Takt{t, nn});
        for (; t < ende; ++t)
            avx2_schritt<V, ungerade, true>(c, y0, y1, y2, y3, s10, s11, s12, s13, s20, s21, s22,
                                            s23, gv, in0, in1, out0, out1, t, Takt{t, nn});
    }

    avx2_speichern(s10, s20, zeile(0), zeile(V));
    if constexpr (V > 1) avx2_speichern(s11, s21, zeile(1), zeile(1 + V));
    if constexpr (V > 2) avx2_speichern(s12, s22, zeile(2), zeile(2 + V));
    if constexpr (V > 3) avx2_speichern(s13, s23, zeile(3), zeile(3 + V));
}

// anzahl 0 ... 8; with cuts 1 ... 8, as Schnitt describes.
template <bool mit>
inline void kaskade_avx2_baender(const double (*koeff)[5], double (*zustand)[2][2],
                                 const int* aktiv, int anzahl, double g, const float* in0,
                                 const float* in1, float* out0, float* out1, uint32_t n,
                                 const Schnitt* s, int m) {
    switch (anzahl) {
    case 1:
        kaskade_avx2_v<1, true, mit>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n, s, m);
        break;
    case 2:
        kaskade_avx2_v<1, false, mit>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n, s, m);
        break;
    case 3:
        kaskade_avx2_v<2, true, mit>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n, s, m);
        break;
    case 4:
        kaskade_avx2_v<2, false, mit>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n, s, m);
        break;
    case 5:
        kaskade_avx2_v<3, true, mit>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n, s, m);
        break;
    case 6:
        kaskade_avx2_v<3, false, mit>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n, s, m);
        break;
    case 7:
        kaskade_avx2_v<4, true, mit>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n, s, m);
        break;
    case 8:
        kaskade_avx2_v<4, false, mit>(koeff, zustand, aktiv, g, in0, in1, out0, out1, n, s, m);
        break;
    default: kaskade_skalar(koeff, zustand, aktiv, anzahl, g, in0, in1, out0, out1, n); break;
    }
}

inline void kaskade_avx2(const double (*koeff)[5], double (*zustand)[2][2], const int* aktiv,
                         int anzahl, double g, const float* in0, const float* in1, float* out0,
                         float* out1, uint32_t n) {
    // One or two frames (events at neighbouring samples) cost less without the pipeline.
    if (n <= 2) {
        kaskade_skalar(koeff, zustand, aktiv, anzahl, g, in0, in1, out0, out1, n);
        return;
    }
    kaskade_avx2_baender<false>(koeff, zustand, aktiv, anzahl, g, in0, in1, out0, out1, n, nullptr,
                                0);
}

inline void kaskade_avx2_schnitte(const double (*koeff)[5], double (*zustand)[2][2],
                                  const int* aktiv, int anzahl, double g, const float* in0,
                                  const float* in1, float* out0, float* out1, uint32_t n,
                                  const Schnitt* schnitte, int anzahl_schnitte) {
    kaskade_avx2_baender<true>(koeff, zustand, aktiv, anzahl, g, in0, in1, out0, out1, n, schnitte,
                               anzahl_schnitte);
}

// AVX2 needs the instructions (cpuid) and the operating system saving YMM state (xgetbv).
// Asked afresh on each call: no function-local static, whose guard could take a lock.
inline bool kaskade_avx2_nutzbar() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6) != 0x6) return false;  // XMM and YMM state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_AVX2) != 0;
}

#endif

// ---- Choice of path -------------------------------------------------------------------------------

// ORVELKAM_KASKADE_FEST pins a path for benchmarks: 0 scalar; on x86-64 1 SSE2, 2 AVX2 (SSE2 on a
// CPU without it, rather than a fault). Unpinned: AVX2 where the CPU and system have it, else
// SSE2; NEON on aarch64; the scalar loop elsewhere.
inline kaskade_fn kaskade_waehlen() {
#if defined(ORVELKAM_KASKADE_FEST) && ORVELKAM_KASKADE_FEST == 0
    return kaskade_skalar;
#elif defined(ORVELKAM_KASKADE_X86_64)
#if defined(ORVELKAM_KASKADE_FEST) && ORVELKAM_KASKADE_FEST == 1
    return kaskade_sse2;
#elif !defined(ORVELKAM_KASKADE_FEST) || ORVELKAM_KASKADE_FEST == 2
    return kaskade_avx2_nutzbar() ? kaskade_avx2 : kaskade_sse2;
#else
#error "ORVELKAM_KASKADE_FEST must be 0, 1 or 2"
#endif
#elif defined(ORVELKAM_KASKADE_FEST)
#error "ORVELKAM_KASKADE_FEST must be 0 on this architecture"
#elif defined(ORVELKAM_KASKADE_NEON)
    return kaskade_neon;
#else
    return kaskade_skalar;
#endif
}

// The kernel for blocks cut at event times that goes with the chosen path, if it has one.
inline kaskade_schnitte_fn kaskade_schnitte_zu(kaskade_fn kaskade) {
#if defined(ORVELKAM_KASKADE_X86_64)
    if (kaskade == kaskade_avx2) return kaskade_avx2_schnitte;
#endif
    (void)kaskade;
    return nullptr;
}

}  // namespace
