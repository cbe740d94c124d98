// The floating-point mode around the filters and the finiteness check of their state, for each
// architecture the core is built for. Included by orvelkam_clap.cpp only; nothing here has
// external linkage.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#include <xmmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// Subnormal numbers are flushed to zero while the filters run: a filter ringing out
// into silence would otherwise produce them, slowing this and every later stage.
// The host's floating-point mode is restored on the way out; a host that runs with
// flushing already on keeps its mode untouched.
class Ohne_subnormale {
public:
#if defined(__x86_64__) || defined(_M_X64)
    // MXCSR: FTZ (bit 15) flushes tiny results, DAZ (bit 6) reads subnormal inputs as zero.
    Ohne_subnormale() : alt_(_mm_getcsr()) {
        if ((alt_ & 0x8040) != 0x8040) _mm_setcsr(alt_ | 0x8040);
    }
    ~Ohne_subnormale() {
        if ((alt_ & 0x8040) != 0x8040) _mm_setcsr(alt_);
    }

private:
    unsigned alt_;
#elif defined(__aarch64__)
    // FPCR.FZ (bit 24) is both of x86's bits in one: subnormal inputs read as zero (DAZ) and
    // subnormal results become zero (FTZ), in double and single precision and in the
    // conversions between them. Where the two machines could part is the rim: FZ judges a
    // result tiny before rounding, so a result just below the smallest normal number that
    // rounding would lift to it is flushed, which FTZ may keep. The filters' state sits far from
    // that rim or below it; the same-machine and cross-architecture tests show equal output.
    // Half precision (FZ16) and the exception flags (FPSR) are not touched.
    Ohne_subnormale() : alt_(lesen()) {
        if (!(alt_ & fz)) schreiben(alt_ | fz);
    }
    ~Ohne_subnormale() {
        if (!(alt_ & fz)) schreiben(alt_);
    }

private:
    static constexpr uint64_t fz = uint64_t{1} << 24;
    static uint64_t lesen() {
        uint64_t fpcr;
        __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
        return fpcr;
    }
    static void schreiben(uint64_t fpcr) {
        __asm__ volatile("msr fpcr, %0" : : "r"(fpcr) : "memory");
    }
    uint64_t alt_;
#else
    // Other architectures: no mode is switched, and subnormals cost what the machine makes them.
    Ohne_subnormale() {}
#endif

public:
    Ohne_subnormale(const Ohne_subnormale&) = delete;
    Ohne_subnormale& operator=(const Ohne_subnormale&) = delete;
};

// True when no state value is an infinity or NaN, that is none has all exponent bits set:
// a test of the exponent bits, without an arithmetic operation that a host's unmasked
// floating-point exceptions could trap. The state is 16-byte aligned.
template <int baender>
bool zustand_endlich(const double (&zustand)[baender][2][2]) {
#if defined(__x86_64__) || defined(_M_X64)
    // The largest masked exponent word of all values tells.
    const __m128i maske = _mm_set1_epi64x(int64_t{0x7ff0} << 48);
    // The exponent word's value for "all set"; the other words, masked to 0, never match it.
    const __m128i voll = _mm_set1_epi64x(int64_t(0x7ff0ffffffffffff));
    const auto* z = reinterpret_cast<const __m128i*>(&zustand[0][0][0]);
    __m128i groesster = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int i = 0; i < baender * 2; ++i)
        groesster = _mm_max_epi16(groesster, _mm_and_si128(_mm_load_si128(z + i), maske));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(groesster, voll)) == 0;
#elif defined(__aarch64__)
    const uint64x2_t maske = vdupq_n_u64(uint64_t{0x7ff} << 52);
    uint64x2_t voll = vdupq_n_u64(0);
    const auto* z = reinterpret_cast<const uint64_t*>(&zustand[0][0][0]);
#pragma GCC unroll 16
    for (int i = 0; i < baender * 2; ++i)
        voll = vorrq_u64(voll, vceqq_u64(vandq_u64(vld1q_u64(z + 2 * i), maske), maske));
    return vmaxvq_u32(vreinterpretq_u32_u64(voll)) == 0;
#else
    uint64_t voll = 0;
    for (const auto& band : zustand)
        for (const auto& kanal : band)
            for (const double s : kanal) {
                uint64_t bits;
                std::memcpy(&bits, &s, sizeof bits);
                voll |= (bits & (uint64_t{0x7ff} << 52)) == (uint64_t{0x7ff} << 52);
            }
    return voll == 0;
#endif
}

}  // namespace
