// What ORVELKAM.vst3's process owes the host's audio thread: no heap allocation on any path,
// with many points in many queues, more points than the layer keeps, blocks without frames
// and what careless hosts pass.
#include "allocation_counter.h"
#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kResultOk;

std::vector<vst3::Queue> busy_queues(int32_t frames, int32_t points_per_queue) {
    std::vector<vst3::Queue> queues;
    for (const Vst3Param& p : expected_params()) {
        vst3::Queue q{p.id, {}};
        for (int32_t i = 0; i < points_per_queue; ++i)
            q.points.push_back({i * frames / points_per_queue, (i % 7) / 7.0});
        queues.push_back(q);
    }
    return queues;
}

TEST(Vst3NoAllocation, ProcessAllocatesNothing) {
    if (const char* why = no_allocation_count()) GTEST_SKIP() << why;
    constexpr int32_t frames = 512;
    vst3::HostApplication host;
    auto plugin = new_vst3_instance(host);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(start_processing(*plugin, 48000, frames));

    struct Row {
        const char* name;
        int32_t frames;
        std::vector<vst3::Queue> queues;
        vst3::BusLayout layout;
    };
    vst3::BusLayout no_input;
    no_input.input_buses = 0;
    vst3::BusLayout null_channels;
    null_channels.null_channel_entries = true;
    vst3::BusLayout one_channel;
    one_channel.channels = 1;
    const Row rows[] = {
        {"no automation", frames, {}, {}},
        {"a few points in every queue", frames, busy_queues(frames, 4), {}},
        {"more points than the layer keeps", frames, busy_queues(frames, 120), {}},
        {"a block without frames", 0, busy_queues(frames, 3), {}},
        {"a short block", 17, busy_queues(17, 2), {}},
        {"no input bus", frames, busy_queues(frames, 2), no_input},
        {"null channels", frames, busy_queues(frames, 2), null_channels},
        {"one channel", frames, busy_queues(frames, 2), one_channel},
    };
    for (const Row& row : rows) {
        vst3::ParameterChanges changes(row.queues);
        vst3::ParameterChanges out;
        vst3::ProcessBuffers buffers(frames, row.layout);
        v3_process_data data = buffers.process_data(row.frames, changes.changes(), out.changes());
        // Once before counting: the first block may take what a block needs once.
        ASSERT_EQ(plugin->process(data), kResultOk) << row.name;
        v3_result result = kResultOk;
        const int calls = allocations_during([&] { result = plugin->process(data); });
        EXPECT_EQ(result, kResultOk) << row.name;
        EXPECT_EQ(calls, 0) << row.name;
    }
}

}  // namespace
}  // namespace orvelkam::test
