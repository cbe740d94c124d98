// The cascade kernels against the reference equalizer's plain per-sample loop, bit for bit. Tested
// directly: through the plug-in only the path this CPU picks would be seen, and not the state of
// every band.
#include "kaskade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "eq_reference.h"

namespace {

using orvelkam::reference::FlushSubnormals;

// The reference equalizer's plain loop over a whole block.
void plain_loop(const double (*coeffs)[5], double (*state)[2][2], const bool* on, double g,
                const float* in0, const float* in1, float* out0, float* out1, uint32_t n) {
    const float* const in[2] = {in0, in1};
    float* const out[2] = {out0, out1};
    orvelkam::reference::plain_cascade(coeffs, state, on, g, in, out, 0, n);
}

// Cookbook rows, so that the test runs the kinds of filters the plug-in designs.
void design(int type, double fs, double f, double db, double q, double* row) {
    const orvelkam::reference::Row r = orvelkam::reference::cookbook_row(type, fs, f, db, q);
    std::copy(r.c, r.c + 5, row);
}

struct KernelPath {
    const char* name;
    kaskade_fn fn;
    bool needs_avx2;
};

void PrintTo(const KernelPath& p, std::ostream* os) { *os << p.name; }

const KernelPath kPaths[] = {
    {"scalar", kaskade_skalar, false},
#if defined(ORVELKAM_KASKADE_X86_64)
    {"sse2", kaskade_sse2, false},
    {"avx2", kaskade_avx2, true},
#elif defined(ORVELKAM_KASKADE_NEON)
    {"neon", kaskade_neon, false},
#endif
};

bool avx2_usable() {
#if defined(ORVELKAM_KASKADE_X86_64)
    return kaskade_avx2_nutzbar();
#else
    return false;
#endif
}

class CascadeKernel : public testing::TestWithParam<KernelPath> {
protected:
    void SetUp() override {
        if (GetParam().needs_avx2 && !avx2_usable()) GTEST_SKIP() << "CPU without AVX2";
    }

    // Random design of all eight bands: every type, with high-Q low bands that ring long enough
    // to reach the subnormal range, and 0 dB bells that pass samples through.
    void new_bands() {
        const double fs = std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 44100.0 : 48000.0;
        for (int k = 0; k < 8; ++k) {
            const int type = std::uniform_int_distribution<int>(0, 5)(rng);
            const double f = 20.0 * std::pow(1000.0, uniform(0, 1));
            const double db =
                std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? 0.0 : uniform(-24, 24);
            const double q = 0.1 * std::pow(300.0, uniform(0, 1));
            design(type, fs, f, db, q, coeffs[k]);
        }
    }

    void new_mask() {
        const int bits = std::uniform_int_distribution<int>(0, 255)(rng);
        for (int k = 0; k < 8; ++k) on[k] = (bits >> k) & 1;
        // All on is the common case; give it more weight.
        if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)
            for (bool& e : on) e = true;
    }

    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

    // Stretches of noise, loud samples, silence after an impulse, subnormal and signed-zero input.
    float sample(int kind) {
        switch (kind) {
        case 0: return static_cast<float>(uniform(-1, 1));
        case 1: return static_cast<float>(uniform(-3e38, 3e38));
        case 2: return 0.0f;
        case 3: return static_cast<float>(uniform(-1, 1) * 1e-39);
        default: return std::uniform_int_distribution<int>(0, 1)(rng) ? -0.0f : 0.0f;
        }
    }

    std::vector<float> signal(uint32_t n) {
        std::vector<float> x(n);
        int kind = 0;
        for (uint32_t j = 0; j < n; ++j) {
            if (std::uniform_int_distribution<int>(0, 200)(rng) == 0) {
                kind = std::uniform_int_distribution<int>(0, 4)(rng);
                if (kind == 2) x[j] = 1.0f;  // impulse, then silence
            }
            if (!(kind == 2 && x[j] != 0.0f)) x[j] = sample(kind);
        }
        return x;
    }

    uint32_t block_length() {
        switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: return std::uniform_int_distribution<uint32_t>(1, 16)(rng);
        case 5:
        case 6:
        case 7: return std::uniform_int_distribution<uint32_t>(17, 200)(rng);
        default: return std::uniform_int_distribution<uint32_t>(201, 2000)(rng);
        }
    }

    // One call of the path under test and of the loop on the same input; the path's output goes
    // in place or to separate buffers, with guard values behind the block.
    void compare_block(uint32_t n, bool in_place, double g, const std::string& where) {
        int active[8], count = 0;
        for (int k = 0; k < 8; ++k)
            if (on[k]) active[count++] = k;
        const std::vector<float> x0 = signal(n), x1 = signal(n);
        std::vector<float> r0(n), r1(n);
        constexpr uint32_t guard = 8;
        const float guard_value = -12345.0f;
        std::vector<float> a0(n + guard, guard_value), a1(n + guard, guard_value);
        std::vector<float> e0, e1;
        if (in_place) {
            std::copy(x0.begin(), x0.end(), a0.begin());
            std::copy(x1.begin(), x1.end(), a1.begin());
        } else {
            e0 = x0, e1 = x1;
        }
        {
            FlushSubnormals flush;
            plain_loop(coeffs, state_ref, on, g, x0.data(), x1.data(), r0.data(), r1.data(), n);
            GetParam().fn(coeffs, state, active, count, g, in_place ? a0.data() : e0.data(),
                          in_place ? a1.data() : e1.data(), a0.data(), a1.data(), n);
        }
        ASSERT_EQ(0, std::memcmp(r0.data(), a0.data(), n * sizeof(float))) << where << " channel 0";
        ASSERT_EQ(0, std::memcmp(r1.data(), a1.data(), n * sizeof(float))) << where << " channel 1";
        ASSERT_EQ(0, std::memcmp(state_ref, state, sizeof state)) << where << " state";
        for (uint32_t j = n; j < n + guard; ++j) {
            ASSERT_EQ(guard_value, a0[j]) << where << " wrote past the block";
            ASSERT_EQ(guard_value, a1[j]) << where << " wrote past the block";
        }
        if (!in_place) {
            ASSERT_EQ(0, std::memcmp(x0.data(), e0.data(), n * sizeof(float))) << where;
            ASSERT_EQ(0, std::memcmp(x1.data(), e1.data(), n * sizeof(float))) << where;
        }
    }

    std::mt19937_64 rng{20240611};
    double coeffs[8][5] = {};
    double state[8][2][2] = {};
    double state_ref[8][2][2] = {};
    bool on[8] = {};
};

// Chains of calls as the plug-in makes them: state carried over, bands switched and redesigned
// between calls, blocks from one frame to 2000, in place and separate.
TEST_P(CascadeKernel, ChainedBlocksMatchThePlainLoopBitForBit) {
    for (int run = 0; run < 150; ++run) {
        new_bands();
        new_mask();
        std::memset(state, 0, sizeof state);
        std::memset(state_ref, 0, sizeof state_ref);
        double g = std::pow(10.0, uniform(-24, 12) / 20.0);
        const int blocks = std::uniform_int_distribution<int>(1, 12)(rng);
        for (int b = 0; b < blocks; ++b) {
            const int change = std::uniform_int_distribution<int>(0, 5)(rng);
            if (change == 0) new_mask();
            if (change == 1) new_bands();
            if (change == 2) g = 1.0;
            const bool in_place = std::uniform_int_distribution<int>(0, 1)(rng) != 0;
            compare_block(block_length(), in_place, g,
                          "run " + std::to_string(run) + " block " + std::to_string(b));
            if (HasFatalFailure()) return;
        }
    }
}

// Every band count against every short length around the pipeline depth, several calls in a
// row, so that filling and draining the pipeline within one call must leave the exact state.
TEST_P(CascadeKernel, BlocksShorterThanTheCascadeMatchThePlainLoop) {
    new_bands();
    for (int count = 0; count <= 8; ++count) {
        for (uint32_t n = 1; n <= 12; ++n) {
            for (int k = 0; k < 8; ++k) on[k] = false;
            std::vector<int> bands{0, 1, 2, 3, 4, 5, 6, 7};
            std::shuffle(bands.begin(), bands.end(), rng);
            for (int i = 0; i < count; ++i) on[bands[i]] = true;
            for (int b = 0; b < 4; ++b) {
                compare_block(n, b % 2 == 0, 0.5,
                              std::to_string(count) + " bands, n " + std::to_string(n));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// A NaN or infinity from upstream poisons the same samples and state values as in the loop
// (the caller clears non-finite state afterwards); it must not leak into other lanes.
TEST_P(CascadeKernel, NonFiniteInputSpoilsTheSameSamplesAsThePlainLoop) {
    const float bad[] = {std::nanf(""), INFINITY, -INFINITY};
    const auto same_or_nan = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (int count = 1; count <= 8; ++count) {
        for (const float w : bad) {
            for (int channel = 0; channel < 2; ++channel) {
                new_bands();
                for (int k = 0; k < 8; ++k) on[k] = k < count;
                std::memset(state, 0, sizeof state);
                std::memset(state_ref, 0, sizeof state_ref);
                const uint32_t n = 40;
                std::vector<float> x[2] = {signal(n), signal(n)};
                x[channel][n / 2] = w;
                std::vector<float> r0(n), r1(n), a0(n), a1(n);
                int active[8];
                for (int i = 0; i < count; ++i) active[i] = i;
                {
                    FlushSubnormals flush;
                    plain_loop(coeffs, state_ref, on, 1.0, x[0].data(), x[1].data(), r0.data(),
                               r1.data(), n);
                    GetParam().fn(coeffs, state, active, count, 1.0, x[0].data(), x[1].data(),
                                  a0.data(), a1.data(), n);
                }
                for (uint32_t j = 0; j < n; ++j) {
                    ASSERT_TRUE(same_or_nan(r0[j], a0[j])) << count << " bands, frame " << j;
                    ASSERT_TRUE(same_or_nan(r1[j], a1[j])) << count << " bands, frame " << j;
                }
                const double* state_ref_values = &state_ref[0][0][0];
                const double* state_values = &state[0][0][0];
                for (int i = 0; i < 32; ++i)
                    ASSERT_TRUE(same_or_nan(state_ref_values[i], state_values[i]))
                        << count << " bands, state " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CascadeKernel, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<KernelPath>& info) {
                             return info.param.name;
                         });

#if defined(ORVELKAM_KASKADE_X86_64)
// What the plug-in does between two calls: a band's non-finite pair of one channel becomes 0.
void mend(double (*state)[2][2]) {
    for (int k = 0; k < 8; ++k)
        for (auto& s : state[k])
            if (!std::isfinite(s[0]) || !std::isfinite(s[1])) s[0] = s[1] = 0;
}

// A block cut into sub-blocks in one call against the loop run sub-block by sub-block, with new
// rows, a new gain and the state mended between them; every band count and subset, cuts as
// close as allowed, and NaN or infinity in either channel.
TEST(CascadeKernelCuts, OneCallEqualsTheLoopPerSubBlockWithTheStateMendedBetween) {
    if (!kaskade_avx2_nutzbar()) GTEST_SKIP() << "CPU without AVX2";
    std::mt19937_64 rng{20261230};
    const auto random_int = [&](int a, int b) {
        return std::uniform_int_distribution<int>(a, b)(rng);
    };
    const auto same_or_nan = [](float a, float b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    };
    const auto new_row = [&](double* row) {
        design(random_int(0, 5), 48000, 20.0 * std::pow(1000.0, random_int(0, 1000) / 1000.0),
               random_int(-24, 24), 0.1 * std::pow(300.0, random_int(0, 1000) / 1000.0), row);
    };
    constexpr int kMaxParts = 12;
    for (int run = 0; run < 400; ++run) {
        bool on[8] = {};
        std::vector<int> bands{0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(bands.begin(), bands.end(), rng);
        const int count = 1 + run % 8;
        for (int i = 0; i < count; ++i) on[bands[i]] = true;
        int active[8], m = 0;
        for (int k = 0; k < 8; ++k)
            if (on[k]) active[m++] = k;
        // Rows and gain of each sub-block, and where each begins.
        static double rows[kMaxParts][8][5];
        double g[kMaxParts];
        uint32_t starts[kMaxParts + 1] = {0};
        const int parts = random_int(2, kMaxParts);
        const int shortest = std::max(3, count);
        uint32_t changed[kMaxParts] = {};
        for (int t = 0; t < parts; ++t) {
            for (int k = 0; k < 8; ++k) {
                if (t == 0 || random_int(0, 3) == 0) {
                    new_row(rows[t][k]);
                    changed[t] |= 1u << k;
                } else {
                    std::copy(rows[t - 1][k], rows[t - 1][k] + 5, rows[t][k]);
                }
            }
            g[t] = random_int(0, 2) == 0 ? 1.0 : std::pow(10.0, random_int(-240, 120) / 200.0);
            starts[t + 1] =
                starts[t] + uint32_t(random_int(0, 2) == 0 ? shortest : random_int(shortest, 60));
        }
        const uint32_t n = starts[parts];
        std::vector<float> x[2];
        for (auto& ch : x) {
            ch.resize(n);
            for (float& v : ch) v = float(random_int(-1000, 1000) / 1000.0);
        }
        if (random_int(0, 2) == 0) {
            const float bad[] = {std::nanf(""), INFINITY, -INFINITY};
            x[random_int(0, 1)][random_int(0, int(n) - 1)] = bad[random_int(0, 2)];
        }
        double state_ref[8][2][2] = {}, state[8][2][2] = {};
        std::vector<float> r0(n), r1(n), a0(n), a1(n);
        Schnitt cuts[kMaxParts];
        for (int t = 1; t < parts; ++t) cuts[t - 1] = {starts[t], changed[t], rows[t], g[t]};
        {
            FlushSubnormals flush;
            for (int t = 0; t < parts; ++t) {
                const uint32_t von = starts[t];
                plain_loop(rows[t], state_ref, on, g[t], x[0].data() + von, x[1].data() + von,
                           r0.data() + von, r1.data() + von, starts[t + 1] - von);
                mend(state_ref);
            }
            kaskade_avx2_schnitte(rows[0], state, active, count, g[0], x[0].data(), x[1].data(),
                                  a0.data(), a1.data(), n, cuts, parts - 1);
            mend(state);
        }
        const std::string where = std::to_string(count) + " bands, run " + std::to_string(run);
        for (uint32_t j = 0; j < n; ++j) {
            ASSERT_TRUE(same_or_nan(r0[j], a0[j])) << where << ", frame " << j;
            ASSERT_TRUE(same_or_nan(r1[j], a1[j])) << where << ", frame " << j;
        }
        ASSERT_EQ(0, std::memcmp(state_ref, state, sizeof state)) << where << ", state";
    }
}

#endif

// The unpinned choice: AVX2 exactly when the CPU and system support it, else SSE2, on x86-64;
// NEON on aarch64; the plain loop elsewhere. The kernel for cut blocks goes with AVX2 only.
TEST(CascadeKernelChoice, PicksTheVectorPathThisMachineSupports) {
#ifdef ORVELKAM_KASKADE_FEST
    GTEST_SKIP() << "path pinned at build time";
#endif
#if defined(ORVELKAM_KASKADE_X86_64)
    EXPECT_EQ(kaskade_avx2_nutzbar() ? kaskade_avx2 : kaskade_sse2, kaskade_waehlen());
    EXPECT_EQ(kaskade_avx2_schnitte, kaskade_schnitte_zu(kaskade_avx2));
    EXPECT_EQ(nullptr, kaskade_schnitte_zu(kaskade_sse2));
#elif defined(ORVELKAM_KASKADE_NEON)
    EXPECT_EQ(kaskade_neon, kaskade_waehlen());
#else
    EXPECT_EQ(kaskade_skalar, kaskade_waehlen());
#endif
    EXPECT_EQ(nullptr, kaskade_schnitte_zu(kaskade_skalar));
}

// Each product rounded to a double on its own: a value stored through a volatile cannot be
// fused into the sum that reads it.
double rounded_product(double a, double b) {
    volatile double p = a * b;
    return p;
}

// The per-sample loop with every product rounded before it is added, and, beside it, the same
// loop with each product-and-sum fused (std::fma), as a compiler that contracts would build it.
void loop_with_products(const double (*coeffs)[5], double (*state)[2][2], int count, double g,
                        const float* const in[2], float* const out[2], uint32_t n, bool fused) {
    const auto times_plus = [&](double a, double b, double c) {
        return fused ? std::fma(a, b, c) : rounded_product(a, b) + c;
    };
    for (int ch = 0; ch < 2; ++ch)
        for (uint32_t j = 0; j < n; ++j) {
            double v = in[ch][j];
            for (int k = 0; k < count; ++k) {
                const double* c = coeffs[k];
                double* s = state[k][ch];
                const double y = times_plus(c[0], v, s[0]);
                s[0] = times_plus(-c[3], y, rounded_product(c[1], v)) + s[1];
                s[1] = times_plus(-c[4], y, rounded_product(c[2], v));
                v = y;
            }
            out[ch][j] = static_cast<float>(v * g);
        }
}

// Guards -ffp-contract=off: GCC contracts a*b+c into a fused multiply-add on aarch64 (and on
// x86-64 with FMA) unless told not to, which would change the results. Every kernel and the
// tests' reference loop (which the plug-in's output is held against bit for bit) must equal the
// loop with each product rounded, on input where the fused loop differs from it.
TEST(CascadeKernelRounding, EveryProductIsRoundedBeforeItIsAdded) {
    std::mt19937_64 rng{20270104};
    std::uniform_real_distribution<double> uniform(-1, 1);
    double coeffs[8][5];
    for (int k = 0; k < 8; ++k) {
        const orvelkam::reference::Row r = orvelkam::reference::cookbook_row(
            k % 6, 48000, 100.0 * (k + 1), 3.0 * (k - 4), 0.5 + 0.3 * k);
        std::copy(r.c, r.c + 5, coeffs[k]);
    }
    constexpr uint32_t n = 512;
    std::vector<float> x[2];
    for (auto& channel : x)
        for (uint32_t j = 0; j < n; ++j) channel.push_back(static_cast<float>(uniform(rng)));
    const float* const in[2] = {x[0].data(), x[1].data()};
    const double g = 0.8;
    // Both channels' output and every state value at the end.
    const auto result_of = [&](auto run) {
        std::vector<float> y[2] = {std::vector<float>(n), std::vector<float>(n)};
        float* const out[2] = {y[0].data(), y[1].data()};
        double state[8][2][2] = {};
        {
            FlushSubnormals flush;
            run(state, out);
        }
        std::vector<double> all(&state[0][0][0], &state[0][0][0] + 32);
        all.insert(all.end(), y[0].begin(), y[0].end());
        all.insert(all.end(), y[1].begin(), y[1].end());
        return all;
    };
    const std::vector<double> rounded = result_of([&](double(*state)[2][2], float* const out[2]) {
        loop_with_products(coeffs, state, 8, g, in, out, n, false);
    });
    const std::vector<double> fused = result_of([&](double(*state)[2][2], float* const out[2]) {
        loop_with_products(coeffs, state, 8, g, in, out, n, true);
    });
    ASSERT_NE(rounded, fused) << "this input cannot tell fused from rounded products";

    const int active[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const bool on[8] = {true, true, true, true, true, true, true, true};
    EXPECT_EQ(rounded, result_of([&](double(*state)[2][2], float* const out[2]) {
                  orvelkam::reference::plain_cascade(coeffs, state, on, g, in, out, 0, n);
              }))
        << "the reference loop";
    for (const KernelPath& path : kPaths) {
        if (path.needs_avx2 && !avx2_usable()) continue;
        EXPECT_EQ(rounded, result_of([&](double(*state)[2][2], float* const out[2]) {
                      path.fn(coeffs, state, active, 8, g, in[0], in[1], out[0], out[1], n);
                  }))
            << path.name;
    }
}

}  // namespace
