// The coefficient rows and the filter state themselves, which the ABI cannot show: this test
// compiles the core into itself (with the core's own flags) and reads the instance record.
// Everything the host can see is tested through ORVELKAM.clap in the other programs.
#include "orvelkam_clap.cpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "orvelkam_host.h"
#include "param_ids.h"

namespace {

struct RowCase {
    int32_t art;
    double f, db, q, fs;
    double expected[5];  // b0/a0, b1/a0, b2/a0, a1/a0, a2/a0 to 8 significant digits
};

const RowCase kCookbookRows[] = {
    {0, 1000, 6, 1, 48000, {1.0439531, -1.8953207, 0.86772228, -1.8953207, 0.91167537}},
    {1, 100, -6, 0.7, 48000, {0.99676052, -1.9778407, 0.9812001, -1.977781, 0.97802032}},
    {2, 8000, 4, 0.7, 48000, {1.3515931, -0.99378941, 0.3579828, -0.49496086, 0.21074732}},
    {3, 80, 0, 0.707, 48000, {0.99262144, -1.9852429, 0.99262144, -1.9851885, 0.98529731}},
    {4, 1000, 0, 0.707, 48000, {0.0039160767, 0.0078321534, 0.0039160767, -1.8153179, 0.83098222}},
    {5, 50, 0, 10, 48000, {0.99967286, -1.9993029, 0.99967286, -1.9993029, 0.99934572}},
    // Above 0.499 fs the design frequency is capped: 20000 Hz at 32 kHz is designed at 15968 Hz.
    {0, 20000, 3, 1, 32000, {1.0010876, 1.994688, 0.99363974, 1.994688, 0.99472733}},
};

// One unit in the eighth significant digit: the table's precision, with room for a
// last-digit difference between math libraries.
double eighth_digit(double expected) {
    return std::pow(10.0, std::floor(std::log10(std::fabs(expected))) - 7);
}

// Designs all eight bands of a fresh instance at `fs`; bands beyond `bands` keep their defaults.
void design(Plug& p, double fs, const std::vector<Band>& bands) {
    p.abtastrate = fs;
    for (size_t k = 0; k < bands.size(); ++k) p.baender_feld[k] = bands[k];
    p.neu_berechnen = true;
    koeff_berechnen(p);
}

bool same_bits(const double* a, const double* b) {
    return std::memcmp(a, b, 5 * sizeof(double)) == 0;
}

TEST(FilterDesign, CookbookRowsToEightDigits) {
    for (const RowCase& row : kCookbookRows) {
        Plug p;
        design(p, row.fs, {Band{row.art, row.f, row.db, row.q, true}});
        EXPECT_FALSE(p.neu_berechnen);
        for (int m = 0; m < 5; ++m)
            EXPECT_NEAR(p.koeff[0][m], row.expected[m], eighth_digit(row.expected[m]))
                << "art " << row.art << ", " << row.f << " Hz, " << row.db << " dB, Q " << row.q
                << " at " << row.fs << " Hz, coefficient " << m;
    }
}

TEST(FilterDesign, EveryBandIsDesignedInItsOwnRowWhetherOnOrOff) {
    // The six 48 kHz rows at once in bands 0 to 5, every other band switched off.
    Plug p;
    std::vector<Band> bands;
    for (int k = 0; k < 6; ++k) {
        const RowCase& row = kCookbookRows[k];
        bands.push_back(Band{row.art, row.f, row.db, row.q, k % 2 == 0});
    }
    design(p, 48000, bands);
    for (int k = 0; k < 6; ++k)
        for (int m = 0; m < 5; ++m)
            EXPECT_NEAR(p.koeff[k][m], kCookbookRows[k].expected[m],
                        eighth_digit(kCookbookRows[k].expected[m]))
                << "band " << k << ", coefficient " << m;
    // Bands 6 and 7 keep their default bells at 4000 and 8000 Hz, 0 dB: pass-through rows.
    for (int k = 6; k < 8; ++k) {
        EXPECT_EQ(p.koeff[k][0], 1.0) << "band " << k;
        EXPECT_NE(p.koeff[k][3], 0.0) << "band " << k << " was not designed";
    }
}

TEST(FilterDesign, EveryFrequencyAboveTheCapGivesTheCapRow) {
    for (double fs : {32000.0, 22050.0, 8000.0}) {
        Plug capped;
        design(capped, fs, {Band{0, 0.499 * fs, 3, 1, true}});
        for (double f : {0.499 * fs + 1, 0.5 * fs, 0.75 * fs, 20000.0}) {
            Plug p;
            design(p, fs, {Band{0, f, 3, 1, true}});
            EXPECT_TRUE(same_bits(p.koeff[0], capped.koeff[0])) << f << " Hz at " << fs << " Hz";
        }
    }
}

TEST(FilterDesign, BellAndShelvesAtZeroDecibelsArePassThroughRows) {
    // 1, p, d, p, d exactly: the numerator equals the denominator bit for bit.
    for (int32_t art : {0, 1, 2})
        for (double fs : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
            for (double f : {20.0, 63.0, 997.0, 12345.6, 20000.0})
                for (double q : {0.1, 0.707, 1.0, 7.3, 30.0}) {
                    Plug p;
                    design(p, fs, {Band{art, f, 0, q, true}});
                    const double* row = p.koeff[0];
                    EXPECT_TRUE(row[0] == 1.0 &&
                                std::memcmp(&row[1], &row[3], sizeof(double)) == 0 &&
                                std::memcmp(&row[2], &row[4], sizeof(double)) == 0)
                        << "art " << art << ", " << f << " Hz, Q " << q << " at " << fs
                        << " Hz: " << row[0] << ", " << row[1] << ", " << row[2] << ", " << row[3]
                        << ", " << row[4];
                }
}

TEST(FilterDesign, GainDoesNotChangeHighPassLowPassOrNotch) {
    for (int32_t art : {3, 4, 5})
        for (double f : {20.0, 80.0, 1000.0, 15000.0})
            for (double q : {0.1, 0.707, 10.0}) {
                Plug flat;
                design(flat, 48000, {Band{art, f, 0, q, true}});
                for (double db : {-24.0, -6.5, 0.01, 12.0, 24.0}) {
                    Plug p;
                    design(p, 48000, {Band{art, f, db, q, true}});
                    EXPECT_TRUE(same_bits(p.koeff[0], flat.koeff[0]))
                        << "art " << art << ", " << f << " Hz, Q " << q << ", " << db << " dB";
                }
            }
}

TEST(FilterDesign, TypeCodesOutsideZeroToFiveAreDesignedAsBells) {
    for (int32_t art : {-1, 6, 7, 100, INT32_MIN, INT32_MAX})
        for (double db : {-12.0, 0.0, 6.0}) {
            Plug bell, other;
            design(bell, 48000, {Band{0, 1500, db, 2.5, true}});
            design(other, 48000, {Band{art, 1500, db, 2.5, true}});
            EXPECT_TRUE(same_bits(other.koeff[0], bell.koeff[0]))
                << "art " << art << ", " << db << " dB";
        }
}

// ---------------------------------------------------------------------------
// The filter state after a filter has rung out into digital silence.

bool subnormal(double v) { return std::fpclassify(v) == FP_SUBNORMAL; }

TEST(FilterState, RingingOutIntoSilenceLeavesNoSubnormalValue) {
    using namespace orvelkam::host;
    using enum ParamKind;
    const auto* factory = static_cast<const clap_plugin_factory_t*>(
        orvelkam_entry_get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    Host host;
    ClapPlugin plugin(factory->create_plugin(factory, host.clap(), ORVELKAM_ID));
    ASSERT_TRUE(plugin.init());
    // Fast-decaying sections of every type, so that the state passes the whole subnormal
    // range of doubles within a few seconds of silence.
    EventList settings;
    const double arten[8] = {0, 1, 2, 3, 4, 5, 0, 4};
    const double freq[8] = {3000, 2000, 5000, 8000, 6000, 9000, 12000, 10000};
    const double gain[8] = {12, 9, -6, 0, 0, 0, 6, 0};
    for (clap_id b = 0; b < 8; ++b) {
        settings.add(ParamChange{0, band_param_id(b, kType), arten[b]});
        settings.add(ParamChange{0, band_param_id(b, kFrequency), freq[b]});
        settings.add(ParamChange{0, band_param_id(b, kGain), gain[b]});
        settings.add(ParamChange{0, band_param_id(b, kQ), 0.5});
    }
    plugin.flush(settings);
    ASSERT_TRUE(plugin.activate(48000));
    Plug& p = *static_cast<Plug*>(plugin.clap()->plugin_data);

    constexpr uint32_t kBlock = 1024;
    AudioBuffers buffers(kBlock);
    for (uint32_t ch = 0; ch < 2; ++ch)
        for (uint32_t j = 0; j < kBlock; ++j) buffers.input(ch)[j] = (j * 37 % 101) / 50.0f - 1.0f;
    plugin.process(buffers, kBlock);

    for (uint32_t ch = 0; ch < 2; ++ch)
        std::fill(buffers.input(ch).begin(), buffers.input(ch).end(), 0.0f);
    double smallest = 1;  // the smallest nonzero magnitude the state went through
    int subnormal_values = 0;
    for (int block = 0; block < 400; ++block) {
        plugin.process(buffers, kBlock);
        for (auto& band : p.zustand)
            for (auto& channel : band)
                for (double s : channel) {
                    if (subnormal(s)) ++subnormal_values;
                    if (s != 0) smallest = std::min(smallest, std::fabs(s));
                }
    }
    EXPECT_EQ(subnormal_values, 0);
    EXPECT_LT(smallest, 1e-300) << "the state never came near the subnormal range";
}

}  // namespace
