// Audio through ORVELKAM.vst3 equals, bit for bit, ORVELKAM.clap fed the same automation:
// every point of every queue becomes an event at its sample, in time order, ties in queue
// order and then point order; stepped values arrive unrounded. Also what a careless host
// passes, and a block with more points than the layer keeps.
#include <algorithm>
#include <limits>

#include "audio_blocks.h"
#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kResultOk;

// The CLAP events a block's queues must become.
host::EventList clap_events(const std::vector<vst3::Queue>& queues) {
    // A local type that keeps the queue's signed offset until after sorting, with the value
    // already converted from normalized to plain, since CLAP events carry plain values.
    struct Event {
        int32_t offset;
        v3_param_id id;
        double plain;
    };
    // Points of ids that name no parameter are not filtered out here, so the CLAP side is handed
    // them as well.
    std::vector<Event> events;
    for (const vst3::Queue& q : queues)
        for (const vst3::Point& p : q.points)
            events.push_back({p.offset, q.id, plain_of(q.id, p.value)});
    // The events were appended queue by queue, so a stable sort on the offset alone keeps ties in
    // queue order and then point order. In the ties case the events at sample 100 stay gain 0.2,
    // gain 0.8, Q 0.9, gain 0.4, and band 1 ends at gain 0.4. A plain std::sort could swap them
    // and change the result.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.offset < b.offset; });
    host::EventList list;
    // The cast would turn a negative offset into a huge one, so callers must pass offsets of 0 or
    // more. The test with negative offsets does not use this function.
    for (const Event& e : events)
        list.add(host::ParamChange{static_cast<uint32_t>(e.offset), e.id, e.plain});
    return list;
}

// One process call: its length and the automation queues passed with it. A length of 0 stands for
// a call that carries parameters only.
struct Block {
    uint32_t frames;
    std::vector<vst3::Queue> queues;
};

// One run of consecutive blocks through both plug-ins. No block may have more frames than
// max_block, which both instances are activated with.
struct AudioCase {
    const char* name;
    double rate;
    int32_t max_block;
    bool in_place;
    std::vector<Block> blocks;
};

// Gains on every band first, so that every later change is heard.
const std::vector<vst3::Queue>& scene() {
    // Built once on the first call and then shared by reference, so a test that wants to add
    // queues has to copy it first.
    static const std::vector<vst3::Queue> queues = [] {
        std::vector<vst3::Queue> q;
        // Normalized values, one for each band; the loop below indexes this array up to
        // kBandCount, so more bands need more entries here.
        const double gains[8] = {0.6, 0.3, 0.7, 0.45, 0.8, 0.2, 0.65, 0.35};
        for (int b = 0; b < kBandCount; ++b)
            q.push_back({band_param_id(b, kGain), {{0, gains[b]}}});
        q.push_back({band_param_id(0, kQ), {{0, 0.02}}});
        return q;
    }();
    return queues;
}

// Point values are normalized, 0 to 1, and offsets lie within their block. Many cases end with a
// block without queues, which shows that both plug-ins carry on alike from the values the block
// before left. The names become test names through test_name, so they must stay distinct after
// that conversion.
const AudioCase kCases[] = {
    {"several points in one queue",
     48000,
     512,
     false,
     {{512,
       {{band_param_id(2, kGain), {{0, 0.5}, {64, 0.6}, {200, 0.9}, {201, 0.95}, {511, 0.1}}}}},
      {512, {}}}},
    {"several queues with several points",
     48000,
     512,
     false,
     {{512,
       {{band_param_id(0, kFrequency), {{0, 0.01}, {300, 0.2}}},
        {band_param_id(4, kQ), {{10, 0.05}, {10, 0.3}, {400, 0.02}}},
        {kOutputGainId, {{128, 0.75}, {129, 0.25}}},
        {band_param_id(0, kType), {{256, 0.6}}},
        {band_param_id(3, kFrequency), {{0, 0.5}, {300, 0.001}}}}},
      {512, {{kOutputGainId, {{0, 0.5}}}}}}},
    {"ties within a queue and across queues",
     48000,
     256,
     false,
     {{256,
       {{band_param_id(1, kGain), {{100, 0.2}, {100, 0.8}}},
        {band_param_id(1, kQ), {{100, 0.9}}},
        {band_param_id(1, kGain), {{100, 0.4}}},
        {band_param_id(3, kGain), {{0, 0.3}, {0, 0.9}, {0, 0.6}}}}},
      {256, {}}}},
    {"stepped values arrive unrounded",
     48000,
     256,
     false,
     {{256,
       {{band_param_id(0, kType), {{0, 0.5}}},          // 2.5: the core rounds it to 3, high-pass
        {band_param_id(3, kType), {{0, 0.3}}},          // 1.5: 2, high shelf
        {band_param_id(0, kOn), {{100, 0.5}}},          // switch at 0.5: on
        {band_param_id(1, kOn), {{100, 0.49}}},         // below 0.5: off
        {band_param_id(4, kType), {{50, 0.999999}}}}},  // 4.999995: 5, notch
      {256, {{band_param_id(0, kOn), {{0, 0.0}, {10, 0.5}, {20, 0.0}}}}}}},
    {"points at the first and the last sample",
     48000,
     300,
     false,
     {{300, {{band_param_id(2, kGain), {{0, 0.9}, {299, 0.1}}}, {kOutputGainId, {{299, 0.0}}}}},
      {300, {{band_param_id(2, kGain), {{0, 0.5}}}}}}},
    {"varying block sizes and a block without frames",
     48000,
     512,
     false,
     {{1, {{band_param_id(2, kGain), {{0, 0.9}}}}},
      {37, {{band_param_id(2, kGain), {{5, 0.2}, {36, 0.7}}}}},
      {0, {{band_param_id(1, kFrequency), {{0, 0.3}}}}},
      {512, {{band_param_id(1, kFrequency), {{0, 0.2}, {511, 0.25}}}}},
      {100, {}}}},
    {"queues of ids that name no parameter are skipped",
     48000,
     256,
     false,
     {{256,
       {{999, {{0, 0.5}}},
        {band_param_id(2, kGain), {{10, 0.9}}},
        {5, {{20, 0.1}, {30, 0.2}}},
        {0xFFFFFFFFu, {{40, 1.0}}},
        {kOutputGainId, {{50, 0.2}}}}},
      {256, {}}}},
    {"44.1 kHz",
     44100,
     512,
     false,
     {{512, {{band_param_id(5, kFrequency), {{0, 0.4}, {256, 0.6}}}}}, {512, {}}}},
    {"96 kHz",
     96000,
     1024,
     false,
     {{1024, {{band_param_id(5, kFrequency), {{0, 0.4}, {700, 0.6}}}}}, {1024, {}}}},
    {"in place",
     48000,
     512,
     true,
     {{512,
       {{band_param_id(2, kGain), {{0, 0.5}, {100, 0.9}}}, {band_param_id(6, kGain), {{50, 0.7}}}}},
      {512, {}}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AudioCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

class Vst3Audio : public ::testing::TestWithParam<AudioCase> {};

// Runs one VST3 and one CLAP instance in step, block after block. Both keep state from block to
// block, so each must get the same blocks in the same order; a step given to only one of them
// would spoil the later comparisons.
TEST_P(Vst3Audio, EqualsTheClapPluginBitForBit) {
    const AudioCase& c = GetParam();
    vst3::HostApplication vst3_host;
    auto plugin = new_vst3_instance(vst3_host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(start_processing(*plugin, c.rate, c.max_block));
    host::Host clap_host;
    auto clap = new_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    const uint32_t max = static_cast<uint32_t>(c.max_block);
    ASSERT_TRUE(clap->activate(c.rate, max, max));
    ASSERT_TRUE(clap->start_processing());

    // The scene goes in front of the case's own blocks, at most max frames long. It also shifts
    // the numbering: in a failure trace "block 0" is the scene and "block 1" is the first block of
    // the case.
    std::vector<Block> blocks{{std::min(256u, max), scene()}};
    blocks.insert(blocks.end(), c.blocks.begin(), c.blocks.end());
    // Counts up once for each block with frames, so successive blocks get different noise while a
    // repeated run gets the same.
    uint64_t seed = 1;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        SCOPED_TRACE("block " + std::to_string(i));
        vst3::ParameterChanges changes(block.queues);
        const host::EventList events = clap_events(block.queues);
        // A VST3 process call with 0 frames only delivers parameters; its counterpart in CLAP is a
        // flush. There is no audio to compare, but a value lost here would show in the following
        // blocks or in the final state. The buffers are made one frame long although no frame is
        // processed.
        if (block.frames == 0) {
            vst3::ProcessBuffers buffers(1);
            ASSERT_EQ(plugin->process(buffers, 0, &changes), kResultOk);
            clap->flush(events);
            continue;
        }
        const Stereo input = noise(block.frames, seed++, 0.5f);
        vst3::BusLayout layout;
        // The same flag goes to process_block below, so both plug-ins run either in place or with
        // separate buffers.
        layout.in_place = c.in_place;
        vst3::ProcessBuffers buffers(block.frames, layout);
        for (int32_t ch = 0; ch < 2; ++ch)
            std::copy(input.ch[ch].begin(), input.ch[ch].end(), buffers.input(ch).begin());
        ASSERT_EQ(plugin->process(buffers, static_cast<int32_t>(block.frames), &changes),
                  kResultOk);
        // Copied out for the comparisons. As input is a separate object, it still holds the
        // original noise even when the plug-in has overwritten its buffers in place.
        Stereo got(block.frames);
        for (int32_t ch = 0; ch < 2; ++ch)
            std::copy(buffers.output(ch).begin(), buffers.output(ch).end(), got.ch[ch].begin());
        const Stereo expected = process_block(*clap, input, events, c.in_place);
        // An index of -1 means no difference; otherwise the message shows the first sample that
        // differs.
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(first_difference(got.ch[ch], expected.ch[ch]), -1) << "channel " << ch;
        // Two plug-ins that both pass the audio through would also agree, so the output must
        // differ from the input.
        EXPECT_FALSE(same_bits(got, input)) << "the plug-in did nothing: the test shows nothing";
    }
    // The fallback texts differ on purpose: if both saves failed, equal fallbacks would let the
    // comparison pass.
    EXPECT_EQ(plugin->save_state().value_or("(vst3)"), clap->save_state().value_or("(clap)"));
}

// GoogleTest accepts only letters, digits and underscores in these names, so the case names with
// blanks and dots go through test_name.
INSTANTIATE_TEST_SUITE_P(Cases, Vst3Audio, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return test_name(info.param.name); });

// What a careless host passes: the core sees only what is really there, as a CLAP host
// that passes the same gives it, and never a pointer past the host's arrays.
struct CarelessCase {
    const char* name;
    // The two layouts of a row must describe the same situation, as the test takes the CLAP result
    // as the expected one. VST3 buses with null arrays are paired with the same CLAP layout as no
    // buses at all.
    vst3::BusLayout vst3_layout;
    host::BufferLayout clap_layout;
};

// Starts from the default layout and replaces only the counts; the rows below that need a null
// pointer set one more flag on the result.
vst3::BusLayout bus_layout(int32_t ins, int32_t outs, int32_t channels) {
    vst3::BusLayout l;
    l.input_buses = ins;
    l.output_buses = outs;
    l.channels = channels;
    return l;
}

const CarelessCase kCareless[] = {
    {"no input bus", bus_layout(0, 1, 2), {2, false, false, true, false, false}},
    {"no output bus", bus_layout(1, 0, 2), {2, false, true, false, false, false}},
    {"no buses", bus_layout(0, 0, 2), {2, false, false, false, false, false}},
    {"one channel", bus_layout(1, 1, 1), {1, false, true, true, false, false}},
    {"no channels", bus_layout(1, 1, 0), {0, false, true, true, false, false}},
    {"null bus arrays",
     [] {
         auto l = bus_layout(1, 1, 2);
         // The bus counts stay at 1, so this host announces buses whose arrays are null.
         l.null_bus_arrays = true;
         return l;
     }(),
     {2, false, false, false, false, false}},
    {"null channel arrays",
     [] {
         auto l = bus_layout(1, 1, 2);
         l.null_channel_pointers = true;
         return l;
     }(),
     {2, false, true, true, false, true}},
    {"null channels",
     [] {
         auto l = bus_layout(1, 1, 2);
         l.null_channel_entries = true;
         return l;
     }(),
     {2, false, true, true, true, false}},
};

void PrintTo(const CarelessCase& c, std::ostream* os) { *os << c.name; }

class Vst3CarelessHost : public ::testing::TestWithParam<CarelessCase> {};

// Both plug-ins get equally incomplete buffers and the same automation, then their outputs and
// states are compared. A pointer taken from a missing array would end the whole test program, not
// just fail this case.
TEST_P(Vst3CarelessHost, CoreSeesOnlyWhatTheHostGave) {
    const CarelessCase& c = GetParam();
    constexpr uint32_t frames = 256;
    vst3::HostApplication vst3_host;
    auto plugin = new_vst3_instance(vst3_host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(start_processing(*plugin, 48000, frames));
    host::Host clap_host;
    auto clap = new_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    ASSERT_TRUE(clap->activate(48000, frames, frames));
    ASSERT_TRUE(clap->start_processing());

    const Stereo input = noise(frames, 7, 0.5f);
    vst3::ProcessBuffers vb(frames, c.vst3_layout);
    host::AudioBuffers cb(frames, c.clap_layout);
    // This is 0 in the row "no channels": the loops over channels then do nothing, and only the
    // state and the block at the end are checked.
    const int32_t channels = c.vst3_layout.channels;
    // Outputs start at a marker, to tell silence from untouched.
    for (int32_t ch = 0; ch < channels; ++ch) {
        // The VST3 layout decides for both sides. With null bus arrays it still counts one bus, so
        // both storages are filled although the plug-ins are not given them.
        if (c.vst3_layout.input_buses > 0) {
            std::copy(input.ch[ch].begin(), input.ch[ch].end(), vb.input(ch).begin());
            std::copy(input.ch[ch].begin(), input.ch[ch].end(),
                      cb.input(static_cast<uint32_t>(ch)).begin());
        }
        if (c.vst3_layout.output_buses > 0) {
            std::fill(vb.output(ch).begin(), vb.output(ch).end(), 0.25f);
            std::fill(cb.output(static_cast<uint32_t>(ch)).begin(),
                      cb.output(static_cast<uint32_t>(ch)).end(), 0.25f);
        }
    }
    // A copy, as scene() returns a shared object. Band 2's gain then has two points at sample 0,
    // 0.7 from the scene and 0.5 from the added queue, and ends at 0.9 from sample 100.
    std::vector<vst3::Queue> queues = scene();
    queues.push_back({band_param_id(2, kGain), {{0, 0.5}, {100, 0.9}}});
    vst3::ParameterChanges changes(queues);
    // The result code is not checked here, only what the call did to the outputs and the state.
    plugin->process(vb, frames, &changes);
    clap->process(cb, frames, clap_events(queues));
    for (int32_t ch = 0; ch < channels && c.vst3_layout.output_buses > 0; ++ch) {
        const std::span<float> got = vb.output(ch);
        const std::span<float> expected = cb.output(static_cast<uint32_t>(ch));
        EXPECT_EQ(first_difference(std::vector<float>(got.begin(), got.end()),
                                   std::vector<float>(expected.begin(), expected.end())),
                  -1)
            << "channel " << ch;
    }
    // The automation was applied either way, and a proper block follows as usual.
    EXPECT_EQ(plugin->save_state().value_or("(vst3)"), clap->save_state().value_or("(clap)"));
    // The default layout, without automation: the instance must still accept an ordinary block
    // after the incomplete one.
    vst3::ProcessBuffers proper(frames);
    EXPECT_EQ(plugin->process(proper, frames), kResultOk);
}

INSTANTIATE_TEST_SUITE_P(Cases, Vst3CarelessHost, ::testing::ValuesIn(kCareless),
                         [](const auto& info) { return test_name(info.param.name); });

// More points in one block than the layer keeps (4096): every queue's last point still
// takes effect.
TEST(Vst3Automation, MorePointsThanTheLayerKeepsStillEndAtEachQueuesLastPoint) {
    // Long enough for the late points below, the last of which sits at sample 8191.
    constexpr int32_t frames = 8192;
    vst3::HostApplication vst3_host;
    auto plugin = new_vst3_instance(vst3_host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(start_processing(*plugin, 48000, frames));

    std::vector<vst3::Queue> queues;
    // This queue alone exceeds the limit with 5001 points. Cutting it after 4096 would leave the
    // gain at 0.95, the value of point 4095, and not at 0.625.
    vst3::Queue dense{band_param_id(2, kGain), {}};
    for (int32_t i = 0; i < 5000; ++i) dense.points.push_back({i, (i % 100) / 100.0});
    dense.points.push_back({7000, 0.625});
    queues.push_back(dense);
    // A single point behind a queue that has already used up the room: it would be lost if the
    // layer simply stopped at the limit.
    queues.push_back({band_param_id(1, kFrequency), {{8000, 0.3}}});
    // Another 3001 points, at even samples up to 5998 and then at the last sample, make 8003 in
    // the block. The value before the last is 0.9, so an ending at 0.5 proves that the last point
    // arrived.
    vst3::Queue second{kOutputGainId, {}};
    for (int32_t i = 0; i < 3000; ++i) second.points.push_back({i * 2, (i % 10) / 10.0});
    second.points.push_back({frames - 1, 0.5});
    queues.push_back(second);
    vst3::ParameterChanges changes(queues);
    vst3::ProcessBuffers buffers(frames);
    ASSERT_EQ(plugin->process(buffers, frames, &changes), kResultOk);

    host::Host clap_host;
    auto clap = new_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    // Only the final values, all at sample 0. The audio is not compared, since points dropped on
    // the way may change it; the saved state depends on where each parameter ends.
    clap->flush(host::EventList{
        {0, band_param_id(2, kGain), plain_of(band_param_id(2, kGain), 0.625)},
        {0, band_param_id(1, kFrequency), plain_of(band_param_id(1, kFrequency), 0.3)},
        {0, kOutputGainId, plain_of(kOutputGainId, 0.5)}});
    EXPECT_EQ(plugin->save_state().value_or("(vst3)"), clap->save_state().value_or("(clap)"));
}

// A queue whose getPointCount promises more than getPoint delivers costs only what it
// delivered: the layer stops at the queue's first failing getPoint and never asks for more
// points in a block than it keeps (4096). What was delivered still takes effect.
struct WrongCountCase {
    const char* name;
    std::vector<vst3::Queue> queues;
    // An upper limit over all queues of the block, counting the failing call that ends a queue.
    int64_t max_get_point_calls;
    // Left empty where the case does not fix the final values; the test then only checks that the
    // state can be loaded.
    std::vector<std::pair<v3_param_id, double>> expected;  // normalized values afterwards
};

std::vector<WrongCountCase> wrong_count_cases() {
    constexpr int32_t promised = 1 << 20;
    const v3_param_id gain = band_param_id(1, kGain);
    // The third member is the count the queue claims, here 1048576, whatever number of points it
    // holds.
    vst3::Queue many{gain, {}, promised};
    // The offsets wrap at 512 to stay within the block, so they jump back from 511 to 0 several
    // times.
    for (int32_t i = 0; i < 5000; ++i) many.points.push_back({i % 512, (i % 100) / 100.0});
    // How the limits come about: three points and one failing call make 4; two points, one failing
    // call and the one point of the honest queue make 4 again. The last case allows 8193 calls,
    // far below the 1048576 promised.
    return {
        {"ThreePointsOfAMillion",
         {{kOutputGainId, {{0, 0.2}, {100, 0.4}, {200, 0.7}}, promised}},
         4,
         {{kOutputGainId, 0.7}}},
        {"AWrongCountBesideAnHonestOne",
         {{kOutputGainId, {{0, 0.2}, {300, 0.9}}, promised}, {gain, {{10, 0.25}}}},
         4,
         {{kOutputGainId, 0.9}, {gain, 0.25}}},
        {"MorePointsThanKeptOfAMillion", {many}, 2 * 4096 + 1, {}},
    };
}

void PrintTo(const WrongCountCase& c, std::ostream* os) { *os << c.name; }

class Vst3WrongPointCount : public ::testing::TestWithParam<WrongCountCase> {};

TEST_P(Vst3WrongPointCount, CostsOnlyWhatTheHostDelivered) {
    const WrongCountCase& c = GetParam();
    vst3::HostApplication vst3_host;
    auto plugin = new_vst3_instance(vst3_host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(start_processing(*plugin, 48000, 512));
    vst3::ParameterChanges changes(c.queues);
    vst3::ProcessBuffers buffers(512);
    ASSERT_EQ(plugin->process(buffers, 512, &changes), kResultOk);
    // A limit and not an exact count, so a layer that asks less often passes too.
    EXPECT_LE(changes.get_point_calls(), c.max_get_point_calls);

    host::Host clap_host;
    auto clap = new_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    host::EventList expected;
    for (const auto& [id, normalized] : c.expected)
        expected.add(host::ParamChange{0, id, plain_of(id, normalized)});
    clap->flush(expected);
    // With nothing expected, the CLAP instance serves as the reader of the saved state instead of
    // as the reference.
    if (!c.expected.empty())
        EXPECT_EQ(plugin->save_state().value_or("(vst3)"), clap->save_state().value_or("(clap)"));
    else EXPECT_TRUE(clap->load_state(plugin->save_state().value_or("(vst3)")));
}

// These names are already valid test names, so they are used as they are.
INSTANTIATE_TEST_SUITE_P(Cases, Vst3WrongPointCount, ::testing::ValuesIn(wrong_count_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A list whose getParameterCount promises more queues than getParameterData delivers ends at
// its first missing queue: a block costs what the host sent, and what it sent takes effect.
TEST(Vst3WrongQueueCount, CostsOnlyWhatTheHostDelivered) {
    vst3::HostApplication vst3_host;
    auto plugin = new_vst3_instance(vst3_host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(start_processing(*plugin, 48000, 512));
    const v3_param_id gain = band_param_id(3, kGain);
    vst3::ParameterChanges changes{{kOutputGainId, {{0, 0.3}}}, {gain, {{40, 0.75}}}};
    // Trusting this count would mean over two thousand million calls for a single block.
    changes.claim_queue_count(INT32_MAX);
    vst3::ProcessBuffers buffers(512);
    ASSERT_EQ(plugin->process(buffers, 512, &changes), kResultOk);
    // Two calls that deliver a queue and a third that finds none.
    EXPECT_LE(changes.get_param_data_calls(), 3);

    host::Host clap_host;
    auto clap = new_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    clap->flush(host::EventList{{0, kOutputGainId, plain_of(kOutputGainId, 0.3)},
                                {0, gain, plain_of(gain, 0.75)}});
    EXPECT_EQ(plugin->save_state().value_or("(vst3)"), clap->save_state().value_or("(clap)"));
}

// Automation no host should send: offsets outside the block, values outside 0 ... 1, NaN.
// Nothing crashes, the block is processed, and what the core keeps is a state it can read.
TEST(Vst3Automation, OddPointsDoNotCrash) {
    vst3::HostApplication vst3_host;
    auto plugin = new_vst3_instance(vst3_host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(start_processing(*plugin, 48000, 128));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The block has 128 frames, so -5, 1000 and INT32_MAX all lie outside it. INT32_MAX is also
    // the value at which adding one to the offset would overflow.
    vst3::ParameterChanges changes{
        {band_param_id(2, kGain), {{-5, 0.5}, {1000, 0.7}, {INT32_MAX, 0.2}}},
        {band_param_id(0, kType), {{0, 7.0}, {10, -3.0}, {20, nan}}},
        {band_param_id(1, kFrequency), {{50, 1e300}, {60, -inf}, {70, inf}}},
        {kOutputGainId, {{100, nan}}},
        {band_param_id(0, kOn), {{0, -0.5}, {1, 2.0}}},
        {kLoadSwitchId, {{0, 1e9}}},
        {band_param_id(4, kQ), {{30, 0.5}, {10, 0.3}}},  // offsets out of order
        {band_param_id(4, kGain), {}},                   // a queue without points
    };
    vst3::ProcessBuffers buffers(128);
    EXPECT_EQ(plugin->process(buffers, 128, &changes), kResultOk);
    // The same changes again without frames, so that the parameter-only call meets the odd values
    // too; here even offset 0 lies outside the block.
    EXPECT_EQ(plugin->process(buffers, 0, &changes), kResultOk);
    const std::optional<std::string> state = plugin->save_state();
    ASSERT_TRUE(state.has_value());
    host::Host clap_host;
    auto clap = new_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    // No particular values are expected, only a state that a fresh CLAP instance accepts; the text
    // is printed if it does not.
    EXPECT_TRUE(clap->load_state(*state)) << *state;
    for (const Vst3Param& p : expected_params()) {
        const double v = plugin->normalized(p.id);
        // Both comparisons are false for NaN, so a NaN that got through fails here as well.
        EXPECT_TRUE(v >= 0 && v <= 1) << p.title << ": " << v;
    }
}

// The core sends no parameter values of its own, so the host's output changes stay empty;
// and the layer keeps no reference on the host's lists after the block.
TEST(Vst3Automation, NoOutputChangesAndNoReferencesKept) {
    vst3::HostApplication vst3_host;
    auto plugin = new_vst3_instance(vst3_host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(start_processing(*plugin, 48000, 128));
    vst3::ProcessBuffers buffers(128);
    // A full block, a call without frames and a shorter block, as each could leave by a different
    // path. The buffers of 128 frames are large enough for all three.
    for (int32_t frames : {128, 0, 64}) {
        // Made anew in each round, so the reference counts start afresh and a leak is reported for
        // the block length that caused it.
        vst3::ParameterChanges in{{band_param_id(2, kGain), {{0, 0.2}, {50, 0.8}}},
                                  {kLoadSwitchId, {{0, 1.0}}},
                                  {kOutputGainId, {{0, 0.4}}}};
        vst3::ParameterChanges out;
        ASSERT_EQ(plugin->process(buffers, frames, &in, &out), kResultOk) << frames;
        EXPECT_TRUE(out.queues().empty()) << frames;
        // The one reference left is the test's own. The lists live on the stack, so a plug-in that
        // kept a reference would hold a dangling pointer after the round.
        EXPECT_EQ(in.references(), 1u) << frames;
        EXPECT_EQ(out.references(), 1u) << frames;
    }
}

}  // namespace
}  // namespace orvelkam::test
