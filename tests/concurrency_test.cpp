// Threads as a host has them: an audio thread applying events while the main thread
// reads values and serves callbacks. Built under ThreadSanitizer by CI (suites named
// Concurrency*), where any data race fails the run; without it they still check that
// nothing blocks and that every value read is one that was sent.
#include <atomic>
#include <set>
#include <thread>

#include "test_host.h"

namespace orvelkam::test {
namespace {

const double kBandFrequency[8] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};

// Two complete settings; the audio thread switches between them.
EventList setting(bool second) {
    EventList events;
    for (clap_id band = 0; band < 8; ++band) {
        events.add(ParamChange{0, band_param_id(band, kType), second ? 3.0 : 0.0});
        events.add(
            ParamChange{0, band_param_id(band, kFrequency), second ? 440.0 : kBandFrequency[band]});
        events.add(ParamChange{0, band_param_id(band, kGain), second ? 6.0 : 0.0});
        events.add(ParamChange{0, band_param_id(band, kQ), second ? 2.0 : 1.0});
        events.add(ParamChange{0, band_param_id(band, kOn), second ? 0.0 : 1.0});
    }
    events.add(ParamChange{0, kOutputGainId, second ? -6.0 : 0.0});
    events.add(ParamChange{0, kLoadSwitchId, second ? 1.0 : 0.0});
    return events;
}

std::map<clap_id, std::set<double>> allowed_values() {
    std::map<clap_id, std::set<double>> allowed;
    for (bool second : {false, true}) {
        EventList events = setting(second);
        for (uint32_t i = 0; i < events.size(); ++i)
            allowed[events[i].param_value.param_id].insert(events[i].param_value.value);
    }
    return allowed;
}

class ConcurrencyParams : public PluginTest {};

TEST_F(ConcurrencyParams, ValueReadsWhileProcessAndFlushApplyEvents) {
    constexpr int kBlocks = 2000;
    ASSERT_TRUE(plugin->activate(48000, 1, 64));
    const EventList first = setting(false), second = setting(true);
    const auto allowed = allowed_values();

    std::atomic<bool> done{false};
    std::thread audio([&] {
        AudioBuffers buffers(64);
        plugin->start_processing();
        for (int block = 0; block < kBlocks; ++block) {
            const EventList& events = block % 2 ? first : second;
            // Blocks and flushes take turns, both on the audio thread as while active.
            if (block % 4 < 2) {
                plugin->process(buffers, 64, events);
            } else {
                plugin->flush(events);
            }
        }
        plugin->stop_processing();
        done = true;
    });

    int reads = 0, strays = 0;
    do {
        for (clap_id id : all_param_ids()) {
            std::optional<double> v = plugin->param_value(id);
            if (!v || !allowed.at(id).count(*v)) ++strays;
        }
        if (++reads % 64 == 0) plugin->on_main_thread();
    } while (!done.load());
    audio.join();

    EXPECT_EQ(strays, 0) << "values read that were never sent";
    EXPECT_GT(reads, 0);
    // Nothing else takes the lock here, so every block applied its events.
    EXPECT_EQ(host.request_callback_count(), kBlocks / 2);
    const EventList& last = (kBlocks - 1) % 2 ? first : second;
    for (uint32_t i = 0; i < last.size(); ++i) {
        const clap_event_param_value_t& event = last[i].param_value;
        EXPECT_EQ(value(event.param_id), event.value) << "id " << event.param_id;
    }
}

TEST(ConcurrencyFactory, InstancesCreatedOnSeveralThreadsAtOnce) {
    const clap_plugin_factory_t* factory = plugin_factory();
    ASSERT_NE(factory, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Host host;
            for (int i = 0; i < 50; ++i) {
                auto plugin = ClapPlugin::create(*factory, host, kPluginId);
                if (!plugin || !plugin->init()) {
                    ++failures;
                    continue;
                }
                plugin->flush(EventList{{0, band_param_id(2, kGain), double(t)}});
                if (plugin->param_value(band_param_id(2, kGain)) != double(t)) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orvelkam::test
