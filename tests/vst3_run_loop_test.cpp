// The load switch of ORVELKAM.vst3 on Linux: the layer finds the host's run loop, ticks on it
// while active, imports at the first tick after the switch rose, and tells the host on its
// main thread once the controller shows the new values (Windows has the module's own timer
// window instead: vst3_window_timer_test.cpp). What every tick source must do, the run loop
// and the window alike, is one fixture for both. Edits made while inactive reach the core
// at once, so that a state saved before the next block keeps them.
#include <thread>

#include "vst3_run_loop_test.h"

namespace orvelkam::test {
namespace {

using vst3::kResultOk;

#ifndef _WIN32
class Vst3RunLoop : public ProfileWithEqualization {};

// Every place a host may offer its run loop, and none.
TEST_F(Vst3RunLoop, SwitchImportsAtTheFirstTickWhereverTheHostOffersItsLoop) {
    const struct {
        LoopSource source;
        bool imports;
    } cases[] = {
        {LoopSource::initialize_context, true},
        {LoopSource::component_handler, true},
        {LoopSource::factory_context, true},
        {LoopSource::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.source));
        LoopHost h(c.source);
        ASSERT_TRUE(h.create());
        EXPECT_EQ(h.loop.timer_count(), 0u) << "no timer while inactive";
        ASSERT_TRUE(h.start());
        if (c.imports) EXPECT_EQ(h.loop.intervals(), std::vector<uint64_t>{20});
        else EXPECT_EQ(h.loop.registrations(), 0);

        // The controller's values at the moment the host is told, on the thread it is told.
        bool values_were_read_back = false;
        h.handler.on_restart = [&](int32_t) { values_were_read_back = h.shows_import(); };
        ASSERT_EQ(h.switch_on(), kResultOk);
        EXPECT_FALSE(h.shows_import()) << "nothing before the tick";
        EXPECT_TRUE(h.handler.restarts().empty());

        h.loop.fire();
        EXPECT_EQ(h.shows_import(), c.imports);
        const auto restarts = h.handler.restarts();
        if (c.imports) {
            ASSERT_EQ(restarts.size(), 1u);
            EXPECT_EQ(restarts[0].flags, V3_RESTART_PARAM_VALUES_CHANGED);
            EXPECT_EQ(restarts[0].thread, std::this_thread::get_id());
            EXPECT_TRUE(values_were_read_back);
        } else {
            EXPECT_TRUE(restarts.empty());
        }
        // One request, one import: later ticks find nothing to do.
        h.loop.fire();
        EXPECT_EQ(h.handler.restarts().size(), restarts.size());

        h.plugin.reset();
        h.forget_factory_context();
        EXPECT_EQ(h.loop.timer_count(), 0u);
        EXPECT_EQ(h.loop.registrations(), h.loop.unregistrations());
        EXPECT_EQ(h.loop.references(), 1u) << "references on the run loop kept";
        EXPECT_EQ(h.context.references(), 1u);
        EXPECT_EQ(h.handler.references(), 1u);
        EXPECT_EQ(h.app.references(), 1u);
    }
}

// A state loaded on the main thread is announced at once; one loaded on another thread is
// read back at once and announced at the next tick, on the main thread.
TEST_F(Vst3RunLoop, StateLoadIsAnnouncedOnTheMainThread) {
    LoopHost source(LoopSource::none);
    ASSERT_TRUE(source.create());
    ASSERT_EQ(source.plugin->set_normalized(band_param_id(2, kGain), 0.75),
              kResultOk);  // band 3 +12 dB
    const std::string state = source.plugin->save_state().value_or("");
    ASSERT_FALSE(state.empty());

    for (bool other_thread : {false, true}) {
        SCOPED_TRACE(other_thread ? "loaded on another thread" : "loaded on the main thread");
        LoopHost h(LoopSource::initialize_context);
        ASSERT_TRUE(h.create());
        ASSERT_TRUE(h.start());
        double shown_at_restart = -1;
        h.handler.on_restart = [&](int32_t) {
            shown_at_restart = h.plugin->normalized(band_param_id(2, kGain));
        };
        v3_result loaded = vst3::kInternalError;
        if (other_thread) std::thread([&] { loaded = h.plugin->load_state(state); }).join();
        else loaded = h.plugin->load_state(state);
        ASSERT_EQ(loaded, kResultOk);
        EXPECT_EQ(h.plugin->normalized(band_param_id(2, kGain)), 0.75);
        EXPECT_EQ(h.handler.restarts().size(), other_thread ? 0u : 1u);

        h.loop.fire();
        const auto restarts = h.handler.restarts();
        ASSERT_EQ(restarts.size(), 1u);
        EXPECT_EQ(restarts[0].flags, V3_RESTART_PARAM_VALUES_CHANGED);
        EXPECT_EQ(restarts[0].thread, std::this_thread::get_id());
        EXPECT_EQ(shown_at_restart, 0.75);
    }
}

#endif  // _WIN32

// ---------------------------------------------------------------------------
// Whatever ticks: the host's run loop on Linux (offered in the initialize context or by the
// component handler), the module's own window on Windows. The timer serves the active
// instance only, and a careless host cannot make a tick reach an instance that is gone.

struct TickSource {
    const char* name;
    LoopSource offered;  // where the host offers its run loop; none for the module's window
};

#ifdef _WIN32
const TickSource kTickSources[] = {{"ModulesWindow", LoopSource::none}};
#else
const TickSource kTickSources[] = {{"InitializeContextsRunLoop", LoopSource::initialize_context},
                                   {"ComponentHandlersRunLoop", LoopSource::component_handler}};
#endif

class Vst3Ticks : public ProfileWithEqualization, public ::testing::WithParamInterface<TickSource> {
protected:
    // The host's loop fires, or this thread, which called InitDll, pumps until the module's
    // window ticked once: 1 when a handler or the window ticked.
    static int tick(LoopHost& h) {
#ifdef _WIN32
        (void)h;
        return host::pump_timer_ticks(1);
#else
        return h.loop.fire();
#endif
    }

    // No timer of the instance's is left: the host's loop holds none and fires none; the
    // module's window goes on ticking without serving anyone.
    static void expect_no_timer(LoopHost& h) {
#ifdef _WIN32
        (void)h;
        EXPECT_EQ(host::pump_timer_ticks(3), 3) << "the window stopped ticking";
#else
        EXPECT_EQ(h.loop.timer_count(), 0u);
        EXPECT_EQ(h.loop.fire(), 0);
#endif
    }

    // A host that still calls a handler it was told to forget calls it once more.
    static void fire_forgotten(LoopHost& h) {
#ifdef _WIN32
        (void)h;
        EXPECT_EQ(host::pump_timer_ticks(3), 3) << "the window stopped ticking";
#else
        EXPECT_EQ(h.loop.timer_count(), 0u);
        EXPECT_EQ(h.loop.fire_forgotten(), 1);
#endif
    }

    static void expect_timers(LoopHost& h, size_t count) {
#ifdef _WIN32
        (void)h, (void)count;  // the module's one window serves every instance
#else
        EXPECT_EQ(h.loop.timer_count(), count);
#endif
    }
};

// The timer belongs to the active instance: deactivation and termination take it down, and a
// request left over waits for the next activation.
TEST_P(Vst3Ticks, RequestMadeBeforeDeactivationWaitsForTheNextActivation) {
    LoopHost h(GetParam().offered);
    ASSERT_TRUE(h.create());
    ASSERT_TRUE(h.start());
    ASSERT_EQ(h.switch_on(), kResultOk);
    ASSERT_EQ(h.plugin->set_processing(false), kResultOk);
    ASSERT_EQ(h.plugin->set_active(false), kResultOk);
    expect_no_timer(h);
    EXPECT_FALSE(h.shows_import());
    EXPECT_TRUE(h.handler.restarts().empty());

    ASSERT_TRUE(h.start());
    expect_timers(h, 1);
    EXPECT_FALSE(h.shows_import()) << "not before the first tick";
    tick(h);
    EXPECT_TRUE(h.shows_import());
    EXPECT_EQ(h.handler.restarts().size(), 1u);
}

// A careless host that calls a handler after it was told to forget it, or that releases the
// instance from within restartComponent during a tick: no tick reaches the instance after its
// deactivation or release, and nothing is touched after it is gone (AddressSanitizer).
TEST_P(Vst3Ticks, NoTickReachesAnInstanceAfterDeactivationOrRelease) {
    enum class End { deactivate, terminate, release };
    for (End end : {End::deactivate, End::terminate, End::release}) {
        SCOPED_TRACE(static_cast<int>(end));
        LoopHost h(GetParam().offered, {.keep_forgotten = true});
        ASSERT_TRUE(h.create());
        ASSERT_TRUE(h.start());
        ASSERT_EQ(h.switch_on(), kResultOk);
        if (end == End::deactivate) {
            h.plugin->set_processing(false);
            h.plugin->set_active(false);
        } else if (end == End::terminate) {
            h.plugin->terminate();
        } else {
            h.plugin.reset();
        }
        fire_forgotten(h);
        EXPECT_TRUE(h.handler.restarts().empty());
        if (h.plugin) EXPECT_FALSE(h.shows_import());
    }
}

TEST_P(Vst3Ticks, HostMayReleaseTheInstanceFromWithinTheTicksRestart) {
    LoopHost h(GetParam().offered);
    ASSERT_TRUE(h.create());
    ASSERT_TRUE(h.start());
    ASSERT_EQ(h.switch_on(), kResultOk);
    h.handler.on_restart = [&](int32_t) { h.plugin.reset(); };
    EXPECT_EQ(tick(h), 1);
    EXPECT_EQ(h.plugin, nullptr);
    EXPECT_EQ(h.handler.restarts().size(), 1u);
    expect_no_timer(h);
    EXPECT_EQ(h.loop.references(), 1u);
    EXPECT_EQ(h.handler.references(), 1u);
}

INSTANTIATE_TEST_SUITE_P(TickSources, Vst3Ticks, ::testing::ValuesIn(kTickSources),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Edits while inactive

// The values a saved state gives a new instance.
double value_in_state(const std::string& state, v3_param_id id) {
    LoopHost fresh(LoopSource::none);
    if (!fresh.create() || fresh.plugin->load_state(state) != kResultOk) return -1;
    return fresh.plugin->normalized(id);
}

class Vst3InactiveEdits : public ProfileWithEqualization {};

TEST_F(Vst3InactiveEdits, ControllerEditsWhileInactiveSurviveASavedState) {
    const struct {
        v3_param_id id;
        double normalized;  // exact in the state's six digits
    } edits[] = {
        {band_param_id(0, kType), 0.6},       // band 1 Art: Hochpass
        {band_param_id(1, kFrequency), 0.5},  // band 2 Frequenz: 10010 Hz
        {band_param_id(2, kGain), 0.75},      // band 3 Verstärkung: +12 dB
        {band_param_id(7, kQ), 0.5},          // band 8 Güte: 15.05
        {band_param_id(3, kOn), 0.0},         // band 4 ein: off
        {kOutputGainId, 0.25},                // Ausgang: -15 dB
    };
    LoopHost h(LoopSource::initialize_context);
    ASSERT_TRUE(h.create());
    for (const auto& e : edits)
        ASSERT_EQ(h.plugin->set_normalized(e.id, e.normalized), vst3::kResultTrue);
    const std::string before_activation = h.plugin->save_state().value_or("");
    // Activation and blocks without changes keep them too.
    ASSERT_TRUE(h.start());
    vst3::ProcessBuffers buffers(64);
    ASSERT_EQ(h.plugin->process(buffers, 64), kResultOk);
    const std::string after_a_block = h.plugin->save_state().value_or("");
    for (const auto& e : edits) {
        SCOPED_TRACE(e.id);
        EXPECT_NEAR(value_in_state(before_activation, e.id), e.normalized, 1e-12);
        EXPECT_NEAR(value_in_state(after_a_block, e.id), e.normalized, 1e-12);
    }
    EXPECT_EQ(h.handler.edits(), 0) << "the plug-in never edits on its own";
}

// While active the host's process brings an edit to the core, as VST3 has it: the layer does
// not send it a second time, out of the block's order.
TEST_F(Vst3InactiveEdits, ControllerEditsWhileActiveWaitForTheHostsBlock) {
    LoopHost h(LoopSource::initialize_context);
    ASSERT_TRUE(h.create());
    ASSERT_TRUE(h.start());
    ASSERT_EQ(h.plugin->set_normalized(band_param_id(2, kGain), 0.75), vst3::kResultTrue);
    EXPECT_EQ(value_in_state(h.plugin->save_state().value_or(""), band_param_id(2, kGain)), 0.5);
    vst3::ProcessBuffers buffers(64);
    vst3::ParameterChanges changes{{band_param_id(2, kGain), {{0, 0.75}}}};
    ASSERT_EQ(h.plugin->process(buffers, 64, &changes), kResultOk);
    EXPECT_EQ(value_in_state(h.plugin->save_state().value_or(""), band_param_id(2, kGain)), 0.75);
}

// "Datei laden" is an action: set on the controller while inactive it imports nothing, now
// or after the next activation.
TEST_F(Vst3InactiveEdits, LoadSwitchSetWhileInactiveImportsNothing) {
    LoopHost h(LoopSource::initialize_context);
    ASSERT_TRUE(h.create());
    ASSERT_EQ(h.plugin->set_normalized(kLoadSwitchId, 1.0), vst3::kResultTrue);
    EXPECT_EQ(h.plugin->normalized(kLoadSwitchId), 1.0);
    ASSERT_TRUE(h.start());
    h.tick();
    h.tick();
    EXPECT_FALSE(h.shows_import());
    EXPECT_TRUE(h.handler.restarts().empty());
    EXPECT_EQ(h.plugin->normalized(band_param_id(0, kType)),
              default_normalized(band_param_id(0, kType)));
}

}  // namespace
}  // namespace orvelkam::test
