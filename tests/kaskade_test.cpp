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
void schleife(const double (*koeff)[5], double (*zustand)[2][2], const bool* ein, double g,
              const float* in0, const float* in1, float* out0, float* out1, uint32_t n) {
    const float* const in[2] = {in0, in1};
    float* const out[2] = {out0, out1};
    orvelkam::reference::plain_cascade(koeff, zustand, ein, g, in, out, 0, n);
}

// Cookbook rows, so that the test runs the kinds of filters the plug-in designs.
void entwurf(int art, double fs, double f, double db, double q, double* row) {
    const orvelkam::reference::Row r = orvelkam::reference::cookbook_row(art, fs, f, db, q);
    std::copy(r.c, r.c + 5, row);
}

struct Pfad {
    const char* name;
    kaskade_fn fn;
    bool braucht_avx2;
};

void PrintTo(const Pfad& p, std::ostream* os) { *os << p.name; }

const Pfad pfade[] = {
    {"skalar", kaskade_skalar, false},
    {"sse2", kaskade_sse2, false},
    {"avx2", kaskade_avx2, true},
};

class Kaskade : public testing::TestWithParam<Pfad> {
protected:
    void SetUp() override {
        if (GetParam().braucht_avx2 && !kaskade_avx2_nutzbar()) GTEST_SKIP() << "CPU without AVX2";
    }

    // Random design of all eight bands: every type, with high-Q low bands that ring long enough
    // to reach the subnormal range, and 0 dB bells that pass samples through.
    void neue_baender() {
        const double fs = std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 44100.0 : 48000.0;
        for (int k = 0; k < 8; ++k) {
            const int art = std::uniform_int_distribution<int>(0, 5)(rng);
            const double f = 20.0 * std::pow(1000.0, gleich(0, 1));
            const double db =
                std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? 0.0 : gleich(-24, 24);
            const double q = 0.1 * std::pow(300.0, gleich(0, 1));
            entwurf(art, fs, f, db, q, koeff[k]);
        }
    }

    void neue_maske() {
        const int bits = std::uniform_int_distribution<int>(0, 255)(rng);
        for (int k = 0; k < 8; ++k) ein[k] = (bits >> k) & 1;
        // All on is the common case; give it more weight.
        if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)
            for (bool& e : ein) e = true;
    }

    double gleich(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

    // Stretches of noise, loud samples, silence after an impulse, subnormal and signed-zero input.
    float probe(int art) {
        switch (art) {
        case 0: return static_cast<float>(gleich(-1, 1));
        case 1: return static_cast<float>(gleich(-3e38, 3e38));
        case 2: return 0.0f;
        case 3: return static_cast<float>(gleich(-1, 1) * 1e-39);
        default: return std::uniform_int_distribution<int>(0, 1)(rng) ? -0.0f : 0.0f;
        }
    }

    std::vector<float> signal(uint32_t n) {
        std::vector<float> x(n);
        int art = 0;
        for (uint32_t j = 0; j < n; ++j) {
            if (std::uniform_int_distribution<int>(0, 200)(rng) == 0) {
                art = std::uniform_int_distribution<int>(0, 4)(rng);
                if (art == 2) x[j] = 1.0f;  // impulse, then silence
            }
            if (!(art == 2 && x[j] != 0.0f)) x[j] = probe(art);
        }
        return x;
    }

    uint32_t blocklaenge() {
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
    void vergleiche_block(uint32_t n, bool in_place, double g, const std::string& wo) {
        int aktiv[8], anzahl = 0;
        for (int k = 0; k < 8; ++k)
            if (ein[k]) aktiv[anzahl++] = k;
        const std::vector<float> x0 = signal(n), x1 = signal(n);
        std::vector<float> r0(n), r1(n);
        constexpr uint32_t wache = 8;
        const float wachwert = -12345.0f;
        std::vector<float> a0(n + wache, wachwert), a1(n + wache, wachwert);
        std::vector<float> e0, e1;
        if (in_place) {
            std::copy(x0.begin(), x0.end(), a0.begin());
            std::copy(x1.begin(), x1.end(), a1.begin());
        } else {
            e0 = x0, e1 = x1;
        }
        {
            FlushSubnormals ftz;
            schleife(koeff, zustand_ref, ein, g, x0.data(), x1.data(), r0.data(), r1.data(), n);
            GetParam().fn(koeff, zustand, aktiv, anzahl, g, in_place ? a0.data() : e0.data(),
                          in_place ? a1.data() : e1.data(), a0.data(), a1.data(), n);
        }
        ASSERT_EQ(0, std::memcmp(r0.data(), a0.data(), n * sizeof(float))) << wo << " channel 0";
        ASSERT_EQ(0, std::memcmp(r1.data(), a1.data(), n * sizeof(float))) << wo << " channel 1";
        ASSERT_EQ(0, std::memcmp(zustand_ref, zustand, sizeof zustand)) << wo << " state";
        for (uint32_t j = n; j < n + wache; ++j) {
            ASSERT_EQ(wachwert, a0[j]) << wo << " wrote past the block";
            ASSERT_EQ(wachwert, a1[j]) << wo << " wrote past the block";
        }
        if (!in_place) {
            ASSERT_EQ(0, std::memcmp(x0.data(), e0.data(), n * sizeof(float))) << wo;
            ASSERT_EQ(0, std::memcmp(x1.data(), e1.data(), n * sizeof(float))) << wo;
        }
    }

    std::mt19937_64 rng{20240611};
    double koeff[8][5] = {};
    double zustand[8][2][2] = {};
    double zustand_ref[8][2][2] = {};
    bool ein[8] = {};
};

// Chains of calls as the plug-in makes them: state carried over, bands switched and redesigned
// between calls, blocks from one frame to 2000, in place and separate.
TEST_P(Kaskade, ChainedBlocksMatchThePlainLoopBitForBit) {
    for (int lauf = 0; lauf < 150; ++lauf) {
        neue_baender();
        neue_maske();
        std::memset(zustand, 0, sizeof zustand);
        std::memset(zustand_ref, 0, sizeof zustand_ref);
        double g = std::pow(10.0, gleich(-24, 12) / 20.0);
        const int bloecke = std::uniform_int_distribution<int>(1, 12)(rng);
        for (int b = 0; b < bloecke; ++b) {
            const int wechsel = std::uniform_int_distribution<int>(0, 5)(rng);
            if (wechsel == 0) neue_maske();
            if (wechsel == 1) neue_baender();
            if (wechsel == 2) g = 1.0;
            const bool in_place = std::uniform_int_distribution<int>(0, 1)(rng) != 0;
            vergleiche_block(blocklaenge(), in_place, g,
                             "run " + std::to_string(lauf) + " block " + std::to_string(b));
            if (HasFatalFailure()) return;
        }
    }
}

// Every band count against every short length around the pipeline depth, several calls in a
// row, so that filling and draining the pipeline within one call must leave the exact state.
TEST_P(Kaskade, BlocksShorterThanTheCascadeMatchThePlainLoop) {
    neue_baender();
    for (int anzahl = 0; anzahl <= 8; ++anzahl) {
        for (uint32_t n = 1; n <= 12; ++n) {
            for (int k = 0; k < 8; ++k) ein[k] = false;
            std::vector<int> baender{0, 1, 2, 3, 4, 5, 6, 7};
            std::shuffle(baender.begin(), baender.end(), rng);
            for (int i = 0; i < anzahl; ++i) ein[baender[i]] = true;
            for (int b = 0; b < 4; ++b) {
                vergleiche_block(n, b % 2 == 0, 0.5,
                                 std::to_string(anzahl) + " bands, n " + std::to_string(n));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// A NaN or infinity from upstream poisons the same samples and state values as in the loop
// (the caller clears non-finite state afterwards); it must not leak into other lanes.
TEST_P(Kaskade, NonFiniteInputSpoilsTheSameSamplesAsThePlainLoop) {
    const float schlecht[] = {std::nanf(""), INFINITY, -INFINITY};
    const auto gleich_oder_nan = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (int anzahl = 1; anzahl <= 8; ++anzahl) {
        for (const float w : schlecht) {
            for (int kanal = 0; kanal < 2; ++kanal) {
                neue_baender();
                for (int k = 0; k < 8; ++k) ein[k] = k < anzahl;
                std::memset(zustand, 0, sizeof zustand);
                std::memset(zustand_ref, 0, sizeof zustand_ref);
                const uint32_t n = 40;
                std::vector<float> x[2] = {signal(n), signal(n)};
                x[kanal][n / 2] = w;
                std::vector<float> r0(n), r1(n), a0(n), a1(n);
                int aktiv[8];
                for (int i = 0; i < anzahl; ++i) aktiv[i] = i;
                {
                    FlushSubnormals ftz;
                    schleife(koeff, zustand_ref, ein, 1.0, x[0].data(), x[1].data(), r0.data(),
                             r1.data(), n);
                    GetParam().fn(koeff, zustand, aktiv, anzahl, 1.0, x[0].data(), x[1].data(),
                                  a0.data(), a1.data(), n);
                }
                for (uint32_t j = 0; j < n; ++j) {
                    ASSERT_TRUE(gleich_oder_nan(r0[j], a0[j])) << anzahl << " bands, frame " << j;
                    ASSERT_TRUE(gleich_oder_nan(r1[j], a1[j])) << anzahl << " bands, frame " << j;
                }
                const double* zr = &zustand_ref[0][0][0];
                const double* z = &zustand[0][0][0];
                for (int i = 0; i < 32; ++i)
                    ASSERT_TRUE(gleich_oder_nan(zr[i], z[i])) << anzahl << " bands, state " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pfade, Kaskade, testing::ValuesIn(pfade),
                         [](const testing::TestParamInfo<Pfad>& info) { return info.param.name; });

// What the plug-in does between two calls: a band's non-finite pair of one channel becomes 0.
void heilen(double (*zustand)[2][2]) {
    for (int k = 0; k < 8; ++k)
        for (auto& s : zustand[k])
            if (!std::isfinite(s[0]) || !std::isfinite(s[1])) s[0] = s[1] = 0;
}

// A block cut into sub-blocks in one call against the loop run sub-block by sub-block, with new
// rows, a new gain and the state mended between them; every band count and subset, cuts as
// close as allowed, and NaN or infinity in either channel.
TEST(KaskadeSchnitte, OneCallEqualsTheLoopPerSubBlockWithTheStateMendedBetween) {
    if (!kaskade_avx2_nutzbar()) GTEST_SKIP() << "CPU without AVX2";
    std::mt19937_64 rng{20261230};
    const auto zahl = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    const auto gleich_oder_nan = [](float a, float b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    };
    const auto neue_zeile = [&](double* row) {
        entwurf(zahl(0, 5), 48000, 20.0 * std::pow(1000.0, zahl(0, 1000) / 1000.0), zahl(-24, 24),
                0.1 * std::pow(300.0, zahl(0, 1000) / 1000.0), row);
    };
    constexpr int max_teile = 12;
    for (int lauf = 0; lauf < 400; ++lauf) {
        bool ein[8] = {};
        std::vector<int> baender{0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(baender.begin(), baender.end(), rng);
        const int anzahl = 1 + lauf % 8;
        for (int i = 0; i < anzahl; ++i) ein[baender[i]] = true;
        int aktiv[8], m = 0;
        for (int k = 0; k < 8; ++k)
            if (ein[k]) aktiv[m++] = k;
        // Rows and gain of each sub-block, and where each begins.
        static double tafel[max_teile][8][5];
        double g[max_teile];
        uint32_t ab[max_teile + 1] = {0};
        const int teile = zahl(2, max_teile);
        const int kuerzest = std::max(3, anzahl);
        uint32_t baender_neu[max_teile] = {};
        for (int t = 0; t < teile; ++t) {
            for (int k = 0; k < 8; ++k) {
                if (t == 0 || zahl(0, 3) == 0) {
                    neue_zeile(tafel[t][k]);
                    baender_neu[t] |= 1u << k;
                } else {
                    std::copy(tafel[t - 1][k], tafel[t - 1][k] + 5, tafel[t][k]);
                }
            }
            g[t] = zahl(0, 2) == 0 ? 1.0 : std::pow(10.0, zahl(-240, 120) / 200.0);
            ab[t + 1] = ab[t] + uint32_t(zahl(0, 2) == 0 ? kuerzest : zahl(kuerzest, 60));
        }
        const uint32_t n = ab[teile];
        std::vector<float> x[2];
        for (auto& ch : x) {
            ch.resize(n);
            for (float& v : ch) v = float(zahl(-1000, 1000) / 1000.0);
        }
        if (zahl(0, 2) == 0) {
            const float schlecht[] = {std::nanf(""), INFINITY, -INFINITY};
            x[zahl(0, 1)][zahl(0, int(n) - 1)] = schlecht[zahl(0, 2)];
        }
        double zustand_ref[8][2][2] = {}, zustand[8][2][2] = {};
        std::vector<float> r0(n), r1(n), a0(n), a1(n);
        Schnitt schnitte[max_teile];
        for (int t = 1; t < teile; ++t) schnitte[t - 1] = {ab[t], baender_neu[t], tafel[t], g[t]};
        {
            FlushSubnormals ftz;
            for (int t = 0; t < teile; ++t) {
                const uint32_t von = ab[t];
                schleife(tafel[t], zustand_ref, ein, g[t], x[0].data() + von, x[1].data() + von,
                         r0.data() + von, r1.data() + von, ab[t + 1] - von);
                heilen(zustand_ref);
            }
            kaskade_avx2_schnitte(tafel[0], zustand, aktiv, anzahl, g[0], x[0].data(), x[1].data(),
                                  a0.data(), a1.data(), n, schnitte, teile - 1);
            heilen(zustand);
        }
        const std::string wo = std::to_string(anzahl) + " bands, run " + std::to_string(lauf);
        for (uint32_t j = 0; j < n; ++j) {
            ASSERT_TRUE(gleich_oder_nan(r0[j], a0[j])) << wo << ", frame " << j;
            ASSERT_TRUE(gleich_oder_nan(r1[j], a1[j])) << wo << ", frame " << j;
        }
        ASSERT_EQ(0, std::memcmp(zustand_ref, zustand, sizeof zustand)) << wo << ", state";
    }
}

TEST(KaskadeWahl, PicksAvx2ExactlyWhenTheCpuAndSystemSupportIt) {
#ifdef ORVELKAM_KASKADE_FEST
    GTEST_SKIP() << "path pinned at build time";
#endif
    EXPECT_EQ(kaskade_avx2_nutzbar() ? kaskade_avx2 : kaskade_sse2, kaskade_waehlen());
}

}  // namespace
