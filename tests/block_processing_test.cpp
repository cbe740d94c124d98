// One block of audio through ORVELKAM.clap: transparent settings, parameter events at their
// exact samples, other events, empty blocks, activation refusals, non-finite input and hosts
// that pass fewer buffers than the ports declare.
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio_blocks.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

// Eight active bands of every type, for tests that need the filters to do something.
EventList busy_settings() {
    // Read the arrays by column: band 3 is type 3 at 40 Hz, 0 dB, Q 0.707. The on switches are not
    // sent, so the caller needs an instance whose bands are on, as they are in a new one.
    const double art[8] = {0, 1, 2, 3, 4, 5, 0, 2};
    const double f[8] = {120, 90, 9000, 40, 15000, 3000, 700, 2500};
    const double db[8] = {6, -4.5, 3, 0, 0, 0, -9, 12};
    const double q[8] = {1.5, 0.7, 0.8, 0.707, 0.5, 4, 12, 0.3};
    return band_filter_events(art, f, db, q);
}

// ---------------------------------------------------------------------------
// Settings that leave every sample as it is

struct TransparentCase {
    const char* name;
    std::vector<ParamChange> settings;
};

// Each row uses only bells and shelves, types 0 to 2, whose gain ends at 0 dB. A high-pass,
// low-pass or notch row does not belong here, since those filter at 0 dB as well. The last row
// sends 9 and then 0 dB at the same time and counts on list order.
const TransparentCase kTransparent[] = {
    {"default instance", {}},
    {"bells moved at 0 dB",
     {{0, band_param_id(0, kFrequency), 20},
      {0, band_param_id(0, kQ), 30},
      {0, band_param_id(3, kFrequency), 19999},
      {0, band_param_id(3, kQ), 0.1},
      {0, band_param_id(7, kFrequency), 440},
      {0, band_param_id(7, kQ), 7}}},
    {"shelves at 0 dB",
     {{0, band_param_id(1, kType), 1},
      {0, band_param_id(1, kQ), 0.3},
      {0, band_param_id(6, kType), 2},
      {0, band_param_id(6, kFrequency), 15000},
      {0, band_param_id(6, kQ), 25}}},
    {"gain changed and set back to 0 dB",
     {{0, band_param_id(2, kGain), 9}, {0, band_param_id(2, kGain), 0}}},
};

void PrintTo(const TransparentCase& c, std::ostream* os) { *os << c.name; }

// PluginTest supplies the instance `plugin`; the parameter pairs a row with in_place, so the 4
// rows give 8 tests.
class Transparent : public PluginTest,
                    public ::testing::WithParamInterface<std::tuple<TransparentCase, bool>> {};

TEST_P(Transparent, EverySampleComesOutUnchangedAndNegativeZeroAsPositiveZero) {
    const auto& [setting, in_place] = GetParam();
    plugin->flush(EventList(setting.settings));
    ASSERT_TRUE(plugin->activate(48000));

    const float special[] = {0.0f,     -0.0f,     1.0f,     -1.0f,   FLT_MIN,
                             -FLT_MIN, FLT_MAX,   -FLT_MAX, 1e-30f,  -3e-38f,
                             0.5f,     123456.7f, 1e20f,    -1e-20f, FLT_EPSILON};
    Stereo input = noise(3000, 7, 2.0f);
    // The two spacings put each special value at a different sample in each channel, up to 98 in
    // channel 0 and 155 in channel 1, so that swapped channels would show.
    for (size_t j = 0; j < std::size(special); ++j) {
        input.ch[0][j * 7] = special[j];
        input.ch[1][j * 11 + 1] = special[j];
    }
    uint32_t at = 0;
    // The sizes add up to the 3000 samples of the input; a larger sum would copy past its end. The
    // same instance runs on across the blocks, with an empty one among them.
    for (uint32_t frames : {1u, 64u, 0u, 1000u, 7u, 1928u}) {
        Stereo block(frames);
        for (int c = 0; c < 2; ++c)
            std::copy_n(input.ch[c].begin() + at, frames, block.ch[c].begin());
        const Stereo out = process_block(*plugin, block, EventList{}, in_place);
        for (int c = 0; c < 2; ++c)
            for (uint32_t j = 0; j < frames; ++j) {
                const float x = block.ch[c][j];
                const float expected = x == 0 ? 0.0f : x;  // zero of either sign gives +0
                // Compares bits because -0.0f == 0.0f, which would hide the sign of a zero.
                ASSERT_EQ(bits_of(out.ch[c][j]), bits_of(expected))
                    << setting.name << ": channel " << c << ", sample " << at + j << ", in " << x
                    << ", out " << out.ch[c][j];
            }
        at += frames;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, Transparent,
                         ::testing::Combine(::testing::ValuesIn(kTransparent), ::testing::Bool()),
                         [](const auto& info) {
                             return test_name(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "InPlace" : "SeparateBuffers");
                         });

// ---------------------------------------------------------------------------
// Event timing, seen through the output gain: with transparent bands every output sample
// is the input times the gain in force at that sample.

enum class Kind { kParam, kNote, kOtherSpace, kParamMod, kGesture, kMidi };

// value and id matter only to kinds that carry them: a note or MIDI event ignores both, a gesture
// uses the id alone.
struct Ev {
    uint32_t time;
    double value;  // output gain in dB, or what the foreign event carries
    Kind kind = Kind::kParam;
    clap_id id = kOutputGainId;
};

void add_event(EventList& list, const Ev& e) {
    switch (e.kind) {
    case Kind::kParam: list.add(make_param_value(e.time, e.id, e.value)); break;
    case Kind::kNote: list.add(make_note(CLAP_EVENT_NOTE_ON, e.time, 60, 0.9)); break;
    case Kind::kOtherSpace: {
        // An otherwise valid value event outside the core space. Event types mean something only
        // within their space, so a plug-in that looked at the type alone would wrongly set the
        // parameter to e.value.
        clap_event_param_value_t v = make_param_value(e.time, e.id, e.value);
        v.header.space_id = 1;
        list.add(v);
        break;
    }
    case Kind::kParamMod: {
        // In CLAP a modulation is an offset on top of the value, so it must not replace the value
        // itself; the default id aims it at the output gain.
        clap_event_param_mod_t m{};
        m.header = {sizeof m, e.time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0};
        m.param_id = e.id;
        m.note_id = m.port_index = m.channel = m.key = -1;
        m.amount = e.value;
        list.add(m);
        break;
    }
    case Kind::kGesture: {
        clap_event_param_gesture_t g{};
        g.header = {sizeof g, e.time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0};
        g.param_id = e.id;
        list.add(g);
        break;
    }
    case Kind::kMidi: {
        clap_event_midi_t m{};
        m.header = {sizeof m, e.time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
        m.data[0] = 0xB0;
        m.data[1] = 7;
        m.data[2] = 100;
        list.add(m);
        break;
    }
    }
}

struct GainCase {
    const char* name;
    uint32_t frames;
    std::vector<Ev> events;
    // Starts with sample 0 and ascends; each gain holds up to the next entry, the last one up to
    // the block end. An event at or past the block end has no entry here and shows only in
    // next_block_db.
    std::vector<std::pair<uint32_t, double>> gain_from;  // sample, dB in force from there on
    double next_block_db;
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

// The rows follow one rule: events are taken in list order, and each waits until its own time or
// applies at once if that has passed. With {0, 6}, {200, -3}, {100, 2} the gain is 6 dB up to
// sample 199; at 200 come -3 and then the overdue 2, so 2 dB holds from there. What is left at the
// block end is applied in list order as well: after 6 dB at 5000 and 1 dB at 129 the next block
// has 1 dB.
const GainCase kGainCases[] = {
    {"at its sample, no ramp", 256, {{100, -6}}, {{0, 0}, {100, -6}}, -6},
    {"at sample 0", 64, {{0, 3}}, {{0, 3}}, 3},
    {"at the last sample", 64, {{63, 3}}, {{0, 0}, {63, 3}}, 3},
    {"a staircase",
     300,
     {{10, 1}, {20, 2}, {250, -24}},
     {{0, 0}, {10, 1}, {20, 2}, {250, -24}},
     -24},
    {"same time: list order, the last wins",
     128,
     {{50, 6}, {50, -3}, {50, 2}},
     {{0, 0}, {50, 2}},
     2},
    {"listed after a later event: waits for it",
     256,
     {{100, 6}, {50, -3}},
     {{0, 0}, {100, -3}},
     -3},
    {"listed late but due: applies at the current position",
     256,
     {{0, 6}, {200, -3}, {100, 2}},
     {{0, 6}, {200, 2}},
     2},
    {"at the block end: from the next block", 128, {{128, 6}}, {{0, 0}}, 6},
    {"past the block end: from the next block",
     128,
     {{60, -3}, {5000, 6}, {129, 1}},
     {{0, 0}, {60, -3}},
     1},
    {"clamped to 12 dB", 64, {{10, 20}}, {{0, 0}, {10, 12}}, 12},
    {"clamped to minus 24 dB", 64, {{10, -30}}, {{0, 0}, {10, -24}}, -24},
    {"other kinds of events change nothing",
     256,
     {{5, 9, Kind::kNote},
      {30, 9, Kind::kOtherSpace},
      {40, 9, Kind::kParamMod},
      {50, 9, Kind::kGesture},
      {60, 9, Kind::kMidi},
      {100, -6},
      {150, 9, Kind::kOtherSpace, band_param_id(0, kOn)},
      {160, 9, Kind::kParamMod, band_param_id(2, kGain)}},
     {{0, 0}, {100, -6}},
     -6},
    {"ids that name nothing change nothing",
     128,
     {{10, 9, Kind::kParam, 999},
      {20, 9, Kind::kParam, 1002},
      {30, 9, Kind::kParam, 5},
      {40, 9, Kind::kParam, 127},
      {50, 9, Kind::kParam, 128}},
     {{0, 0}},
     0},
};

class EventTiming : public PluginTest, public ::testing::WithParamInterface<GainCase> {};

// The product is formed in double and rounded once to float. The tests compare bits, so this has
// to round exactly as the plug-in does. At 0 dB pow gives exactly 1 and the sample stays as it is.
float with_gain(float x, double db) { return static_cast<float>(x * std::pow(10.0, db / 20.0)); }

TEST_P(EventTiming, OutputGainSwitchesExactlyAtItsSample) {
    const GainCase& c = GetParam();
    ASSERT_TRUE(plugin->activate(48000));
    const auto before = all_values();
    EventList events;
    for (const Ev& e : c.events) add_event(events, e);
    const Stereo input = noise(c.frames, 3);
    const Stereo out = process_block(*plugin, input, events);
    for (size_t s = 0; s < c.gain_from.size(); ++s) {
        const uint32_t from = c.gain_from[s].first;
        const uint32_t to = s + 1 < c.gain_from.size() ? c.gain_from[s + 1].first : c.frames;
        for (int ch = 0; ch < 2; ++ch)
            for (uint32_t j = from; j < to; ++j)
                ASSERT_EQ(bits_of(out.ch[ch][j]),
                          bits_of(with_gain(input.ch[ch][j], c.gain_from[s].second)))
                    << c.name << ": channel " << ch << ", sample " << j << " should have "
                    << c.gain_from[s].second << " dB";
    }
    EXPECT_EQ(value(kOutputGainId), c.next_block_db) << c.name;

    // The reported value above could be right while the audio still used the old gain, so a second
    // block without events checks the gain in force.
    const Stereo next_in = noise(64, 4);
    const Stereo next = process_block(*plugin, next_in);
    for (int ch = 0; ch < 2; ++ch)
        for (uint32_t j = 0; j < 64; ++j)
            ASSERT_EQ(bits_of(next.ch[ch][j]),
                      bits_of(with_gain(next_in.ch[ch][j], c.next_block_db)))
                << c.name << ": next block, channel " << ch << ", sample " << j;

    auto after = all_values();
    after.erase(kOutputGainId);
    auto expected = before;
    expected.erase(kOutputGainId);
    EXPECT_EQ(after, expected) << c.name << ": a parameter other than the output gain changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, EventTiming, ::testing::ValuesIn(kGainCases),
                         [](const auto& info) { return test_name(info.param.name); });

// ---------------------------------------------------------------------------
// Band changes at their sample: a block with events at sample t sounds exactly like the
// same audio cut into two blocks at t, with the events at the start of the second.

struct SplitCase {
    const char* name;
    uint32_t frames;
    // The cutting loop walks this list once from front to back and the test reads its first entry,
    // so it must be sorted and not empty.
    std::vector<ParamChange> events;  // in time order
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

// In the last row the eight events cut the 40 frames into seven pieces of one sample and one of
// 33.
const SplitCase kSplitCases[] = {
    {"the gain of one band", 512, {{100, band_param_id(2, kGain), 9}}},
    {"type, frequency, off and on of one band",
     512,
     {{1, band_param_id(0, kType), 2},
      {200, band_param_id(0, kFrequency), 3000},
      {300, band_param_id(0, kOn), 0},
      {400, band_param_id(0, kOn), 1}}},
    {"the last sample", 512, {{511, band_param_id(5, kQ), 20}}},
    {"several bands at one time",
     256,
     {{64, band_param_id(1, kType), 4},
      {64, band_param_id(1, kFrequency), 800},
      {64, band_param_id(6, kGain), -20},
      {64, band_param_id(7, kQ), 9}}},
    {"at sample 0 and at the block end",
     300,
     {{0, band_param_id(3, kType), 0},
      {0, band_param_id(3, kGain), 8},
      {150, kOutputGainId, -5},
      {300, band_param_id(4, kFrequency), 500}}},
    {"every sample",
     40,
     {{0, band_param_id(2, kGain), 1},
      {1, band_param_id(2, kGain), 2},
      {2, band_param_id(2, kGain), 3},
      {3, band_param_id(2, kGain), 4},
      {4, band_param_id(2, kGain), 5},
      {5, band_param_id(2, kGain), 6},
      {6, band_param_id(2, kGain), 7},
      {7, band_param_id(2, kGain), 8}}},
};

class SubBlocks : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SubBlocks, AnEventActsAsIfTheBlockWereCutAtItsSample) {
    const SplitCase& c = GetParam();
    Host host;
    // `whole` gets the block with its events, `cut` the same audio in pieces, `untouched` the
    // audio without events. All three are warmed with the same noise, since a different filter
    // state would be enough to make them differ.
    auto whole = new_instance(host), cut = new_instance(host), untouched = new_instance(host);
    ASSERT_TRUE(whole && cut && untouched);
    for (ClapPlugin* p : {whole.get(), cut.get(), untouched.get()}) {
        p->flush(busy_settings());
        ASSERT_TRUE(p->activate(48000));
        process_block(*p, noise(700, 1));  // a filter state that is not zero
    }
    const Stereo input = noise(c.frames, 2);
    const Stereo next_in = noise(64, 3);

    EventList events(c.events);
    const Stereo whole_out = process_block(*whole, input, events);
    const Stereo whole_next = process_block(*whole, next_in);

    // The same audio in pieces that start at the event times; later events go to the next block.
    Stereo cut_out(c.frames);
    EventList cut_next_events;
    size_t e = 0;
    uint32_t a = 0;
    // For events at 1, 200, 300 and 400 in 512 frames the pieces start at 0, 1, 200, 300 and 400.
    while (a < c.frames) {
        EventList piece_events;
        // Takes every event due at the piece's start and moves it to time 0, as times count from
        // the start of a block. The next event then lies after `a`, so the piece is never empty
        // and the loop moves on.
        for (; e < c.events.size() && c.events[e].time <= a; ++e)
            piece_events.add(ParamChange{0, c.events[e].param_id, c.events[e].value});
        // An event at the block end or later does not cut anything: one at 300 in a 300-frame
        // block leaves the last piece whole and stays for the loop below.
        const uint32_t end = e < c.events.size() ? std::min(c.events[e].time, c.frames) : c.frames;
        Stereo piece(end - a);
        for (int ch = 0; ch < 2; ++ch)
            std::copy(input.ch[ch].begin() + a, input.ch[ch].begin() + end, piece.ch[ch].begin());
        const Stereo out = process_block(*cut, piece, piece_events);
        for (int ch = 0; ch < 2; ++ch)
            std::copy(out.ch[ch].begin(), out.ch[ch].end(), cut_out.ch[ch].begin() + a);
        a = end;
    }
    for (; e < c.events.size(); ++e)
        cut_next_events.add(ParamChange{0, c.events[e].param_id, c.events[e].value});
    const Stereo cut_next = process_block(*cut, next_in, cut_next_events);

    const Stereo untouched_out = process_block(*untouched, input);
    const uint32_t first = c.events.front().time;
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(first_difference(whole_out.ch[ch], cut_out.ch[ch]), -1)
            << c.name << ", channel " << ch;
        EXPECT_EQ(first_difference(whole_next.ch[ch], cut_next.ch[ch]), -1)
            << c.name << ": next block, channel " << ch;
        // For a first event at sample 0 the range is empty and the check passes.
        EXPECT_EQ(first_difference(whole_out.ch[ch], untouched_out.ch[ch], 0, first), -1)
            << c.name << ": changed before its first event, channel " << ch;
    }
    // Guards against a row that proves nothing: whole and cut would also agree if both ignored the
    // events. Either block may show the effect, since an event at the block end is heard only in
    // the next one.
    EXPECT_FALSE(same_bits(whole_out, untouched_out) &&
                 same_bits(whole_next, process_block(*untouched, next_in)))
        << c.name << ": the events had no audible effect";
}

INSTANTIATE_TEST_SUITE_P(Cases, SubBlocks, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return test_name(info.param.name); });

// ---------------------------------------------------------------------------
// An empty block

class EmptyBlock : public PluginTest {};

TEST_F(EmptyBlock, AppliesEveryEventAndTouchesNoSample) {
    ASSERT_TRUE(plugin->activate(48000));
    AudioBuffers buffers(16);
    for (int ch = 0; ch < 2; ++ch) {
        std::fill(buffers.input(ch).begin(), buffers.input(ch).end(), 0.25f);
        std::fill(buffers.output(ch).begin(), buffers.output(ch).end(), 7.0f);
    }
    // With no frames every event is due at the block end, whatever its time, and list order
    // decides. Output gain 4 comes last and wins over -6, though its time 1 lies before 3 and 99.
    EventList events{{0, kOutputGainId, -6},
                     {3, band_param_id(2, kGain), 5},
                     {99, band_param_id(2, kType), 3},
                     {1, kOutputGainId, 4}};
    EXPECT_EQ(plugin->process(buffers, 0, events), CLAP_PROCESS_CONTINUE);
    for (int ch = 0; ch < 2; ++ch)
        for (uint32_t j = 0; j < 16; ++j) {
            ASSERT_EQ(buffers.input(ch)[j], 0.25f);
            ASSERT_EQ(buffers.output(ch)[j], 7.0f) << "channel " << ch << ", sample " << j;
        }
    EXPECT_EQ(value(kOutputGainId), 4);
    EXPECT_EQ(value(band_param_id(2, kGain)), 5);
    EXPECT_EQ(value(band_param_id(2, kType)), 3);

    // The next block is filtered with the new settings from its first sample.
    Host host;
    // The twin has filtered nothing yet, and neither has `plugin`, whose empty block held no
    // samples, so both start from the same filter state.
    auto twin = new_instance(host);
    ASSERT_TRUE(twin && twin->activate(48000));
    const Stereo input = noise(128, 5);
    EXPECT_TRUE(same_bits(process_block(*plugin, input),
                          process_block(*twin, input,
                                        EventList{{0, kOutputGainId, 4},
                                                  {0, band_param_id(2, kGain), 5},
                                                  {0, band_param_id(2, kType), 3}})));
}

// ---------------------------------------------------------------------------
// Activation

TEST(Activation, RefusesARateThatIsNotAFiniteNumberOfAtLeastOneHertz) {
    // Every ordering comparison with NaN is false, so a test of the form rate < 1 would let it
    // through; positive infinity would pass it too. 0.999999 sits just below the limit that
    // AcceptsOneHertz checks from the other side.
    const double refused[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              0.0,
                              -0.0,
                              0.999999,
                              std::numeric_limits<double>::denorm_min(),
                              -48000.0};
    for (double rate : refused) {
        Host host;
        auto refusing = new_instance(host), twin = new_instance(host);
        ASSERT_TRUE(refusing && twin);
        for (ClapPlugin* p : {refusing.get(), twin.get()}) {
            p->flush(busy_settings());
            ASSERT_TRUE(p->activate(44100));
            process_block(*p, noise(500, 8));
        }
        // There is no deactivate before this call and no new activate after it: the activation at
        // 44100 Hz has to stay in force for the block below.
        EXPECT_FALSE(refusing->activate(rate)) << rate;
        // Nothing changed: the rate, the filter state and the coefficients are the old ones.
        EXPECT_EQ(refusing->save_state(), twin->save_state()) << rate;
        const Stereo input = noise(500, 9);
        const Stereo out = process_block(*refusing, input);
        EXPECT_TRUE(same_bits(out, process_block(*twin, input))) << rate;
        // Equal bits would also hold if both instances gave the same NaN.
        for (float x : out.ch[0]) ASSERT_TRUE(std::isfinite(x)) << rate;
    }
}

TEST(Activation, AcceptsOneHertz) {
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    // Half of 1 Hz lies far below the bands' default frequencies of 63 to 8000 Hz, so the design
    // has to cope with frequencies above the Nyquist limit. Only finite output is asked for.
    EXPECT_TRUE(plugin->activate(1.0));
    const Stereo out = process_block(*plugin, noise(64, 1));
    for (float x : out.ch[1]) ASSERT_TRUE(std::isfinite(x));
}

// ---------------------------------------------------------------------------
// A non-finite sample from upstream spoils at most the rest of its sub-block.

struct NonFiniteCase {
    float value;
    int channel;
    uint32_t at;        // the sample that carries it
    uint32_t event_at;  // an event here ends the sub-block (>= frames: none)
};

// Samples from `at` up to but not including `event_at` may be spoiled. The row with 200 and 201
// allows one sample, the row with 30 and 256 the rest of the block. The first and the last sample
// of the block have a row each.
const NonFiniteCase kNonFinite[] = {
    {std::numeric_limits<float>::quiet_NaN(), 0, 10, 128},
    {std::numeric_limits<float>::infinity(), 1, 10, 128},
    {-std::numeric_limits<float>::infinity(), 0, 200, 201},
    {std::numeric_limits<float>::quiet_NaN(), 1, 0, 1},
    {std::numeric_limits<float>::quiet_NaN(), 0, 255, 256},
    {std::numeric_limits<float>::infinity(), 0, 30, 256},
};

TEST(NonFiniteInput, TheEqualizerRecoversAtTheEndOfTheSubBlock) {
    for (const NonFiniteCase& c : kNonFinite) {
        Host host;
        auto plugin = new_instance(host);
        ASSERT_TRUE(plugin);
        reference::Equalizer eq;
        const EventList settings = busy_settings();
        plugin->flush(settings);
        eq.flush(settings.clap());
        ASSERT_TRUE(plugin->activate(48000));
        eq.activate(48000);
        const Stereo warm = noise(300, 11);
        ASSERT_TRUE(same_bits(process_block(*plugin, warm), process_block(eq, warm, EventList{})));

        Stereo input = noise(256, 12);
        input.ch[c.channel][c.at] = c.value;
        EventList events;
        // The event is there to end the sub-block, and both sides get it. At 256 none is added and
        // the sub-block runs to the end of the block.
        if (c.event_at < 256) events.add(ParamChange{c.event_at, band_param_id(5, kGain), 3});
        const Stereo out = process_block(*plugin, input, events);
        const Stereo expected = process_block(eq, input, events);
        const std::string what = "value " + std::to_string(c.value) + " at " +
                                 std::to_string(c.at) + " of channel " + std::to_string(c.channel);
        const int other = 1 - c.channel;
        EXPECT_EQ(first_difference(out.ch[other], expected.ch[other]), -1)
            << what << ": other channel";
        // The spoiled stretch from c.at to c.event_at is left out of both comparisons, since
        // plug-in and reference need not agree there.
        EXPECT_EQ(first_difference(out.ch[c.channel], expected.ch[c.channel], 0, c.at), -1) << what;
        // With event_at 256 this range is empty and the blocks below carry the proof of recovery.
        EXPECT_EQ(first_difference(out.ch[c.channel], expected.ch[c.channel], c.event_at), -1)
            << what << ": after the sub-block";

        // A recursive filter feeds its past output back, so a NaN left in its state would spoil
        // every later sample; three more blocks show that none is left.
        for (int block = 0; block < 3; ++block) {
            const Stereo later = noise(100, 13 + block);
            const Stereo later_out = process_block(*plugin, later);
            EXPECT_TRUE(same_bits(later_out, process_block(eq, later, EventList{})))
                << what << ": block " << block << " after it";
            for (float x : later_out.ch[c.channel]) ASSERT_TRUE(std::isfinite(x)) << what;
        }
    }
}

// ---------------------------------------------------------------------------
// Hosts that pass less than the ports declare

struct LayoutCase {
    const char* name;
    BufferLayout layout;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// The defaults describe a host that gives both buffers, so a row names only what it takes away: in
// layout(2, false, true, false) the last false removes the output buffer.
BufferLayout layout(uint32_t channels, bool in_place = false, bool with_input = true,
                    bool with_output = true, bool null_pointers = false, bool only_64bit = false) {
    BufferLayout l;
    l.channels = channels;
    l.in_place = in_place;
    l.with_input = with_input;
    l.with_output = with_output;
    l.null_channel_pointers = null_pointers;
    l.only_64bit = only_64bit;
    return l;
}

const LayoutCase kLayouts[] = {
    {"one channel", layout(1)},
    {"one channel in place", layout(1, true)},
    {"no channels", layout(0)},
    {"no input buffer", layout(2, false, false)},
    {"no output buffer", layout(2, false, true, false)},
    {"no buffers at all", layout(2, false, false, false)},
    {"null channel pointers", layout(2, false, true, true, true)},
    {"only 64-bit buffers", layout(2, false, true, true, false, true)},
};

class CarelessHost : public PluginTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CarelessHost, NoAccessOutsideWhatTheHostGaveAndEventsStillApply) {
    const LayoutCase& c = GetParam();
    plugin->flush(busy_settings());
    ASSERT_TRUE(plugin->activate(48000));
    AudioBuffers buffers(512, c.layout);
    // Fills the 64-bit buffers as well, so that the layout with only those holds a signal too. For
    // 0 channels nothing is filled.
    for (uint32_t ch = 0; ch < c.layout.channels; ++ch) {
        std::fill(buffers.input(ch).begin(), buffers.input(ch).end(), 0.5f);
        std::fill(buffers.input64(ch).begin(), buffers.input64(ch).end(), 0.5);
    }
    // The times 100 and 300 lie inside the block and 900 past its 512 frames; all must take effect
    // even in layouts that give no samples to filter.
    EventList events{{0, kOutputGainId, 6},
                     {100, band_param_id(3, kGain), 7},
                     {300, band_param_id(3, kType), 1},
                     {900, band_param_id(3, kQ), 2}};
    EXPECT_EQ(plugin->process(buffers, 512, events), CLAP_PROCESS_CONTINUE) << c.name;
    EXPECT_EQ(value(kOutputGainId), 6) << c.name;
    EXPECT_EQ(value(band_param_id(3, kGain)), 7) << c.name;
    EXPECT_EQ(value(band_param_id(3, kType)), 1) << c.name;
    EXPECT_EQ(value(band_param_id(3, kQ)), 2) << c.name;
    for (uint32_t ch = 0; ch < c.layout.channels; ++ch)
        for (float x : buffers.output(ch)) ASSERT_TRUE(std::isfinite(x)) << c.name;
    // A proper block afterwards is filtered as usual.
    const Stereo out = process_block(*plugin, noise(256, 2));
    for (float x : out.ch[0]) ASSERT_TRUE(std::isfinite(x)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Layouts, CarelessHost, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return test_name(info.param.name); });

// A host may hand one channel's output buffer in as the other channel's input. Channel 0
// is filtered before channel 1, so channel 1 then filters what channel 0 wrote.
TEST(CrossedChannels, ChannelOneFiltersWhatChannelZeroWroteIntoItsInput) {
    Host host;
    auto crossed = new_instance(host);
    auto once = new_instance(host);
    auto again = new_instance(host);
    ASSERT_TRUE(crossed && once && again);
    for (ClapPlugin* p : {crossed.get(), once.get(), again.get()}) {
        p->flush(busy_settings());
        ASSERT_TRUE(p->activate(48000));
    }
    const Stereo signal = noise(300, 5);
    std::vector<float> a = signal.ch[0], b = signal.ch[1];
    // Channel 0 reads a and writes b, then channel 1 reads b and writes a. The other way round
    // channel 0 would read what channel 1 had written into a. The noise that b starts with is
    // overwritten before it is read.
    float* inputs[2] = {a.data(), b.data()};
    float* outputs[2] = {b.data(), a.data()};
    clap_audio_buffer_t in{}, out{};
    in.data32 = inputs;
    in.channel_count = 2;
    out.data32 = outputs;
    out.channel_count = 2;
    // Must outlive the process call, as the record holds a pointer taken from it.
    EventList none;
    clap_process_t record{};
    record.frames_count = 300;
    record.audio_inputs = &in;
    record.audio_outputs = &out;
    record.audio_inputs_count = 1;
    record.audio_outputs_count = 1;
    record.in_events = none.clap();
    ASSERT_EQ(crossed->process(record), CLAP_PROCESS_CONTINUE);

    Stereo first(300);
    // Rebuilds the crossing without shared buffers: `once` filters channel 0's signal, `again`
    // filters that result with a filter state of its own. A single instance for both would start
    // the second pass with the state left by the first.
    first.ch[0] = first.ch[1] = signal.ch[0];
    const Stereo filtered = process_block(*once, first);
    Stereo second(300);
    second.ch[0] = second.ch[1] = filtered.ch[0];
    const Stereo filtered_twice = process_block(*again, second);
    EXPECT_TRUE(same_bits(b, filtered.ch[0]));
    EXPECT_TRUE(same_bits(a, filtered_twice.ch[1]));
}

}  // namespace
}  // namespace orvelkam::test
