// ORVELKAM.clap against the plain reference equalizer, bit for bit: random settings of all six
// types, random signals, random events at random times in blocks of 1 to 2048 frames, with
// flushes, resets and reactivations in between. The saved state and the reported parameter
// values must then say what the reference's bands say.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio_blocks.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

// The standard fixes the output of mt19937_64 but not that of the std distributions, so the draws
// are made from the raw bits here. A run depends on the order of the draws: one more or one fewer
// anywhere shifts everything after it.
class Random {
public:
    explicit Random(uint64_t seed) : rng_(seed) {}
    double uniform(double lo, double hi) {
        // The top 53 bits times 2^-53 give a value from 0 up to but not including 1. Hence
        // chance(1.0) is always true and chance(0) never.
        return lo + (hi - lo) * (static_cast<double>(rng_() >> 11) * 0x1p-53);
    }
    // Both bounds must be positive. Equal ratios get equal weight: of 12 to 26000, half the draws
    // fall below about 559, the square root of 12 * 26000.
    double log_uniform(double lo, double hi) {
        return std::exp(uniform(std::log(lo), std::log(hi)));
    }
    // n must not be 0; the result is 0 to n - 1.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    bool chance(double p) { return uniform(0, 1) < p; }

private:
    std::mt19937_64 rng_;
};

// A value for parameter `id`, now and then outside its range so that the clamps take part.
double random_value(Random& r, clap_id id) {
    if (id == kOutputGainId) return r.uniform(-30, 16);
    if (id == kLoadSwitchId) return r.uniform(0, 1);
    // By kind alone, as the plug-in ignores what names no parameter.
    switch (static_cast<ParamKind>(id % kBandIdStride)) {
    // One draw in five may be fractional or lie outside the types 0 to 5.
    case kType: return r.chance(0.8) ? double(r.below(6)) : r.uniform(-1.5, 7.5);
    case kFrequency: return r.log_uniform(12, 26000);
    case kGain: return r.uniform(-30, 30);
    case kQ: return r.log_uniform(0.05, 40);
    case kOn: return r.uniform(0, 1);
    default: return r.uniform(-100, 100);
    }
}

clap_id random_id(Random& r) {
    static const clap_id ignored[] = {5, 21, 127, 128, 999, 1002};
    // Of 100 picks 85 name a band parameter, 7 the output gain, 3 the load switch and 5 an id that
    // both sides must ignore.
    const uint32_t pick = r.below(100);
    if (pick < 85) {
        const int band = static_cast<int>(r.below(kBandCount));
        return band_param_id(band, kParamKinds[r.below(kKindCount)]);
    }
    if (pick < 92) return kOutputGainId;
    if (pick < 95) return kLoadSwitchId;
    return ignored[r.below(std::size(ignored))];
}

EventList random_events(Random& r, uint32_t frames, double on_probability) {
    const uint32_t count = r.chance(0.3) ? 0 : r.below(12);
    std::vector<uint32_t> times(count);
    // The upper bound lies beyond the block, so some events fall at its end or later: 2048 frames
    // allow times up to 2305, 1 frame allows times up to 2.
    for (uint32_t& t : times) t = r.chance(0.15) ? 0 : r.below(frames + frames / 8 + 2);
    // About three lists in ten are left unsorted, so events listed late take part.
    if (r.chance(0.7)) std::sort(times.begin(), times.end());
    EventList events;
    for (uint32_t t : times) {
        if (r.chance(0.08)) {
            events.add(
                make_note(r.chance(0.5) ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, t, 64, 0.5));
            continue;
        }
        const clap_id id = random_id(r);
        double v = random_value(r, id);
        // The switch is drawn again so that on_probability, not the even spread of random_value,
        // decides how many bands filter. band_param_of gives nothing for ids outside the bands, so
        // it is tested before the kind is read.
        if (band_param_of(id) && band_param_of(id)->kind == kOn)
            v = r.chance(on_probability) ? 1 : 0;
        events.add(ParamChange{t, id, v});
    }
    return events;
}

uint32_t random_frames(Random& r) {
    switch (r.below(4)) {
    case 0: return 1 + r.below(4);
    case 1: return 1 + r.below(64);
    case 2: return 1 + r.below(2048);
    default: return 2048;
    }
}

// Noise, tones, silence and quiet tails, with now and then a subnormal or a negative zero.
Stereo random_signal(Random& r, uint32_t frames) {
    Stereo s(frames);
    // About one signal in ten is silent, which lets the filters ring out.
    const double amplitude = r.chance(0.1) ? 0 : r.log_uniform(1e-6, 4000);
    const double w = r.uniform(0, 3);
    const double phase = r.uniform(0, 6.3);
    const bool tone = r.chance(0.3);
    for (int ch = 0; ch < 2; ++ch)
        for (uint32_t j = 0; j < frames; ++j) {
            const double x = tone ? std::sin(w * j + phase + ch) : r.uniform(-1, 1);
            s.ch[ch][j] = static_cast<float>(amplitude * x);
            // At most 1000 times the smallest subnormal, still far below the smallest normal
            // float, which is 2^23 times it.
            if (r.chance(0.01))
                s.ch[ch][j] = r.chance(0.5) ? -0.0f : FLT_TRUE_MIN * float(1 + r.below(1000));
        }
    return s;
}

struct RunCase {
    uint64_t seed;
    double fs;
    double on_probability;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << "seed " << c.seed << " at " << c.fs << " Hz, bands on with probability "
        << c.on_probability;
}

const RunCase kRuns[] = {
    {1, 48000, 1.0}, {2, 44100, 0.5},  {3, 96000, 0.9}, {4, 32000, 0.7},
    {5, 22050, 0.1}, {6, 192000, 0.6}, {7, 48000, 0.8},
};

class BitIdentity : public ::testing::TestWithParam<RunCase> {};

TEST_P(BitIdentity, OutputStateAndValuesEqualThePlainReference) {
    const RunCase& run = GetParam();
    Random r(run.seed);
    Host host;
    auto plugin = ClapPlugin::create(*plugin_factory(), host, kPluginId);
    ASSERT_TRUE(plugin && plugin->init());
    reference::Equalizer eq;

    EventList settings;
    for (int b = 0; b < kBandCount; ++b)
        for (ParamKind kind : kParamKinds) {
            double v = random_value(r, band_param_id(b, kind));
            if (kind == kOn) v = r.chance(run.on_probability) ? 1 : 0;
            settings.add(ParamChange{0, band_param_id(b, kind), v});
        }
    plugin->flush(settings);
    eq.flush(settings.clap());
    double fs = run.fs;
    ASSERT_TRUE(plugin->activate(fs));
    eq.activate(fs);

    uint64_t frames_total = 0;
    for (int block = 0; block < 300; ++block) {
        // Out of 100 rolls 4 flush, 2 reset and 1 activates anew, so 300 blocks see about 12, 6
        // and 3 of them. A block follows in each case.
        const uint32_t roll = r.below(100);
        if (roll < 4) {
            const EventList events = random_events(r, 1, run.on_probability);
            plugin->flush(events);
            eq.flush(events.clap());
        } else if (roll < 6) {
            plugin->reset();
            eq.reset();
        } else if (roll < 7) {
            fs = std::vector<double>{22050, 32000, 44100, 48000, 88200, 96000}[r.below(6)];
            ASSERT_TRUE(plugin->activate(fs));
            eq.activate(fs);
        }
        const uint32_t frames = random_frames(r);
        const Stereo input = random_signal(r, frames);
        const EventList events = random_events(r, frames, run.on_probability);
        const bool in_place = r.chance(0.3);
        const Stereo out = process_block(*plugin, input, events, in_place);
        const Stereo expected = process_block(eq, input, events);
        for (int ch = 0; ch < 2; ++ch) {
            const long j = first_difference(out.ch[ch], expected.ch[ch]);
            // Stops at the first mismatch, since the filter states may differ from there on. The
            // message is built only on failure, so j is a real sample index whenever it is used to
            // read samples.
            ASSERT_EQ(j, -1) << "block " << block << " (" << frames << " frames, " << events.size()
                             << " events, after " << frames_total << " frames), channel " << ch
                             << ": plug-in " << out.ch[ch][j] << ", reference "
                             << expected.ch[ch][j];
        }
        frames_total += frames;
    }

    // The text rounds to six digits; the values below are compared as exact doubles and catch
    // smaller differences.
    EXPECT_EQ(plugin->save_state().value_or("(save failed)"), eq.state_text());
    for (clap_id id : all_param_ids())
        EXPECT_EQ(plugin->param_value(id).value_or(-12345), eq.param_value(id))
            << "parameter " << id;
}

// The seed is the test's name, so no two runs may share one.
INSTANTIATE_TEST_SUITE_P(Runs, BitIdentity, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return "Seed" + std::to_string(info.param.seed); });

}  // namespace
}  // namespace orvelkam::test
