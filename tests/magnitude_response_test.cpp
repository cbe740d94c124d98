// What each band type does to the sound: the magnitude response measured through
// ORVELKAM.clap from its impulse response, against the cookbook filter's analytic response.
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "audio_blocks.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

constexpr double kTwoPi = 6.283185307179586;

struct BandCase {
    const char* name;
    int art;
    double f, db, q, fs;
    clap_id band;  // which of the eight slots carries it
};

const BandCase kBands[] = {
    {"bell", 0, 1000, 6, 1, 48000, 0},
    {"low shelf", 1, 100, -6, 0.7, 48000, 1},
    {"high shelf", 2, 8000, 4, 0.7, 48000, 2},
    {"high-pass", 3, 80, 0, 0.707, 48000, 3},
    {"low-pass", 4, 1000, 0, 0.707, 48000, 4},
    {"notch", 5, 50, 0, 10, 48000, 5},
    {"narrow bell cut", 0, 3150, -18, 8, 44100, 6},
    {"high shelf at 96 kHz", 2, 12000, 9, 2, 96000, 7},
    {"low-pass capped at 32 kHz", 4, 20000, 0, 3, 32000, 3},
};

// The impulse response of one switched-on band, long enough to have died away.
std::vector<float> impulse_response(ClapPlugin& plugin, const BandCase& c, uint32_t length,
                                    int channel) {
    EventList settings;
    for (clap_id b = 0; b < 8; ++b)
        settings.add(ParamChange{0, band_param_id(b, kOn), b == c.band ? 1.0 : 0.0});
    settings.add(ParamChange{0, band_param_id(c.band, kType), double(c.art)});
    settings.add(ParamChange{0, band_param_id(c.band, kFrequency), c.f});
    settings.add(ParamChange{0, band_param_id(c.band, kGain), c.db});
    settings.add(ParamChange{0, band_param_id(c.band, kQ), c.q});
    plugin.flush(settings);
    EXPECT_TRUE(plugin.activate(c.fs));
    std::vector<float> h;
    constexpr uint32_t kBlock = 4096;
    for (uint32_t at = 0; at < length; at += kBlock) {
        Stereo in(kBlock);
        if (at == 0) in.ch[channel][0] = 1.0f;
        const Stereo out = process_block(plugin, in);
        h.insert(h.end(), out.ch[channel].begin(), out.ch[channel].end());
    }
    return h;
}

double measured_magnitude(const std::vector<float>& h, double fs, double f) {
    std::complex<double> sum = 0;
    const double w = kTwoPi * f / fs;
    for (size_t n = 0; n < h.size(); ++n) sum += double(h[n]) * std::polar(1.0, -w * double(n));
    return std::abs(sum);
}

TEST(MagnitudeResponse, EachBandTypeMatchesItsCookbookFilter) {
    const double probes[] = {20,   31.5, 50,   80,   100,   200,   440,  1000,
                             2000, 3150, 5000, 8000, 12000, 15000, 19000};
    for (const BandCase& c : kBands) {
        Host host;
        std::vector<float> h[2];
        for (int channel = 0; channel < 2; ++channel) {
            auto plugin = ClapPlugin::create(*plugin_factory(), host, kPluginId);
            ASSERT_TRUE(plugin && plugin->init());
            h[channel] = impulse_response(*plugin, c, 1u << 17, channel);
        }
        EXPECT_TRUE(same_bits(h[0], h[1])) << c.name << ": the channels differ";
        double sum_abs = 0, tail = 0;
        for (size_t n = 0; n < h[0].size(); ++n) {
            sum_abs += std::fabs(h[0][n]);
            if (n >= h[0].size() - 4096) tail = std::max(tail, double(std::fabs(h[0][n])));
        }
        ASSERT_LT(tail, 1e-9) << c.name << ": the impulse response has not died away";
        // Each output sample is a float, rounded by at most half a unit in its last place:
        // the DFT of the rounded response can be off by at most 2^-24 times the sum of |h|.
        const double tolerance = 0x1p-23 * sum_abs + 1e-9;
        const reference::Row row = reference::cookbook_row(c.art, c.fs, c.f, c.db, c.q);
        std::vector<double> frequencies(std::begin(probes), std::end(probes));
        frequencies.push_back(std::fmin(c.f, 0.499 * c.fs));
        for (double f : frequencies) {
            if (f >= c.fs / 2) continue;
            EXPECT_NEAR(measured_magnitude(h[0], c.fs, f), reference::magnitude(row, c.fs, f),
                        tolerance)
                << c.name << " at " << f << " Hz";
        }
    }
}

// The analytic responses above come from the cookbook formulas; these are the cookbook's
// own landmarks, so that the yardstick itself is checked.
TEST(MagnitudeResponse, TheYardstickHasTheCookbookLandmarks) {
    struct Landmark {
        const char* name;
        int art;
        double f, db, q, at, expected;
    };
    const double fs = 48000;
    const Landmark landmarks[] = {
        {"bell: its gain at its frequency", 0, 1000, 6, 1, 1000, std::pow(10.0, 6 / 20.0)},
        {"bell: 0 dB far away", 0, 1000, 6, 1, 1e-3, 1},
        {"low shelf: its gain at DC", 1, 100, -6, 0.7, 1e-3, std::pow(10.0, -6 / 20.0)},
        {"low shelf: half its gain in dB at its frequency", 1, 100, -6, 0.7, 100,
         std::pow(10.0, -3 / 20.0)},
        {"low shelf: 0 dB at Nyquist", 1, 100, -6, 0.7, fs / 2, 1},
        {"high shelf: its gain at Nyquist", 2, 8000, 4, 0.7, fs / 2, std::pow(10.0, 4 / 20.0)},
        {"high shelf: 0 dB at DC", 2, 8000, 4, 0.7, 1e-3, 1},
        {"high-pass: Q at its frequency", 3, 80, 0, 0.707, 80, 0.707},
        {"high-pass: 1 at Nyquist", 3, 80, 0, 0.707, fs / 2, 1},
        {"low-pass: Q at its frequency", 4, 1000, 0, 0.707, 1000, 0.707},
        {"low-pass: 1 at DC", 4, 1000, 0, 0.707, 1e-3, 1},
        {"notch: silence at its frequency", 5, 50, 0, 10, 50, 0},
        {"notch: 1 at Nyquist", 5, 50, 0, 10, fs / 2, 1},
    };
    for (const Landmark& l : landmarks)
        EXPECT_NEAR(
            reference::magnitude(reference::cookbook_row(l.art, fs, l.f, l.db, l.q), fs, l.at),
            l.expected, 1e-6)
            << l.name;
}

}  // namespace
}  // namespace orvelkam::test
