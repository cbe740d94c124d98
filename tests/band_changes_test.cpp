// Band changes that leave a band's design inputs as they were, or bring them back: the plug-in
// keeps or redesigns each band's filter as it sees fit, but every output sample must be the one
// the plain reference gives, which designs all eight bands anew after every band event.
#include <string>
#include <vector>

#include "audio_blocks.h"
#include "band_values.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

// Eight active bands of every type; every value survives the saved text's six digits.
Bands busy_bands() {
    // Each row is type, frequency, gain in dB, Q and on switch. Bands 0 to 5 take types 0 to 5 in
    // turn, bands 6 and 7 repeat 0 and 2. Rows of kChanges repeat these numbers to set a value to
    // what it is, for instance 9000 for band 2 and 4 for the Q of band 5, so an edit here has to
    // be carried over there.
    return {{{0, 120, 6, 1.5, true},
             {1, 90, -4.5, 0.7, true},
             {2, 9000, 3, 0.8, true},
             {3, 40, 0, 0.707, true},
             {4, 15000, 0, 0.5, true},
             {5, 3000, 0, 4, true},
             {0, 700, -9, 12, true},
             {2, 2500, 12, 0.3, true}}};
}

// Unlike band_filter_events this sends the on switch too, so the result does not depend on what
// the switches were before.
EventList settings_of(const Bands& bands) {
    EventList events;
    for (int b = 0; b < kBandCount; ++b) {
        events.add(ParamChange{0, band_param_id(b, kType), double(bands[b].art)});
        events.add(ParamChange{0, band_param_id(b, kFrequency), bands[b].f});
        events.add(ParamChange{0, band_param_id(b, kGain), bands[b].db});
        events.add(ParamChange{0, band_param_id(b, kQ), bands[b].q});
        events.add(ParamChange{0, band_param_id(b, kOn), bands[b].ein ? 1.0 : 0.0});
    }
    return events;
}

// What the host does between two comparisons.
enum class Act {
    kBlock,      // one block of `frames` with `events`
    kFlush,      // `events` through flush
    kActivate,   // activation at `rate`, no band changed
    kLoadState,  // a saved state: the current bands with `events` applied, output gain kept
};

struct Step {
    Act act;
    uint32_t frames = 0;
    std::vector<ParamChange> events = {};
    double rate = 0;
};

// The steps of a case run in order on one plug-in and one reference, so each step starts from the
// filter state and the values that the one before it left.
struct ChangeCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

constexpr clap_id id(int band, ParamKind kind) { return band_param_id(band, kind); }

// Band rows that go back to an old value rely on busy_bands(). Band 2 has 3 dB there, so the
// events -7 and 3 at sample 64 end where they began. In the clamp row band 7 goes from 12 to 30
// dB, which counts as 24, so 24 and 99 afterwards bring nothing new.
const ChangeCase kChanges[] = {
    {"only the on switch, off and on again",
     {{Act::kBlock, 256, {{40, id(3, kOn), 0}, {90, id(6, kOn), 0}, {200, id(3, kOn), 1}}},
      {Act::kBlock, 256, {{0, id(6, kOn), 1}}}}},
    {"every value set to what it is",
     {{Act::kBlock,
       300,
       {{10, id(0, kGain), 6},
        {10, id(1, kType), 1},
        {70, id(2, kFrequency), 9000},
        {150, id(5, kQ), 4},
        {150, id(7, kOn), 1},
        {299, id(4, kGain), 0}}}}},
    {"a change and back at the same sample",
     {{Act::kBlock, 256, {{64, id(2, kGain), -7}, {64, id(2, kGain), 3}}},
      {Act::kBlock,
       256,
       {{0, id(4, kType), 0},
        {0, id(4, kFrequency), 20},
        {0, id(4, kType), 4},
        {0, id(4, kFrequency), 15000}}}}},
    {"a change and back a sub-block later",
     {{Act::kBlock, 256, {{50, id(0, kQ), 9}, {51, id(0, kQ), 1.5}, {120, id(7, kType), 3}}},
      {Act::kBlock, 256, {{0, id(7, kType), 2}}}}},
    {"gain of high-pass, low-pass and notch, which no row shows",
     {{Act::kBlock, 256, {{30, id(3, kGain), 12}, {30, id(4, kGain), -24}, {100, id(5, kGain), 5}}},
      {Act::kBlock, 128, {{0, id(5, kGain), 0}}}}},
    {"gain zero of either sign",
     {{Act::kBlock, 256, {{20, id(3, kGain), -0.0}, {80, id(0, kGain), 0.0}}},
      {Act::kBlock, 128, {{5, id(0, kGain), -0.0}, {6, id(0, kGain), 6}}}}},
    {"values clamped to what they already were",
     {{Act::kBlock, 128, {{0, id(7, kGain), 30}}},
      {Act::kBlock, 128, {{0, id(7, kGain), 24}, {64, id(7, kGain), 99}}}}},
    {"changes through flush, and back",
     {{Act::kFlush, 0, {{0, id(1, kFrequency), 400}, {0, id(6, kOn), 0}}},
      {Act::kBlock, 200},
      {Act::kFlush, 0, {{0, id(1, kFrequency), 90}, {0, id(6, kOn), 1}}},
      {Act::kBlock, 200}}},
    {"reactivation at another rate, no band changed",
     {{Act::kActivate, 0, {}, 44100},
      {Act::kBlock, 300},
      {Act::kActivate, 0, {}, 96000},
      {Act::kBlock, 300},
      {Act::kActivate, 0, {}, 48000},
      {Act::kBlock, 300}}},
    {"reactivation at the same rate", {{Act::kActivate, 0, {}, 48000}, {Act::kBlock, 300}}},
    {"a state that only switches bands off, then one of the same bands",
     {{Act::kLoadState, 0, {{0, id(2, kOn), 0}, {0, id(5, kOn), 0}}},
      {Act::kBlock, 256},
      {Act::kLoadState},
      {Act::kBlock, 256}}},
    {"output gain changed and set back",
     {{Act::kBlock,
       256,
       {{0, kOutputGainId, 3}, {100, kOutputGainId, -1}, {200, kOutputGainId, 3}}},
      {Act::kBlock, 128}}},
};

class UnchangedInputs : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(UnchangedInputs, EveryBlockEqualsThePlainReferenceThatRedesignsEverything) {
    const ChangeCase& c = GetParam();
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    reference::Equalizer eq;
    const EventList settings = settings_of(busy_bands());
    plugin->flush(settings);
    eq.flush(settings.clap());
    plugin->flush(EventList{{0, kOutputGainId, -2}});
    eq.flush(EventList{{0, kOutputGainId, -2}}.clap());
    ASSERT_TRUE(plugin->activate(48000));
    eq.activate(48000);
    // A filter state that is not zero.
    const Stereo warm = noise(500, 1);
    // Both must agree before the first step, or a later mismatch could not be blamed on the change
    // under test.
    ASSERT_TRUE(same_bits(process_block(*plugin, warm), process_block(eq, warm, EventList{})));

    uint64_t seed = 2;
    for (size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        const EventList events(step.events);
        switch (step.act) {
        case Act::kBlock: {
            const Stereo input = noise(step.frames, seed++);
            const Stereo out = process_block(*plugin, input, events);
            const Stereo expected = process_block(eq, input, events);
            // first_difference stops at the shorter of the two channels and would not notice a
            // missing tail; here both have step.frames samples.
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ(first_difference(out.ch[ch], expected.ch[ch]), -1)
                    << c.name << ": step " << s << ", channel " << ch;
            break;
        }
        case Act::kFlush:
            plugin->flush(events);
            eq.flush(events.clap());
            break;
        case Act::kActivate:
            plugin->deactivate();
            ASSERT_TRUE(plugin->activate(step.rate)) << step.rate;
            eq.activate(step.rate);
            break;
        case Act::kLoadState:
            // The reference takes the events first because the text is written from its bands; the
            // plug-in learns of them only by loading that text. A step without events, such as the
            // second load in the row that switches bands off, loads the current bands again.
            eq.flush(events.clap());
            // Passing eq.aus adds the output gain line to the text. Numbers are written with %.6g,
            // so a band value with more digits would reach the plug-in rounded while the reference
            // kept it whole.
            ASSERT_TRUE(plugin->load_state(state_text(eq.bands, eq.aus))) << c.name;
            // Set by hand because the flush above may have carried no event at all.
            eq.redesign = true;
            break;
        }
    }
    // The text also catches values the audio need not show: the row on the gain of high-pass and
    // low-pass leaves band 3 at 12 dB and band 4 at -24. A failed save turns into a text that
    // cannot match.
    EXPECT_EQ(plugin->save_state().value_or("(save failed)"), eq.state_text());
}

INSTANTIATE_TEST_SUITE_P(Changes, UnchangedInputs, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace orvelkam::test
