// A host session with ORVELKAM.vst3, as far as a host can see it: setup, activation and
// processing states with latency and tail, the refusals, the reset when processing stops,
// state through component and controller (byte for byte the CLAP state text, both ways),
// streams that are short or fail, and calls at the edges of the object's life.
#include <cmath>
#include <cstring>

#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kResultFalse;
using vst3::kResultOk;
using vst3::kResultTrue;

using Vst3Session = Vst3Test;

// A few settings away from the defaults, as normalized points at offset 0.
vst3::ParameterChanges some_settings() {
    // One entry per parameter: its id, then points of {offset, normalized value}. With the gain
    // range of -24 to 24 dB, 0.625 * 48 - 24 gives +6; for the type, 0.4 * 5 gives 2; for the
    // frequency, 20 + 0.25 * 19980 gives 5015 Hz.
    return vst3::ParameterChanges{
        {band_param_id(2, kGain), {{0, 0.625}}},      // band 3 gain +6 dB
        {band_param_id(2, kType), {{0, 0.4}}},        // band 3 type 2: high shelf
        {band_param_id(1, kFrequency), {{0, 0.25}}},  // band 2 frequency 5015 Hz
        {band_param_id(6, kQ), {{0, 0.1}}},           // band 7 Q 3.09
        {band_param_id(7, kOn), {{0, 0.0}}},          // band 8 off
        {kOutputGainId, {{0, 0.5}}},                  // output gain -6 dB
    };
}

// The same settings as plain values for a CLAP instance.
host::EventList some_settings_as_clap() {
    // Derived from some_settings(), so a setting added there reaches the CLAP side too. The event
    // offset is written as 0 instead of being copied from the point, which fits as long as the
    // points above sit at offset 0.
    host::EventList events;
    for (const vst3::Queue& q : some_settings().queues())
        for (const vst3::Point& p : q.points)
            events.add(host::ParamChange{0, q.id, plain_of(q.id, p.value)});
    return events;
}

// Normalized as a host should read it back for the plain value p.
double normalized_of(v3_param_id id, double plain) {
    // The id must be one that find_param knows, since the result is used without a check.
    const Vst3Param* p = find_param(id);
    // Stepped parameters are floored to a whole step before the division: with a minimum of 0 and
    // five steps, plain 2 gives 2 / 5 = 0.4. Continuous ones map linearly: (5015 - 20) / 19980 =
    // 0.25.
    if (p->step_count > 0) return std::floor(plain - p->min) / p->step_count;
    return (plain - p->min) / (p->max - p->min);
}

// Applies changes without audio: a block of no frames.
void flush(vst3::Vst3Plugin& plugin, vst3::ParameterChanges& changes) {
    // The buffers hold one frame although none is processed. The tests call start() before they
    // come here. A failed ASSERT leaves only this helper, so the calling test runs on, but is
    // still marked as failed.
    vst3::ProcessBuffers buffers(1);
    ASSERT_EQ(plugin.process(buffers, 0, &changes), kResultOk);
}

// A function that returns a value cannot use ASSERT_NE, so a null result is only recorded here and
// still returned. Callers must check the pointer themselves before they use it.
std::unique_ptr<host::ClapPlugin> clap_instance(const host::Host& clap_host) {
    auto clap = new_instance(clap_host);
    EXPECT_NE(clap, nullptr);
    return clap;
}

// ---------------------------------------------------------------------------
// Setup, activation, processing

TEST_F(Vst3Session, LatencyIsZeroAndTheTailIs4800OnlyWhileActive) {
    struct Row {
        const char* state;
        uint32_t tail;
    };
    // Uses EXPECT, so a wrong value in one state does not hide the states after it; the state's
    // name tells the failures apart.
    auto check = [&](Row row) {
        EXPECT_EQ(plugin->latency_samples(), 0u) << row.state;
        EXPECT_EQ(plugin->tail_samples(), row.tail) << row.state;
    };
    // The tail follows activation, not processing: setup alone does not raise it, stopping the
    // processing leaves it at 4800, and only set_active(false) takes it back to kNoTail.
    check({"created", vst3::kNoTail});
    ASSERT_EQ(plugin->setup_processing(44100, 256), kResultOk);
    check({"set up", vst3::kNoTail});
    ASSERT_EQ(plugin->set_active(true), kResultOk);
    check({"active", 4800});
    ASSERT_EQ(plugin->set_processing(true), kResultOk);
    check({"processing", 4800});
    ASSERT_EQ(plugin->set_processing(false), kResultOk);
    check({"stopped", 4800});
    ASSERT_EQ(plugin->set_active(false), kResultOk);
    check({"inactive", vst3::kNoTail});
    // Activates again without a new setup_processing, so the earlier setup has to survive the
    // deactivation.
    ASSERT_EQ(plugin->set_active(true), kResultOk);
    check({"active again", 4800});
}

// The latency never changes, so the host is never asked to restart for it, not even after
// it asked while the instance was inactive.
TEST_F(Vst3Session, NoLatencyRestartAfterAQueryWhileInactive) {
    vst3::ComponentHandler handler;
    // Set before the first activation, so that a restart request made during start() would be
    // recorded as well.
    ASSERT_EQ(plugin->set_component_handler(&handler), kResultOk);
    EXPECT_EQ(plugin->latency_samples(), 0u);
    start();
    EXPECT_EQ(plugin->latency_samples(), 0u);
    ASSERT_EQ(plugin->set_processing(false), kResultOk);
    ASSERT_EQ(plugin->set_active(false), kResultOk);
    // A second activation after the queries: a plug-in that compared its latency with the value
    // last reported would ask for its restart here.
    ASSERT_EQ(plugin->set_active(true), kResultOk);
    // Names the offending flags if there are any; the check after the loop is the stricter one and
    // allows no restart request of any kind.
    for (int32_t flags : handler.restart_flags())
        EXPECT_EQ(flags & (V3_RESTART_LATENCY_CHANGED | V3_RESTART_IO_CHANGED), 0) << flags;
    EXPECT_TRUE(handler.restart_flags().empty());
    // The handler is a local and would be gone before the fixture's plugin. Releasing the plug-in
    // first keeps the handler alive for it and lets the count show that only the handler's own
    // reference is left.
    plugin.reset();
    EXPECT_EQ(handler.references(), 1u);
}

// The query must answer exactly kResultFalse for 64 bit, while the setup may refuse with any code.
// The 32-bit setup comes last, to show that a refused setup does not block a later valid one.
TEST_F(Vst3Session, OnlyThirtyTwoBitSamples) {
    EXPECT_EQ(plugin->can_process_sample_size(V3_SAMPLE_32), kResultOk);
    EXPECT_EQ(plugin->can_process_sample_size(V3_SAMPLE_64), kResultFalse);
    EXPECT_NE(plugin->setup_processing(48000, 512, V3_SAMPLE_64), kResultOk);
    EXPECT_EQ(plugin->setup_processing(48000, 512, V3_SAMPLE_32), kResultOk);
}

// One list element per bus. An empty list therefore means no bus at all, whereas kEmptyArrangement
// is one bus without speakers; the rows cover both.
TEST_F(Vst3Session, BusArrangementsStereoToStereoOnly) {
    using A = std::vector<v3_speaker_arrangement>;
    const v3_speaker_arrangement k51 =
        vst3::kStereo | V3_SPEAKER_C | V3_SPEAKER_LFE | V3_SPEAKER_LS | V3_SPEAKER_RS;
    struct Row {
        const char* name;
        A in, out;
        bool accepted;
    };
    const Row rows[] = {
        {"stereo to stereo", {vst3::kStereo}, {vst3::kStereo}, true},
        {"mono to mono", {vst3::kMono}, {vst3::kMono}, false},
        {"mono to stereo", {vst3::kMono}, {vst3::kStereo}, false},
        {"stereo to mono", {vst3::kStereo}, {vst3::kMono}, false},
        {"left only", {V3_SPEAKER_L}, {V3_SPEAKER_L}, false},
        {"5.1", {k51}, {k51}, false},
        {"empty", {vst3::kEmptyArrangement}, {vst3::kEmptyArrangement}, false},
        {"two inputs", {vst3::kStereo, vst3::kStereo}, {vst3::kStereo}, false},
        {"no output", {vst3::kStereo}, {}, false},
        {"nothing", {}, {}, false},
    };
    // The rows share one instance, and the accepted row comes first, so each refusal is tried on
    // buses already set to stereo.
    for (const Row& row : rows) {
        const v3_result result = plugin->set_bus_arrangements(row.in, row.out);
        EXPECT_EQ(result, row.accepted ? kResultTrue : kResultFalse)
            << row.name << ": " << vst3::result_name(result);
        // A refusal leaves the buses as they were: stereo.
        for (int32_t direction : {V3_INPUT, V3_OUTPUT}) {
            // Reset to 0 each time, so that a call which reports success without writing the
            // arrangement fails the comparison below.
            v3_speaker_arrangement arrangement = 0;
            ASSERT_EQ(plugin->bus_arrangement(direction, 0, arrangement), kResultOk) << row.name;
            EXPECT_EQ(arrangement, vst3::kStereo) << row.name;
        }
    }
}

// Stopping the processing resets the core: the ringing of a resonant band ends there, as
// when a CLAP host calls stop_processing and reset.
TEST_F(Vst3Session, StoppingTheProcessingClearsTheFilters) {
    start(48000, 512);
    // Band 1 at its most resonant: type 0, 40 Hz, gain 1.0 * 48 - 24 = +24 dB and the highest Q.
    // At 48000 Hz one period of 40 Hz lasts 1200 samples, so the ringing reaches well past the
    // first block of 512.
    vst3::ParameterChanges resonant{{band_param_id(0, kType), {{0, 0.0}}},
                                    {band_param_id(0, kFrequency), {{0, (40.0 - 20) / 19980}}},
                                    {band_param_id(0, kGain), {{0, 1.0}}},
                                    {band_param_id(0, kQ), {{0, 1.0}}}};
    vst3::ProcessBuffers buffers(512);
    // A single impulse on each channel excites the band. The changes go in with the same block at
    // offset 0, so the band is already set when the impulse arrives.
    buffers.input(0)[0] = 1;
    buffers.input(1)[0] = 1;
    ASSERT_EQ(plugin->process(buffers, 512, &resonant), kResultOk);
    // From here on the input is silent, so whatever comes out stems from the filters' memory
    // alone.
    buffers.input(0)[0] = 0;
    buffers.input(1)[0] = 0;
    ASSERT_EQ(plugin->process(buffers, 512), kResultOk);
    // Guards the test itself: without ringing at the end of the second block, the silence demanded
    // after the restart would prove nothing about the reset.
    EXPECT_NE(buffers.output(0)[511], 0.0f) << "the band does not ring: the test shows nothing";
    ASSERT_EQ(plugin->set_processing(false), kResultOk);
    ASSERT_EQ(plugin->set_processing(true), kResultOk);
    // Same silent input as before, with only the stop and start in between. Filters with cleared
    // memory give exact zeros, which is why the samples are compared without a tolerance.
    ASSERT_EQ(plugin->process(buffers, 512), kResultOk);
    for (int32_t ch = 0; ch < 2; ++ch)
        for (float x : buffers.output(ch)) ASSERT_EQ(x, 0.0f) << "channel " << ch;
}

TEST_F(Vst3Session, ActivationTwiceAndDeactivationWhenInactiveAreHarmless) {
    ASSERT_EQ(plugin->setup_processing(48000, 512), kResultOk);
    // Never activated so far, yet deactivating must report success.
    EXPECT_EQ(plugin->set_active(false), kResultOk);
    ASSERT_EQ(plugin->set_active(true), kResultOk);
    plugin->set_active(true);  // refused or accepted, but one activation stays
    EXPECT_EQ(plugin->tail_samples(), 4800u);
    // Activations are not counted: after two calls to activate, a single deactivation must bring
    // the tail back to kNoTail.
    ASSERT_EQ(plugin->set_active(false), kResultOk);
    EXPECT_EQ(plugin->tail_samples(), vst3::kNoTail);
}

// Terminate while active and processing: the object must stop and deactivate its core
// itself, and give back every reference it took.
TEST(Vst3Lifecycle, TerminateWhileProcessingReleasesEverything) {
    // Both outlive the inner block, so their reference counts can be read after the plug-in is
    // gone.
    vst3::HostApplication host;
    vst3::ComponentHandler handler;
    {
        auto plugin = new_vst3_instance(host);
        ASSERT_NE(plugin, nullptr);
        ASSERT_EQ(plugin->set_component_handler(&handler), kResultOk);
        ASSERT_TRUE(start_processing(*plugin, 48000, 64));
        vst3::ProcessBuffers buffers(64);
        ASSERT_EQ(plugin->process(buffers, 64), kResultOk);
        // Only terminate and release, as a host that tears down in a hurry.
        vst3::Ptr<vst3::ComponentVtbl> component = plugin->component();
        // The separate component pointer keeps the object alive through terminate() and
        // plugin.reset(). Its own reset() then yields the count that remains, and 0 means this was
        // the last reference.
        EXPECT_EQ(plugin->terminate(), kResultOk);
        plugin.reset();
        EXPECT_EQ(component.reset(), 0u) << "references of the object are left over";
    }
    // A count of 1 is the object's own reference; a higher one would mean that the plug-in kept
    // one.
    EXPECT_EQ(host.references(), 1u);
    EXPECT_EQ(handler.references(), 1u);
}

// Before initialize and after terminate there is no core: nothing may crash, and nothing
// that needs the core may claim success.
TEST(Vst3Lifecycle, CallsOutsideInitializeAndTerminateDoNotCrash) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    vst3::HostApplication host;
    // Made straight from the factory and not through new_vst3_instance, because the test needs the
    // object before initialize has run.
    auto component =
        factory->create<vst3::ComponentVtbl>(expected_class_id().tuid, v3_component_iid);
    ASSERT_TRUE(component);
    // Runs the same calls in both phases without a core. Calls whose result is ignored only have
    // to return; those that need the core must not answer kResultOk. A failed ASSERT ends this
    // lambda, not the test.
    auto poke = [&](const char* when) {
        SCOPED_TRACE(when);
        // Queried anew in each phase and released when the lambda returns, so these pointers do
        // not distort the reference count checked at the end.
        auto processor = component.query<vst3::AudioProcessorVtbl>(v3_audio_processor_iid);
        auto controller = component.query<vst3::EditControllerVtbl>(v3_edit_controller_iid);
        auto units = component.query<vst3::UnitInfoVtbl>(v3_unit_information_iid);
        ASSERT_TRUE(processor);
        ASSERT_TRUE(controller);
        ASSERT_TRUE(units);
        void* c = component.get();
        component->component.get_bus_count(c, V3_AUDIO, V3_INPUT);
        v3_bus_info bus{};
        component->component.get_bus_info(c, V3_AUDIO, V3_OUTPUT, 0, &bus);
        EXPECT_NE(component->component.set_active(c, 1), kResultOk);
        vst3::MemoryStream out;
        EXPECT_NE(component->component.get_state(c, out.stream()), kResultOk);
        vst3::MemoryStream in("{}");
        EXPECT_NE(component->component.set_state(c, in.stream()), kResultOk);
        void* p = processor.get();
        v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, 64, 48000};
        // Not checked: setup and the latency and tail queries may answer either way without a
        // core, as long as they return.
        processor->processor.setup_processing(p, &setup);
        processor->processor.get_latency_samples(p);
        processor->processor.get_tail_samples(p);
        EXPECT_NE(processor->processor.set_processing(p, 1), kResultOk);
        vst3::ProcessBuffers buffers(64);
        v3_process_data data = buffers.process_data(64, nullptr, nullptr);
        EXPECT_NE(processor->processor.process(p, &data), kResultOk);
        void* e = controller.get();
        const v3_param_id gain = band_param_id(2, kGain);
        controller->controller.get_parameter_count(e);
        v3_param_info info{};
        controller->controller.get_parameter_info(e, 0, &info);
        v3_str_128 text{};
        controller->controller.get_parameter_string_for_value(e, gain, 0.5, text);
        double value = 0;
        // The digit 1 as a zero-terminated string of 16-bit units, the form the parameter text
        // calls take.
        int16_t typed[] = {'1', 0};
        controller->controller.get_parameter_value_for_string(e, gain, typed, &value);
        controller->controller.normalised_parameter_to_plain(e, gain, 0.5);
        controller->controller.plain_parameter_to_normalised(e, gain, 0);
        controller->controller.get_parameter_normalised(e, gain);
        controller->controller.set_parameter_normalised(e, gain, 0.5);
        units->units.get_unit_count(units.get());
        v3_unit_info unit{};
        units->units.get_unit_info(units.get(), 0, &unit);
    };
    poke("before initialize");
    ASSERT_EQ(component->base.initialize(component.get(), host.context()), kResultOk);
    EXPECT_EQ(component->base.terminate(component.get()), kResultOk);
    poke("after terminate");
    // One full cycle lies behind the object, and the second initialize uses the same host context.
    // It is paired with its own terminate below, before the release.
    EXPECT_EQ(component->base.initialize(component.get(), host.context()), kResultOk)
        << "a terminated object can be initialised again";
    EXPECT_EQ(component->base.terminate(component.get()), kResultOk);
    // Must come before the count is read, since the component could still hold a reference to the
    // host until it is released.
    component.reset();
    EXPECT_EQ(host.references(), 1u);
}

TEST(Vst3Lifecycle, InitializeWithoutAHostContextIsRefusedOrHarmless) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    auto component =
        factory->create<vst3::ComponentVtbl>(expected_class_id().tuid, v3_component_iid);
    ASSERT_TRUE(component);
    // Either answer is allowed. Terminate is called only after a successful initialize, to keep
    // the two paired.
    if (component->base.initialize(component.get(), nullptr) == kResultOk)
        component->base.terminate(component.get());
}

// ---------------------------------------------------------------------------
// State: the CLAP state text, byte for byte, both ways

TEST_F(Vst3Session, DefaultStateIsTheClapStateText) {
    // Neither instance is changed before saving, so this compares the defaults of both formats as
    // text.
    host::Host clap_host;
    auto clap = clap_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    const std::optional<std::string> expected = clap->save_state();
    ASSERT_TRUE(expected.has_value());
    const std::optional<std::string> got = plugin->save_state();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *expected);
    // The controller has a state call of its own; it must give the same bytes as the component.
    vst3::MemoryStream controller_state;
    ASSERT_EQ(plugin->controller_get_state(controller_state), kResultOk);
    EXPECT_EQ(controller_state.data(), *expected);
}

TEST_F(Vst3Session, StateAfterAutomationIsTheClapStateText) {
    // flush() sends the changes through process(), so the instance has to be processing first.
    start();
    vst3::ParameterChanges changes = some_settings();
    flush(*plugin, changes);
    host::Host clap_host;
    auto clap = clap_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    clap->flush(some_settings_as_clap());
    const std::optional<std::string> expected = clap->save_state();
    ASSERT_TRUE(expected.has_value());
    // The replacement text differs from a saved state, so a failed save shows up as a mismatch
    // with a readable cause.
    EXPECT_EQ(plugin->save_state().value_or("(getState failed)"), *expected);
    // And the CLAP instance reads the VST3 bytes back to the same text.
    auto other = clap_instance(clap_host);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->load_state(*plugin->save_state()));
    EXPECT_EQ(other->save_state().value_or(""), *expected);
}

// The CLAP text loads into the VST3 instance through the component and through the
// controller; afterwards the controller shows the loaded values and the host is told.
TEST_F(Vst3Session, ClapStateTextLoadsAndTheControllerShowsIt) {
    host::Host clap_host;
    auto clap = clap_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    clap->flush(some_settings_as_clap());
    const std::string text = clap->save_state().value_or("");
    ASSERT_FALSE(text.empty());

    struct Road {
        const char* name;
        bool through_controller;
    };
    // Each road gets a new instance with default values; with a shared one, the second road could
    // pass on what the first had loaded.
    for (Road road : {Road{"component", false}, Road{"controller", true}}) {
        SCOPED_TRACE(road.name);
        vst3::HostApplication own_host;
        auto fresh = new_vst3_instance(own_host);
        ASSERT_NE(fresh, nullptr);
        vst3::ComponentHandler handler;
        // Must be set before the load, otherwise the restart request that the load causes would
        // reach nobody.
        ASSERT_EQ(fresh->set_component_handler(&handler), kResultOk);
        vst3::MemoryStream stream(text);
        ASSERT_EQ(road.through_controller ? fresh->controller_set_state(stream)
                                          : fresh->set_state(stream),
                  kResultOk);
        for (const Vst3Param& p : expected_params()) {
            // If the CLAP instance does not know the id, -1e9 lies far outside the parameter
            // ranges and makes the comparison below fail.
            const double plain = clap->param_value(p.id).value_or(-1e9);
            EXPECT_DOUBLE_EQ(fresh->normalized(p.id), normalized_of(p.id, plain)) << p.title;
        }
        EXPECT_EQ(fresh->save_state().value_or(""), text);
        const std::vector<int32_t> restarts = handler.restart_flags();
        ASSERT_FALSE(restarts.empty()) << "the host was not told that values changed";
        // Each request must carry the flag for changed values, and the last one must carry nothing
        // else.
        for (int32_t flags : restarts) EXPECT_NE(flags & V3_RESTART_PARAM_VALUES_CHANGED, 0);
        EXPECT_EQ(restarts.back(), V3_RESTART_PARAM_VALUES_CHANGED);
    }
}

// Whatever the CLAP instance accepts or refuses, so does the VST3 one, and a refusal keeps
// the settings.
TEST_F(Vst3Session, SetStateAcceptsAndRefusesWhatTheCoreDoes) {
    start();
    vst3::ParameterChanges changes = some_settings();
    flush(*plugin, changes);
    const std::string before = plugin->save_state().value_or("");
    ASSERT_FALSE(before.empty());
    // The last entry passes its length of 4, because it contains a zero byte at which a plain C
    // string would end. The half of a real state stands for a cut-off file, the 100000 braces for
    // very deep nesting.
    const std::string inputs[] = {
        "",
        "not a state",
        "{}",
        "{\"baender\": []}",
        std::string(100000, '{'),
        before.substr(0, before.size() / 2),
        std::string("\xFF\xFE\x00\x01", 4),
    };
    host::Host clap_host;
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 40));
        auto clap = clap_instance(clap_host);
        ASSERT_NE(clap, nullptr);
        // Gives the CLAP instance the settings the VST3 one already holds, so that after a refusal
        // both must still save the same text.
        clap->flush(some_settings_as_clap());
        // The CLAP result is the expectation; the test does not fix in advance which inputs are
        // valid.
        const bool clap_accepts = clap->load_state(input);
        const v3_result result = plugin->load_state(input);
        EXPECT_EQ(result == kResultOk, clap_accepts) << vst3::result_name(result);
        EXPECT_EQ(plugin->save_state().value_or("(getState failed)"),
                  clap->save_state().value_or(""));
        // Back to the common starting point, since an accepted input has replaced the settings.
        // The next row relies on it, hence ASSERT.
        ASSERT_EQ(plugin->load_state(before), kResultOk);
    }
}

TEST_F(Vst3Session, StateThroughShortAndFailingStreams) {
    start();
    vst3::ParameterChanges changes = some_settings();
    flush(*plugin, changes);
    const std::string text = plugin->save_state().value_or("");
    // With at least 21 bytes, half is at least 10, so the streams that fail half way do hand over
    // some data first, and those with 3 bytes per call need several calls.
    ASSERT_GT(text.size(), 20u);
    const int64_t half = static_cast<int64_t>(text.size() / 2);

    using Options = vst3::MemoryStream::Options;
    struct Row {
        const char* name;
        Options options;
        bool loads;
    };
    // The options in order: bytes per call, bytes until the stream fails, the result it then
    // gives, and whether it can seek. INT32_MAX and INT64_MAX stand for no limit.
    const Row rows[] = {
        {"one byte per call", {1}, true},
        {"seven bytes per call", {7}, true},
        {"not seekable", {INT32_MAX, INT64_MAX, kResultFalse, false}, true},
        {"fails at once", {INT32_MAX, 0}, false},
        {"fails half way", {INT32_MAX, half}, false},
        {"fails half way, short calls", {3, half}, false},
        {"fails half way with an error", {INT32_MAX, half, vst3::kInternalError}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Loading: a fresh instance takes the text, or refuses and keeps its defaults.
        vst3::HostApplication own_host;
        auto fresh = new_vst3_instance(own_host);
        ASSERT_NE(fresh, nullptr);
        // Taken before the load, as the text that a refused load must leave in place.
        const std::string defaults = fresh->save_state().value_or("");
        vst3::MemoryStream in(text, row.options);
        const v3_result loaded = fresh->set_state(in);
        EXPECT_EQ(loaded == kResultOk, row.loads) << vst3::result_name(loaded);
        // All or nothing: a stream that breaks off half way must not leave some parameters
        // changed.
        EXPECT_EQ(fresh->save_state().value_or(""), row.loads ? text : defaults);
        // The plug-in may use the stream during the call but must not keep a reference to it,
        // whether the load worked or failed.
        EXPECT_EQ(in.references(), 1u);

        // Saving: the whole text arrives, or the call fails.
        vst3::MemoryStream out(row.options);
        const v3_result saved = plugin->get_state(out);
        EXPECT_EQ(saved == kResultOk, row.loads) << vst3::result_name(saved);
        // After a failed save nothing is claimed about the bytes that did arrive; only the result
        // code counts.
        if (row.loads) EXPECT_EQ(out.data(), text);
        EXPECT_EQ(out.references(), 1u);
    }
}

// Hosts keep the state inside a larger stream of their own: it is read and written from
// the stream's current position, with nothing before or after it.
TEST_F(Vst3Session, StateSitsAtTheStreamsPosition) {
    const std::string text = plugin->save_state().value_or("");
    ASSERT_FALSE(text.empty());
    vst3::MemoryStream out("HOST");
    // Just behind the four bytes of HOST. A save that went back to the start would overwrite them
    // and fail the comparison.
    out.set_position(4);
    ASSERT_EQ(plugin->get_state(out), kResultOk);
    EXPECT_EQ(out.data(), "HOST" + text);

    vst3::MemoryStream in("HOST" + text + "MORE");
    in.set_position(4);
    vst3::ParameterChanges changes = some_settings();
    start();
    flush(*plugin, changes);
    // The settings must differ from the stored text before the load, or a set_state that did
    // nothing would pass.
    ASSERT_NE(plugin->save_state().value_or(""), text);
    EXPECT_EQ(plugin->set_state(in), kResultOk);
    EXPECT_EQ(plugin->save_state().value_or(""), text);
}

// A block of no frames applies its changes at once.
TEST_F(Vst3Session, ABlockWithoutFramesAppliesItsChanges) {
    start();
    // Two points at the same offset: 0.25 * 48 - 24 = -12 dB, then 0.75 * 48 - 24 = +12 dB.
    vst3::ParameterChanges changes{
        {band_param_id(2, kGain), {{0, 0.25}, {0, 0.75}}}};  // the last point wins
    flush(*plugin, changes);
    host::Host clap_host;
    auto clap = clap_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    // The CLAP instance receives only the last value, so the texts agree only if the first point
    // left no trace.
    clap->flush(
        host::EventList{{0, band_param_id(2, kGain), plain_of(band_param_id(2, kGain), 0.75)}});
    // Different replacement texts, so that two failed saves do not count as equal.
    EXPECT_EQ(plugin->save_state().value_or(""), clap->save_state().value_or("(clap)"));
}

// A whole session as a DAW runs it: a project's state loaded into component and controller,
// the buses negotiated, processing with automation, the project saved, and the teardown;
// mirrored on ORVELKAM.clap, with which the audio and the saved bytes must agree.
TEST(Vst3HostSession, AProjectLoadedPlayedAndSavedAsADawDoes) {
    host::Host clap_host;
    auto clap = new_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    // This instance writes the project and then stays untouched, serving as the reference for the
    // parameter values below.
    clap->flush(some_settings_as_clap());
    const std::string project = clap->save_state().value_or("");
    ASSERT_FALSE(project.empty());

    vst3::HostApplication host;
    vst3::ComponentHandler handler;
    {
        auto plugin = new_vst3_instance(host);
        ASSERT_NE(plugin, nullptr);
        ASSERT_EQ(plugin->set_component_handler(&handler), kResultOk);
        ASSERT_EQ(plugin->load_state(project), kResultOk);
        // A stream of its own for the controller, starting at the beginning of the text.
        vst3::MemoryStream for_controller(project);
        ASSERT_EQ(plugin->controller_set_state(for_controller), kResultOk);
        for (const Vst3Param& p : expected_params())
            EXPECT_DOUBLE_EQ(plugin->normalized(p.id),
                             normalized_of(p.id, clap->param_value(p.id).value_or(-1e9)))
                << p.title;
        // The order matters to a host: buses are agreed and activated first, then setup,
        // activation and processing.
        ASSERT_EQ(plugin->set_bus_arrangements({vst3::kStereo}, {vst3::kStereo}), kResultTrue);
        ASSERT_EQ(plugin->activate_bus(V3_AUDIO, V3_INPUT, 0, true), kResultOk);
        ASSERT_EQ(plugin->activate_bus(V3_AUDIO, V3_OUTPUT, 0, true), kResultOk);
        ASSERT_EQ(plugin->setup_processing(44100, 256), kResultOk);
        ASSERT_EQ(plugin->set_active(true), kResultOk);
        EXPECT_EQ(plugin->latency_samples(), 0u);
        EXPECT_EQ(plugin->tail_samples(), 4800u);
        ASSERT_EQ(plugin->set_processing(true), kResultOk);

        // A second CLAP instance plays along from the same project. Sample rate and block size
        // match the VST3 setup, since the audio must agree bit for bit.
        auto mirror = new_instance(clap_host);
        ASSERT_NE(mirror, nullptr);
        ASSERT_TRUE(mirror->load_state(project));
        ASSERT_TRUE(mirror->activate(44100, 256, 256));
        ASSERT_TRUE(mirror->start_processing());
        for (int block = 0; block < 6; ++block) {
            SCOPED_TRACE("block " + std::to_string(block));
            // Runs from 0 to 0.5. In block 3 the gain of band 3 is 0.3 * 48 - 24 = -9.6 dB at
            // offset 0 and 0.7 * 48 - 24 = +9.6 dB from offset 128.
            const double v = 0.1 * block;
            vst3::ParameterChanges changes{{band_param_id(2, kGain), {{0, v}, {128, 1 - v}}},
                                           {kOutputGainId, {{200, v}}}};
            // The same three points as plain values at the same offsets, listed in time order as
            // CLAP requires of its events.
            host::EventList events{
                {0, band_param_id(2, kGain), plain_of(band_param_id(2, kGain), v)},
                {128, band_param_id(2, kGain), plain_of(band_param_id(2, kGain), 1 - v)},
                {200, kOutputGainId, plain_of(kOutputGainId, v)}};
            vst3::ProcessBuffers buffers(256);
            host::AudioBuffers clap_buffers(256);
            for (int32_t ch = 0; ch < 2; ++ch)
                for (uint32_t j = 0; j < 256; ++j) {
                    // The phase counts on across blocks, so the sine has no jump at their borders.
                    // The second channel has twice the frequency of the first, so swapped channels
                    // would be noticed.
                    const float x = std::sin(0.05f * float(j + 256 * block) * float(ch + 1));
                    buffers.input(ch)[j] = x;
                    clap_buffers.input(uint32_t(ch))[j] = x;
                }
            ASSERT_EQ(plugin->process(buffers, 256, &changes), kResultOk);
            // Both instances carry their filter memory from block to block, so a difference in an
            // early block can also show up in later ones.
            mirror->process(clap_buffers, 256, events);
            for (int32_t ch = 0; ch < 2; ++ch)
                EXPECT_EQ(
                    std::memcmp(buffers.output(ch).data(), clap_buffers.output(uint32_t(ch)).data(),
                                256 * sizeof(float)),
                    0)
                    << "channel " << ch;
        }
        // Saved while still processing, after the automation: the text must hold the last
        // automated values, not those of the loaded project.
        EXPECT_EQ(plugin->save_state().value_or("(vst3)"), mirror->save_state().value_or("(clap)"));
        // Teardown in reverse order of the start: processing stops before the instance is
        // deactivated.
        ASSERT_EQ(plugin->set_processing(false), kResultOk);
        ASSERT_EQ(plugin->set_active(false), kResultOk);
        EXPECT_EQ(plugin->tail_samples(), vst3::kNoTail);
    }
    // Read after the inner block, once the plug-in has been destroyed; 1 is the object's own
    // reference.
    EXPECT_EQ(host.references(), 1u);
    EXPECT_EQ(handler.references(), 1u);
    // Loading the state may produce restart requests, so the number of records is left open; only
    // their kind is checked.
    for (const auto& record : handler.records())
        EXPECT_EQ(record.call, vst3::ComponentHandler::Call::restart_component)
            << "the plug-in has no editor: it begins and performs no edits of its own";
}

}  // namespace
}  // namespace orvelkam::test
