// ORVELKAM.vst3 used from two threads at once, as every DAW does: blocks with automation on
// the audio thread while the main thread saves and loads the state and asks for values and
// texts. Run under ThreadSanitizer by check.sh.
#include <atomic>
#include <thread>

#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kResultOk;

TEST(Vst3Concurrency, MainThreadCallsWhileBlocksRun) {
    vst3::HostApplication host;
    vst3::ComponentHandler handler;
    auto plugin = new_vst3_instance(host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->set_component_handler(&handler), kResultOk);
    ASSERT_TRUE(start_processing(*plugin, 48000, 128));
    const std::string saved = plugin->save_state().value_or("");
    ASSERT_FALSE(saved.empty());

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<int> refused{0};
    std::thread audio([&] {
        vst3::ProcessBuffers buffers(128);
        for (int i = 0; !stop.load() || i < 50; ++i) {
            const double v = (i % 10) / 10.0;
            vst3::ParameterChanges changes{{band_param_id(2, kGain), {{0, v}, {64, 1 - v}}},
                                           {band_param_id(1, kFrequency), {{10, v}}}};
            buffers.input(0)[0] = 1;
            if (plugin->process(buffers, 128, &changes) != kResultOk) ++refused;
            ++blocks;
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(plugin->save_state().has_value());
        EXPECT_EQ(plugin->load_state(saved), kResultOk);
        std::u16string text;
        EXPECT_EQ(plugin->string_for_value(band_param_id(2, kGain), 0.5, text), kResultOk);
        double value = 0;
        EXPECT_EQ(plugin->value_for_string(band_param_id(2, kQ), u"Q 0,71", value), kResultOk);
        plugin->normalized(band_param_id(2, kGain));
        plugin->set_normalized(band_param_id(1, kFrequency), 0.5);
        plugin->latency_samples();
        plugin->tail_samples();
    }
    stop = true;
    audio.join();
    EXPECT_GE(blocks.load(), 50);
    EXPECT_EQ(refused.load(), 0);
}

}  // namespace
}  // namespace orvelkam::test
