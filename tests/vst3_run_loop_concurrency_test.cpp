// ORVELKAM.vst3 with the host's run loop under load: blocks with automation points on the
// audio thread while the main thread saves and loads the state, converts values, edits
// parameters and fires the run-loop timer that runs the imports. Built under
// ThreadSanitizer by CI (suites named Concurrency*), where any data race fails the run;
// without it the test still checks that no automation point is lost.
#include <atomic>
#include <thread>

#include "vst3_run_loop_test.h"

namespace orvelkam::test {
namespace {

using vst3::kResultOk;

// Whoever meets the core's lock busy keeps its block's points for the next one that gets
// it, so the last points the audio thread sends are what a saved state holds at the end.
class ConcurrencyVst3RunLoop : public ProfileWithEqualization {};

double value_in_state(const std::string& state, v3_param_id id) {
    LoopHost fresh(LoopSource::none);
    if (!fresh.create() || fresh.plugin->load_state(state) != kResultOk) return -1;
    return fresh.plugin->normalized(id);
}

TEST_F(ConcurrencyVst3RunLoop, BlocksWithAutomationWhileTheMainThreadWorksAndTicks) {
    constexpr int32_t kFrames = 128;
    constexpr int kBlocks = 3000;
    constexpr int kRounds = 100;  // of the main thread's work, at the least
    LoopHost h(LoopSource::initialize_context);
    ASSERT_TRUE(h.create());
    ASSERT_TRUE(h.start(kFrames));
    const std::string saved = h.plugin->save_state().value_or("");
    ASSERT_FALSE(saved.empty());

    // The audio thread's last points: set only after the main thread has stopped loading
    // and importing, so nothing legitimately replaces them.
    const struct {
        v3_param_id id;
        double normalized;
    } last[] = {{band_param_id(2, kGain), 0.875},
                {band_param_id(0, kGain), 0.125},
                {kOutputGainId, 0.25},
                {band_param_id(1, kFrequency), 0.5}};

    enum Phase { working, settling, final_points, done };
    std::atomic<int> phase{working};
    std::atomic<int> blocks{0};
    std::atomic<int> rounds{0};
    std::atomic<int> refused{0};
    std::thread audio([&] {
        vst3::ProcessBuffers buffers(kFrames);
        for (int block = 0; phase.load() < final_points; ++block) {
            const double v = (block % 16) / 16.0;
            // Several queues, several points each, ties between queues; while working, every
            // 40th block "Datei laden" rises, which imports at the next tick.
            std::vector<vst3::Queue> queues = {
                {band_param_id(2, kGain), {{0, v}, {32, 1 - v}, {96, v}}},
                {band_param_id(0, kGain), {{32, 1 - v}, {64, v}}},
                {kOutputGainId, {{64, v}}},
                {band_param_id(1, kFrequency), {{0, v}, {kFrames - 1, 1 - v}}},
            };
            if (phase.load() == working && block % 40 == 0)
                queues.push_back({kLoadSwitchId, {{0, 0.0}, {16, 1.0}}});
            vst3::ParameterChanges changes(queues);
            buffers.input(0)[0] = 1;
            if (h.plugin->process(buffers, kFrames, &changes) != kResultOk) ++refused;
            if (++blocks >= kBlocks && rounds.load() >= kRounds && phase.load() == working)
                phase = settling;
        }
        std::vector<vst3::Queue> queues;
        for (const auto& p : last)
            queues.push_back({p.id, {{0, 1 - p.normalized}, {70, p.normalized}}});
        vst3::ParameterChanges changes(queues);
        if (h.plugin->process(buffers, kFrames, &changes) != kResultOk) ++refused;
        for (int i = 0; i < 20; ++i)
            if (h.plugin->process(buffers, kFrames) != kResultOk) ++refused;
        phase = done;
    });

    // The main thread: everything a host's main thread does while the audio runs.
    int loads = 0;
    auto main_thread_work = [&](bool load) {
        if (load) {
            EXPECT_EQ(h.plugin->load_state(saved), kResultOk);
            ++loads;
        }
        EXPECT_TRUE(h.plugin->save_state().has_value());
        std::u16string text;
        EXPECT_EQ(h.plugin->string_for_value(band_param_id(2, kGain), 0.5, text), kResultOk);
        double value = 0;
        EXPECT_EQ(h.plugin->value_for_string(band_param_id(2, kQ), u"Q 0,71", value), kResultOk);
        EXPECT_EQ(h.plugin->to_plain(band_param_id(1, kFrequency), 0.5), 10010);
        EXPECT_EQ(h.plugin->to_normalized(kOutputGainId, -6), 0.5);
        h.plugin->set_normalized(band_param_id(1, kGain), (rounds.load() % 8) / 8.0);
        h.plugin->normalized(band_param_id(2, kGain));
        h.tick();
        ++rounds;
    };
    while (phase.load() == working) main_thread_work(true);
    // No more rises and loads: let the blocks take any rise that met the lock busy, serve the
    // imports it asked for, and only then let the final points come, which nothing replaces.
    const int settled_at = blocks.load();
    while (blocks.load() < settled_at + 50) h.tick();
    h.tick();
    const size_t restarts_before_final = h.handler.restarts().size();
    phase = final_points;
    while (phase.load() != done) main_thread_work(false);
    audio.join();
    // The host's next block: it takes whatever points met the lock busy.
    vst3::ProcessBuffers buffers(kFrames);
    ASSERT_EQ(h.plugin->process(buffers, kFrames), kResultOk);

    EXPECT_EQ(refused.load(), 0);
    // Each load is announced at once; the rest are imports, each at a tick.
    const auto restarts = h.handler.restarts();
    EXPECT_GT(restarts.size(), size_t(loads)) << "no import ran";
    EXPECT_EQ(restarts.size(), restarts_before_final) << "an import after the final points";
    for (const auto& r : restarts) EXPECT_EQ(r.thread, std::this_thread::get_id());

    const std::string state = h.plugin->save_state().value_or("");
    for (const auto& p : last) {
        SCOPED_TRACE(p.id);
        EXPECT_NEAR(value_in_state(state, p.id), p.normalized, 1e-12);
    }
}

}  // namespace
}  // namespace orvelkam::test
