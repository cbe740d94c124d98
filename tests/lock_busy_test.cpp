// Blocks that find the instance lock busy: the audio passes through unchanged, and the
// parameter changes of those blocks are kept and applied by whoever gets the lock next.
#include <atomic>
#include <thread>
#include <vector>

#include "audio_blocks.h"
#include "busy_lock.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

// Runs blocks on an instance while a BusyLock holds its lock, then checks that the audio came
// through untouched and that the parameter changes of those blocks take effect afterwards. Pair
// brings two instances to the same settings and audio history; one then meets the busy lock, the
// other gets the same changes without contention, and bitwise equal output shows that their filter
// states agree too. The BusyLock must go out of scope before the block or flush that is meant to
// pick up the kept changes. The last test uses a real thread that keeps saving the state in place
// of the BusyLock.
EventList active_settings() {
    // The arrays are indexed by band: band 5 has type 5 at 1000 Hz with q 6. Types 0 to 5 each
    // occur at least once, and bands 6 and 7 repeat type 0 with a boost of 9 and a cut of 7.
    const double art[8] = {0, 1, 2, 3, 4, 5, 0, 0};
    const double f[8] = {200, 120, 7000, 30, 12000, 1000, 90, 4000};
    const double db[8] = {5, -6, 4, 0, 0, 0, 9, -7};
    const double q[8] = {2, 0.7, 0.7, 0.7, 0.7, 6, 15, 1};
    return band_filter_events(art, f, db, q);
}

std::map<clap_id, double> values_of(const ClapPlugin& plugin) {
    std::map<clap_id, double> values;
    // A parameter without a value is stored as -12345, so one that is missing on one side only
    // shows up as a difference when two maps are compared.
    for (clap_id id : all_param_ids()) values[id] = plugin.param_value(id).value_or(-12345);
    return values;
}

// Two instances with the same settings and the same audio behind them.
struct Pair {
    // Must stay the first member: both instances are created with it, and members are destroyed in
    // reverse order, so the host outlives them.
    Host host;
    std::unique_ptr<ClapPlugin> tested = new_instance(host);
    std::unique_ptr<ClapPlugin> twin = new_instance(host);

    explicit Pair(double fs = 48000) {
        for (ClapPlugin* p : {tested.get(), twin.get()}) {
            // Both instances get the same settings, rate and noise, so that a comparison starts
            // from equal filter states that already have a history.
            p->flush(active_settings());
            // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function
            // and cannot be used in a constructor.
            EXPECT_TRUE(p->activate(fs));
            process_block(*p, noise(400, 1));
        }
    }
};

// One block of noise that meets the lock busy: its changes are kept for whoever gets the
// lock next.
::testing::AssertionResult block_while_busy(ClapPlugin& plugin, uint32_t frames,
                                            const EventList& events) {
    // Lives until the function returns, so the block below runs entirely under the busy lock and
    // the caller continues with the lock free again.
    BusyLock busy(plugin);
    if (!busy.held()) return ::testing::AssertionFailure() << "the lock was never held";
    process_block(plugin, noise(frames, 6), events);
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------

class ConcurrencyLockBusy : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrencyLockBusy, TheBlockPassesThroughAndTheFilterStateIsUntouched) {
    const bool in_place = GetParam();
    Pair pair;
    ASSERT_TRUE(pair.tested && pair.twin);
    const Stereo input = noise(777, 2, 3.0f);
    {
        // The inner scope ends the BusyLock before the comparison with the twin, whose blocks must
        // meet a free lock.
        BusyLock busy(*pair.tested);
        ASSERT_TRUE(busy.held());
        for (int block = 0; block < 3; ++block) {
            const Stereo out = process_block(*pair.tested, input, EventList{}, in_place);
            // Compares bits, not rounded values: even a filter with almost no effect, or a gain of
            // nearly 1, would fail here.
            EXPECT_TRUE(same_bits(out, input))
                << "block " << block << (in_place ? ", in place" : "");
        }
    }
    // The twin never saw those blocks: from here on both must sound the same.
    for (int block = 0; block < 3; ++block) {
        // The input differs from block to block but is the same for both instances. A filter state
        // that had advanced during the busy blocks would show as a difference here.
        const Stereo later = noise(300, 10 + block);
        EXPECT_TRUE(same_bits(process_block(*pair.tested, later, EventList{}, in_place),
                              process_block(*pair.twin, later)))
            << "block " << block << " after the lock was free again";
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, ConcurrencyLockBusy, ::testing::Bool(), [](const auto& info) {
    return info.param ? "InPlace" : "SeparateBuffers";
});

// One row of changes around a busy lock. A ParamChange lists time, parameter id and value, and the
// time counts from the start of its own block.
struct KeptCase {
    const char* name;
    std::vector<std::vector<ParamChange>> busy_blocks;  // the events of each busy block
    std::vector<ParamChange> next_block;                // the events of the block after them
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

// The rows hold no expected values, since the twin supplies them, clamping included. In "list
// order, not time order" the gain of -3 must win because it comes second in the list, although its
// time 10 is before 100. The busy blocks have 512 frames, so time 512 is the first one past the
// end, and a change there must still be kept.
const KeptCase kKeptCases[] = {
    {"one busy block",
     {{{10, kOutputGainId, 6}, {0, band_param_id(2, kGain), 5}, {300, band_param_id(0, kType), 2}}},
     {}},
    {"list order, not time order", {{{100, kOutputGainId, 6}, {10, kOutputGainId, -3}}}, {}},
    {"a later busy block wins",
     {{{0, kOutputGainId, 6}, {0, band_param_id(3, kFrequency), 300}},
      {{0, kOutputGainId, -2}},
      {{0, band_param_id(3, kFrequency), 5000}, {0, band_param_id(3, kOn), 0}}},
     {}},
    {"then the events of the block itself",
     {{{0, kOutputGainId, 6}, {0, band_param_id(1, kGain), 9}}},
     {{0, kOutputGainId, -1}, {50, band_param_id(1, kGain), -9}, {60, band_param_id(6, kType), 5}}},
    {"at and past the end of the busy block",
     {{{512, kOutputGainId, 3}, {9999, band_param_id(2, kType), 4}}},
     {}},
    {"clamped like any other",
     {{{0, kOutputGainId, 40}, {0, band_param_id(5, kQ), 0}, {0, band_param_id(7, kType), 2.5}}},
     {}},
    {"every parameter of two bands",
     {{{0, band_param_id(0, kType), 3},
       {1, band_param_id(0, kFrequency), 95},
       {2, band_param_id(0, kGain), 7},
       {3, band_param_id(0, kQ), 0.4},
       {4, band_param_id(0, kOn), 0}},
      {{0, band_param_id(6, kType), 1},
       {1, band_param_id(6, kFrequency), 4000},
       {2, band_param_id(6, kGain), -12},
       {3, band_param_id(6, kQ), 9},
       {4, band_param_id(6, kOn), 1},
       {5, band_param_id(0, kOn), 1}}},
     {{20, band_param_id(6, kGain), 3}}},
    {"ids that name nothing", {{{0, 999, 1}, {0, 5, 1}, {0, 1002, 1}, {0, 127, 1}}}, {}},
};

class ConcurrencyKeptChanges : public ::testing::TestWithParam<KeptCase> {};

TEST_P(ConcurrencyKeptChanges, ApplyAtTheNextBlockInTheOrderTheyArrived) {
    const KeptCase& c = GetParam();
    Pair pair;
    ASSERT_TRUE(pair.tested && pair.twin);
    {
        BusyLock busy(*pair.tested);
        ASSERT_TRUE(busy.held());
        for (const auto& events : c.busy_blocks)
            process_block(*pair.tested, noise(512, 3), EventList(events));
    }
    // The twin gets the same changes at the start of the next block, in arrival order.
    EventList at_start;
    // The kept times belong to blocks that have already passed, so the twin gets these changes at
    // time 0. In "one busy block" the type change at 300 thus lands on the first sample of a block
    // of only 256 frames.
    for (const auto& events : c.busy_blocks)
        for (const ParamChange& e : events) at_start.add(ParamChange{0, e.param_id, e.value});
    // Added last and with their own times, so they win over kept changes to the same parameter: an
    // output gain of 6 kept from the busy block ends at -1.
    for (const ParamChange& e : c.next_block) at_start.add(e);

    const Stereo input = noise(256, 4);
    // Only the block's own events are passed here; the kept ones have to come from the instance
    // itself.
    const Stereo out = process_block(*pair.tested, input, EventList(c.next_block));
    const Stereo expected = process_block(*pair.twin, input, at_start);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(first_difference(out.ch[ch], expected.ch[ch]), -1)
            << c.name << ", channel " << ch;
    // Catches what the audio may not reveal. In "a later busy block wins" band 3 ends switched
    // off, so a wrong frequency there could go unheard.
    EXPECT_EQ(values_of(*pair.tested), values_of(*pair.twin)) << c.name;
    // A further block without events shows whether the filter states still agree after the
    // changes, not just the output of the block that applied them.
    const Stereo later = noise(256, 5);
    EXPECT_TRUE(same_bits(process_block(*pair.tested, later), process_block(*pair.twin, later)))
        << c.name;
}

// Parameterized test names in gtest may not contain the spaces and commas of the case names, hence
// the conversion by test_name.
INSTANTIATE_TEST_SUITE_P(Cases, ConcurrencyKeptChanges, ::testing::ValuesIn(kKeptCases),
                         [](const auto& info) { return test_name(info.param.name); });

TEST(ConcurrencyKeptChangesByFlush, AFlushThatGetsTheLockFirstAppliesThemBeforeItsOwnList) {
    Pair pair;
    ASSERT_TRUE(pair.tested && pair.twin);
    ASSERT_TRUE(block_while_busy(*pair.tested, 128,
                                 EventList{{0, kOutputGainId, 6},
                                           {0, band_param_id(2, kGain), 4},
                                           {64, band_param_id(2, kType), 1}}));
    // The order is visible in the output gain: kept 6, then -3 from this list, gives -3. The other
    // way round it would end at 6.
    pair.tested->flush(EventList{{0, kOutputGainId, -3}});
    // Applied by the flush itself, before any block runs.
    EXPECT_EQ(pair.tested->param_value(kOutputGainId), -3.0);
    EXPECT_EQ(pair.tested->param_value(band_param_id(2, kGain)), 4.0);
    EXPECT_EQ(pair.tested->param_value(band_param_id(2, kType)), 1.0);

    // The same changes in one list: first the kept ones, with the type change moved from 64 to 0,
    // then the flush's own.
    pair.twin->flush(EventList{{0, kOutputGainId, 6},
                               {0, band_param_id(2, kGain), 4},
                               {0, band_param_id(2, kType), 1},
                               {0, kOutputGainId, -3}});
    const Stereo input = noise(256, 7);
    EXPECT_TRUE(same_bits(process_block(*pair.tested, input), process_block(*pair.twin, input)));
    EXPECT_EQ(values_of(*pair.tested), values_of(*pair.twin));
}

TEST(ConcurrencyKeptChangesByFlush, AnEmptyFlushAppliesThemToo) {
    Pair pair;
    ASSERT_TRUE(pair.tested);
    ASSERT_TRUE(
        block_while_busy(*pair.tested, 64,
                         EventList{{0, kOutputGainId, 6}, {0, band_param_id(4, kFrequency), 321}}));
    // There is nothing in the list, so a flush that returned early on an empty one would leave the
    // old values and fail the checks below.
    pair.tested->flush(EventList{});
    EXPECT_EQ(pair.tested->param_value(kOutputGainId), 6.0);
    EXPECT_EQ(pair.tested->param_value(band_param_id(4, kFrequency)), 321.0);
}

TEST(ConcurrencyKeptChangesLater, TheyWinOverAStateLoadedMeanwhile) {
    Pair pair;
    ASSERT_TRUE(pair.tested);
    ASSERT_TRUE(block_while_busy(
        *pair.tested, 64, EventList{{0, kOutputGainId, 6}, {0, band_param_id(0, kGain), 5}}));
    const std::string state =
        "{\"art\": \"tanvik-entzerrung\", \"baender\": [{\"art\": \"kerbe\", \"f\": 440, \"db\": "
        "-2, "
        "\"q\": 3, \"ein\": true}, {\"art\": \"hoehen\", \"f\": 9000, \"db\": 3, \"q\": 0.5, "
        "\"ein\": true}]}\n{\"plugin\":\"orvelkam\",\"aus\":-3}";
    // Loaded after the busy block and before the next one, so the changes are still waiting when
    // the state arrives.
    ASSERT_TRUE(pair.tested->load_state(state));
    process_block(*pair.tested, noise(64, 7));
    EXPECT_EQ(pair.tested->param_value(kOutputGainId), 6.0);
    // The state gives its first band a db of -2, so reading 5 shows that the kept change was
    // applied on top of the state.
    EXPECT_EQ(pair.tested->param_value(band_param_id(0, kGain)), 5.0);
    // The rest comes from the state.
    EXPECT_EQ(pair.tested->param_value(band_param_id(0, kType)), 5.0);
    EXPECT_EQ(pair.tested->param_value(band_param_id(0, kFrequency)), 440.0);
    EXPECT_EQ(pair.tested->param_value(band_param_id(1, kFrequency)), 9000.0);
    // The state lists only two bands; one that it does not list must read as switched off.
    EXPECT_EQ(pair.tested->param_value(band_param_id(2, kOn)), 0.0);
}

TEST(ConcurrencyKeptChangesLater, TheySurviveDeactivation) {
    Pair pair;
    ASSERT_TRUE(pair.tested && pair.twin);
    ASSERT_TRUE(block_while_busy(
        *pair.tested, 64,
        EventList{{0, kOutputGainId, -5}, {0, band_param_id(4, kFrequency), 777}}));
    // Both instances go from 48000 to 44100, so the only difference left is when the changes were
    // sent: to the tested one before the restart, to the twin with the next block.
    pair.tested->deactivate();
    ASSERT_TRUE(pair.tested->activate(44100));
    pair.twin->deactivate();
    ASSERT_TRUE(pair.twin->activate(44100));
    const Stereo input = noise(256, 8);
    EXPECT_TRUE(same_bits(
        process_block(*pair.tested, input),
        process_block(*pair.twin, input,
                      EventList{{0, kOutputGainId, -5}, {0, band_param_id(4, kFrequency), 777}})));
    EXPECT_EQ(pair.tested->param_value(kOutputGainId), -5.0);
    EXPECT_EQ(pair.tested->param_value(band_param_id(4, kFrequency)), 777.0);
}

// ---------------------------------------------------------------------------
// The load switch

struct SwitchCase {
    const char* name;
    double before;  // the switch's value before the busy blocks
    std::vector<std::vector<ParamChange>> busy_blocks;
    // The number of callback requests expected from the host's view, counted from after the switch
    // was set to its starting value.
    int requests;
    // The last value sent, unrounded: 0.7 stays 0.7 even though it counts as up.
    double value_after;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// A request is due when the value rises across 0.5. From 0, the pair 0.3 and 0.7 crosses once;
// from 1, a change to 0.8 does not cross at all. In "down and up again" the switch starts and ends
// at 1, so comparing only the first and last values would miss the edge in between.
const SwitchCase kSwitchCases[] = {
    {"up and down in one block", 0, {{{0, kLoadSwitchId, 1}, {5, kLoadSwitchId, 0}}}, 1, 0},
    {"up in one block, down in the next",
     0,
     {{{0, kLoadSwitchId, 1}}, {{0, kLoadSwitchId, 0}}},
     1,
     0},
    {"0.3 then 0.7", 0, {{{0, kLoadSwitchId, 0.3}, {0, kLoadSwitchId, 0.7}}}, 1, 0.7},
    {"already up", 1, {{{0, kLoadSwitchId, 0.8}}}, 0, 0.8},
    {"staying below 0.5", 0, {{{0, kLoadSwitchId, 0.4}}, {{0, kLoadSwitchId, 0.2}}}, 0, 0.2},
    {"down and up again", 1, {{{0, kLoadSwitchId, 0}, {3, kLoadSwitchId, 1}}}, 1, 1},
};

class ConcurrencyLoadSwitch : public ::testing::TestWithParam<std::tuple<SwitchCase, bool>> {};

TEST_P(ConcurrencyLoadSwitch, ARisingEdgeWhileBusyStillRequestsTheImport) {
    const auto& [c, by_flush] = GetParam();
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000));
    plugin->flush(EventList{{0, kLoadSwitchId, c.before}});
    // Setting the switch to 1 beforehand is a rising edge itself, so the count is cleared to leave
    // only what the busy blocks cause.
    host.forget_calls();
    {
        BusyLock busy(*plugin);
        ASSERT_TRUE(busy.held());
        for (const auto& events : c.busy_blocks)
            process_block(*plugin, noise(64, 1), EventList(events));
    }
    // Either route can be the first to get the lock, and both must find the edge in the kept
    // changes.
    if (by_flush) plugin->flush(EventList{});
    else process_block(*plugin, noise(64, 2));
    EXPECT_EQ(host.request_callback_count(), c.requests) << c.name;
    EXPECT_EQ(plugin->param_value(kLoadSwitchId), c.value_after) << c.name;
    plugin->on_main_thread();  // the import finds no file; nothing else may happen
    process_block(*plugin, noise(64, 3));
    // The count still runs from forget_calls, so an equal number means that neither the callback
    // nor the extra block raised the same edge again.
    EXPECT_EQ(host.request_callback_count(), c.requests) << c.name << ": requested again later";
}

INSTANTIATE_TEST_SUITE_P(Cases, ConcurrencyLoadSwitch,
                         ::testing::Combine(::testing::ValuesIn(kSwitchCases), ::testing::Bool()),
                         [](const auto& info) {
                             // Each case runs by both routes, and gtest needs unique names, so the
                             // suffix is required.
                             return test_name(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ByFlush" : "ByProcess");
                         });

// ---------------------------------------------------------------------------
// Hosts that pass less than the ports declare, while the lock is busy

TEST(ConcurrencyLockBusyCarelessHost, NoAccessOutsideWhatTheHostGaveAndChangesAreKept) {
    // The index is what a failure message prints as the layout. Layouts 0 and 1 both have one
    // channel and differ in whether they work in place.
    std::vector<BufferLayout> layouts(7);
    layouts[0].channels = 1;
    layouts[1].channels = 1;
    layouts[1].in_place = true;
    layouts[2].channels = 0;
    layouts[3].with_input = false;
    layouts[4].with_output = false;
    layouts[5].null_channel_pointers = true;
    layouts[6].only_64bit = true;
    for (size_t i = 0; i < layouts.size(); ++i) {
        // A fresh instance for each layout, so that values left by one cannot satisfy the checks
        // of the next.
        Host host;
        auto plugin = new_instance(host);
        ASSERT_TRUE(plugin && plugin->activate(48000));
        AudioBuffers buffers(256, layouts[i]);
        {
            BusyLock busy(*plugin);
            ASSERT_TRUE(busy.held());
            const EventList events{{0, kOutputGainId, 2}, {100, band_param_id(3, kGain), -4}};
            EXPECT_EQ(plugin->process(buffers, 256, events), CLAP_PROCESS_CONTINUE)
                << "layout " << i;
        }
        // An ordinary block with the lock free applies what was kept. It has 32 frames, fewer than
        // the time 100 of the second change, which must take effect all the same.
        process_block(*plugin, noise(32, 1));
        EXPECT_EQ(plugin->param_value(kOutputGainId), 2.0) << "layout " << i;
        EXPECT_EQ(plugin->param_value(band_param_id(3, kGain)), -4.0) << "layout " << i;
    }
}

// ---------------------------------------------------------------------------
// No change lost while the main thread keeps saving the state, which takes the lock

TEST(ConcurrencyNoChangeLost, TheLastValueSentIsReportedAfterOneMoreBlock) {
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin && plugin->activate(48000));
    std::atomic<bool> done{false};
    std::thread main_thread([&] {
        while (!done.load()) plugin->save_state();
    });
    AudioBuffers buffers(64);
    for (int block = 0; block < 3000; ++block) {
        // The times never decrease, since block % 64 is at most 63. Each band gets a new gain
        // every eight blocks, from -24 to 24, and the switch alternates between 0 and 1.
        const EventList events{
            {0, kOutputGainId, -double(block % 24)},
            {static_cast<uint32_t>(block % 64), band_param_id(block % 8, kGain), block % 49 - 24.0},
            {63, kLoadSwitchId, double(block % 2)}};
        plugin->process(buffers, 64, events);
    }
    done = true;
    main_thread.join();
    // Runs after the join, when the other thread can no longer hold the lock, so this block can
    // apply whatever is still waiting.
    plugin->process(buffers, 64, EventList{});
    // 2999 % 24 is 23, so the last gain sent was -23.
    EXPECT_EQ(plugin->param_value(kOutputGainId), -(2999 % 24));
    // The last eight blocks cover each band once, because 2992 is a multiple of 8: band 0 ends at
    // 2992 % 49 - 24 = -21, band 7 at 2999 % 49 - 24 = -14.
    for (int block = 2992; block < 3000; ++block)
        EXPECT_EQ(plugin->param_value(band_param_id(block % 8, kGain)), block % 49 - 24.0)
            << "band " << block % 8;
    EXPECT_EQ(plugin->param_value(kLoadSwitchId), 1.0);
}

}  // namespace
}  // namespace orvelkam::test
