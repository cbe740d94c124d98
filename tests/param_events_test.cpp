// Parameter value events as a host sends them, through flush and through process:
// every clamp, values that are not numbers, events and ids that name nothing, and the
// load switch with its callback request.
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "test_host.h"

namespace orvelkam::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ClampRow {
    clap_id id;
    double sent;
    double stored;
};

const ClampRow kClamps[] = {
    // type: lround (halves away from zero), then 0 ... 5
    {kTypeId, 2.5, 3},
    {kTypeId, 4.5, 5},
    {kTypeId, 1.5, 2},
    {kTypeId, 0.49, 0},
    {kTypeId, -0.5, 0},
    {kTypeId, 7, 5},
    {kTypeId, 3, 3},
    {kTypeId, 3e9, 5},
    {kTypeId, -3e9, 0},
    {kTypeId, 1e19, 5},
    {kTypeId, 1e300, 5},
    {kTypeId, kInf, 5},
    {kTypeId, -1e300, 0},
    {kTypeId, -kInf, 0},
    {band_param_id(7, kType), 2.5, 3},
    // frequency 20 ... 20000
    {kFrequencyId, 10, 20},
    {kFrequencyId, 25000, 20000},
    {kFrequencyId, 440.5, 440.5},
    {kFrequencyId, 20, 20},
    {kFrequencyId, 20000, 20000},
    {kFrequencyId, 0, 20},
    {kFrequencyId, -kInf, 20},
    {kFrequencyId, kInf, 20000},
    {band_param_id(7, kFrequency), 10, 20},
    // gain -24 ... 24
    {kGainId, -30, -24},
    {kGainId, 30, 24},
    {kGainId, 6, 6},
    {kGainId, -24, -24},
    {kGainId, -kInf, -24},
    {band_param_id(2, kGain), 6, 6},
    // Q 0.1 ... 30
    {kQId, 0, 0.1},
    {kQId, -1, 0.1},
    {kQId, 31, 30},
    {kQId, 0.707, 0.707},
    {kQId, 0.1, 0.1},
    {band_param_id(3, kQ), 100, 30},
    // on switch: on from 0.5
    {kOnId, 0.49, 0},
    {kOnId, 0.5, 1},
    {kOnId, 0, 0},
    {kOnId, 7, 1},
    {kOnId, -kInf, 0},
    {band_param_id(7, kOn), 0.2, 0},
    // output gain -24 ... 12
    {kOutputGainId, 20, 12},
    {kOutputGainId, -30, -24},
    {kOutputGainId, -6, -6},
    {kOutputGainId, 12, 12},
    {kOutputGainId, kInf, 12},
    // the load switch keeps what it was sent
    {kLoadSwitchId, 0.7, 0.7},
    {kLoadSwitchId, 5, 5},
    {kLoadSwitchId, -3, -3},
};

// The same rules hold for both ways in; the fixture sends through one of them.
enum class Path { kFlush, kProcess };

class ParamEvents : public PluginTest, public ::testing::WithParamInterface<Path> {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        if (GetParam() == Path::kProcess) {
            ASSERT_TRUE(plugin->activate(48000, 1, 64));
            ASSERT_TRUE(plugin->start_processing());
        }
    }

    void send(const EventList& events) {
        if (GetParam() == Path::kFlush) {
            plugin->flush(events);
        } else {
            AudioBuffers buffers(64);
            EXPECT_EQ(plugin->process(buffers, 64, events), CLAP_PROCESS_CONTINUE);
        }
    }
    void send(clap_id id, double v) { send(EventList{{0, id, v}}); }
};

INSTANTIATE_TEST_SUITE_P(Paths, ParamEvents, ::testing::Values(Path::kFlush, Path::kProcess),
                         [](const auto& info) {
                             return info.param == Path::kFlush ? "Flush" : "Process";
                         });

TEST_P(ParamEvents, EveryClampOfTheEventTableChangesOnlyItsOwnField) {
    for (const ClampRow& row : kClamps) {
        auto expected = all_values();
        expected[row.id] = row.stored;
        send(row.id, row.sent);
        EXPECT_EQ(all_values(), expected) << "id " << row.id << ", value " << row.sent;
    }
}

TEST_P(ParamEvents, ValuesThatAreNotNumbersAreIgnored) {
    send(EventList{{0, band_param_id(0, kType), 2},
                   {0, band_param_id(0, kFrequency), 440},
                   {0, band_param_id(0, kGain), -6},
                   {0, band_param_id(0, kQ), 2},
                   {0, band_param_id(0, kOn), 0},
                   {0, kOutputGainId, -3}});
    const auto before = all_values();
    for (clap_id id : all_param_ids()) {
        send(id, kNaN);
        send(id, -kNaN);
        EXPECT_EQ(all_values(), before) << "id " << id;
    }
    EXPECT_EQ(host.request_callback_count(), 0);
}

TEST_P(ParamEvents, NotANumberDoesNotSwallowTheNextRisingEdge) {
    send(kLoadSwitchId, kNaN);
    send(kLoadSwitchId, 1);
    EXPECT_EQ(host.request_callback_count(), 1);
    EXPECT_EQ(value(kLoadSwitchId), 1.0);
}

TEST_P(ParamEvents, IdsThatNameNoParameterChangeNothing) {
    const auto before = all_values();
    for (clap_id id : {5u, 15u, 21u, 31u, 127u, 128u, 129u, 999u, 1002u, 1017u, 0xFFFFFFFFu}) {
        for (double v : {0.0, 0.7, 3.0, 25000.0}) send(id, v);
        EXPECT_EQ(all_values(), before) << "id " << id;
    }
    EXPECT_EQ(host.request_callback_count(), 0);
}

TEST_P(ParamEvents, OtherEventTypesAndSpacesChangeNothing) {
    struct Row {
        uint16_t space_id;
        uint16_t type;
    };
    const Row rows[] = {
        {0, CLAP_EVENT_PARAM_MOD},
        {0, CLAP_EVENT_NOTE_ON},
        {0, CLAP_EVENT_PARAM_GESTURE_BEGIN},
        {0, CLAP_EVENT_MIDI},
        {1, CLAP_EVENT_PARAM_VALUE},
        {0xFFFF, CLAP_EVENT_PARAM_VALUE},
        {CLAP_EVENT_PARAM_VALUE, 0},  // the two halves of the word swapped
        {0, 0xFFFF},
    };
    const auto before = all_values();
    for (const Row& row : rows) {
        // Laid out as a value event that would otherwise set +6 dB on band 3 and raise the switch.
        for (clap_id id : {band_param_id(2, kGain), kLoadSwitchId}) {
            clap_event_param_value_t event = make_param_value(0, id, 6.0);
            event.header.space_id = row.space_id;
            event.header.type = row.type;
            send(EventList().add(event));
        }
        EXPECT_EQ(all_values(), before) << "space " << row.space_id << ", type " << row.type;
    }
    send(EventList().add(make_note(CLAP_EVENT_NOTE_ON, 0, 60, 1.0)));
    EXPECT_EQ(all_values(), before);
    EXPECT_EQ(host.request_callback_count(), 0);
}

TEST_P(ParamEvents, ForeignEventsInBetweenDoNotStopTheList) {
    clap_event_param_value_t mod = make_param_value(0, band_param_id(2, kGain), 12.0);
    mod.header.type = CLAP_EVENT_PARAM_MOD;
    EventList events;
    events.add(make_note(CLAP_EVENT_NOTE_ON, 0, 60, 1.0));
    events.add(ParamChange{0, band_param_id(2, kGain), 6.0});
    events.add(mod);
    events.add(ParamChange{0, kOutputGainId, -6.0});
    send(events);
    EXPECT_EQ(value(band_param_id(2, kGain)), 6.0);
    EXPECT_EQ(value(kOutputGainId), -6.0);
}

TEST_P(ParamEvents, LoadSwitchRisingEdgesRequestTheCallback) {
    struct Row {
        const char* name;
        std::vector<double> values;
        int requests;
    };
    const Row rows[] = {
        {"0 1 1 0 1", {0, 1, 1, 0, 1}, 2},
        {"first value 1", {1}, 1},
        {"0.3 then 0.7", {0.3, 0.7}, 1},
        {"0.5 is on", {0.5}, 1},
        {"0.49 is off", {0.49}, 0},
        {"1 then 5", {1, 5}, 1},
        {"-1 then 1", {-1, 1}, 1},
        {"stays on", {1, 1, 0.9, 0.5, 1}, 1},
        {"0.49 0.5 0.49 0.5", {0.49, 0.5, 0.49, 0.5}, 2},
    };
    for (const Row& row : rows) {
        // Each row on a new instance, whose switch starts at 0.
        Host fresh;
        auto instance = ClapPlugin::create(*plugin_factory(), fresh, kPluginId);
        ASSERT_NE(instance, nullptr);
        ASSERT_TRUE(instance->init());
        if (GetParam() == Path::kProcess) ASSERT_TRUE(instance->activate(48000, 1, 64));
        for (double v : row.values) {
            EventList events{{0, kLoadSwitchId, v}};
            if (GetParam() == Path::kFlush) {
                instance->flush(events);
            } else {
                AudioBuffers buffers(64);
                instance->process(buffers, 64, events);
            }
        }
        EXPECT_EQ(fresh.request_callback_count(), row.requests) << row.name;
        EXPECT_EQ(instance->param_value(kLoadSwitchId), row.values.back()) << row.name;
    }
}

// The host needs one call to come back on the main thread; edges within one list
// may share it.
TEST_P(ParamEvents, EdgesWithinOneListRequestTheCallback) {
    send(EventList{{0, kLoadSwitchId, 0},
                   {1, kLoadSwitchId, 1},
                   {2, kLoadSwitchId, 1},
                   {3, kLoadSwitchId, 0},
                   {4, kLoadSwitchId, 1}});
    EXPECT_GE(host.request_callback_count(), 1);
    EXPECT_LE(host.request_callback_count(), 2);
    EXPECT_EQ(value(kLoadSwitchId), 1.0);
}

// The plug-in must not hold its lock while it calls the host: a host may hold a lock
// of its own while it waits for the plug-in's. From inside request_callback another
// thread flushes, which waits for the lock; a held lock makes it miss the deadline.
TEST_P(ParamEvents, RequestCallbackComesAfterTheLockIsReleased) {
    int calls = 0;
    int lock_was_free = 0;
    std::future<void> pending;
    host.on_request_callback = [&] {
        ++calls;
        auto other = std::async(std::launch::async, [&] {
            plugin->flush(EventList{{0, kOutputGainId, -7.0}});
        });
        if (other.wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++lock_was_free;
        pending = std::move(other);  // waited for below, once the plug-in has let go
    };
    send(kLoadSwitchId, 1.0);
    if (pending.valid()) pending.wait();
    host.on_request_callback = nullptr;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lock_was_free, 1) << "request_callback was called with the instance lock held";
    EXPECT_EQ(value(kOutputGainId), -7.0);
}

class HostWithoutRequestCallback : public PluginTest {
protected:
    HostWithoutRequestCallback()
        : PluginTest([] {
              HostOptions options;
              options.request_callback = false;
              return options;
          }()) {}
};

TEST_F(HostWithoutRequestCallback, RisingEdgeCallsNothing) {
    ASSERT_EQ(host.clap()->request_callback, nullptr);
    flush(kLoadSwitchId, 1);
    AudioBuffers buffers(32);
    ASSERT_TRUE(plugin->activate(48000, 1, 32));
    plugin->process(buffers, 32, EventList{{0, kLoadSwitchId, 0}, {5, kLoadSwitchId, 1}});
    EXPECT_EQ(host.request_callback_count(), 0);
    EXPECT_EQ(value(kLoadSwitchId), 1.0);
    // The request still waits for the main thread; the import finds no file there.
    plugin->deactivate();
    plugin->on_main_thread();
    EXPECT_TRUE(host.rescan_calls().empty());
}

// ---------------------------------------------------------------------------
// flush itself

using Flush = PluginTest;

TEST_F(Flush, NullListChangesNothing) {
    const auto before = all_values();
    plugin->flush_null_list();
    EXPECT_EQ(all_values(), before);
    flush(band_param_id(2, kGain), 6);  // the lock was released again
    EXPECT_EQ(value(band_param_id(2, kGain)), 6.0);
}

TEST_F(Flush, AppliesEveryEventInListOrderWhateverItsTime) {
    plugin->flush(EventList{{100, band_param_id(2, kGain), 3},
                            {0, band_param_id(2, kGain), 5},
                            {4000000000u, kOutputGainId, -3},
                            {7, kOutputGainId, -6}});
    EXPECT_EQ(value(band_param_id(2, kGain)), 5.0);
    EXPECT_EQ(value(kOutputGainId), -6.0);
}

TEST_F(Flush, SendsNoOutputEvents) {
    OutputEventList out;
    plugin->flush(EventList{{0, band_param_id(2, kGain), 1}, {0, kLoadSwitchId, 1}}, &out);
    EXPECT_TRUE(out.events().empty());
}

}  // namespace
}  // namespace orvelkam::test
