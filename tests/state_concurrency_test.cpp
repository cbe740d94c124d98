// Saving, loading, flushing and importing on the main thread while the audio thread
// processes blocks without pause. Built under ThreadSanitizer by CI (suite names begin
// with Concurrency), where any data race fails the run.
//
// What makes the checks deterministic: the audio thread automates the output gain,
// the load switch and a few parameters of bands 0 to 3; bands 4 to 7 are written only
// by the main thread (flush, state load, import), so it always knows what they must
// hold. At the end of each round the main thread keeps the lock busy (a flush whose
// event list is slow to answer) while the audio thread sends one block with final
// values for all its parameters and a rising edge of the switch; that block can only
// pass through. Once the lock is free the audio thread runs one more block, and then
// every parameter must report the last value sent for it, since nothing replaced it
// after. The pending import must then run exactly once.
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "band_values.h"
#include "busy_lock.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFrames = 64;
constexpr int kRounds = 100;
constexpr int kOperationsPerRound = 100;

// What the audio thread automates.
constexpr std::array<clap_id, 5> kAudioBandIds = {
    band_param_id(0, kGain), band_param_id(1, kFrequency), band_param_id(2, kType),
    band_param_id(3, kQ), band_param_id(3, kOn)};

double automated_value(clap_id id, uint64_t k) {
    switch (id) {
    case band_param_id(0, kGain): return -12.0 + double(k % 25);
    case band_param_id(1, kFrequency): return 100.0 + 10.0 * double(k % 50);
    case band_param_id(2, kType): return double(k % 6);
    case band_param_id(3, kQ): return 0.5 + 0.25 * double(k % 10);
    case band_param_id(3, kOn): return double(k % 2);
    case kOutputGainId: return -20.0 + 0.1 * double(k % 301);
    default: return double((k / 3) % 2);  // the load switch: an edge every six blocks
    }
}

// The value each parameter takes in the last block of round r; where it can, one that
// the automation never sends, so that a lost change shows.
double final_value(clap_id id, int r) {
    switch (id) {
    case band_param_id(0, kGain): return 3.5 + r % 7;
    case band_param_id(1, kFrequency): return 700.0 + 10 * r;
    case band_param_id(2, kType): return double(r % 6);
    case band_param_id(3, kQ): return 5.0 + r % 20;
    case band_param_id(3, kOn): return double(r % 2);
    case kOutputGainId: return -23.75 + 0.5 * (r % 60);
    default: return 1.0;  // the load switch, after a 0 in the same block
    }
}

BandValues random_band(std::mt19937& random) {
    static const double qs[] = {0.1, 0.5, 0.707, 1, 2.5, 10, 30};
    BandValues b;
    b.art = int(random() % 6);
    b.f = double(20 + random() % 19981);
    b.db = -24 + 0.5 * double(random() % 97);
    b.q = qs[random() % 7];
    b.ein = random() % 2;
    return b;
}

Bands random_bands(std::mt19937& random) {
    Bands bands;
    for (BandValues& b : bands) b = random_band(random);
    return bands;
}

// The browser equalizer's form of `bands`.
std::string equalization_file(const Bands& bands) {
    std::string text = "{\n  \"art\": \"tanvik-entzerrung\",\n  \"baender\": [\n";
    for (int i = 0; i < 8; ++i) text += saved_band_line(bands[i]) + (i < 7 ? ",\n" : "\n");
    return text + "  ]\n}\n";
}

class ConcurrencyStateAndImport : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        saved_profile_ = get_env("USERPROFILE");
        root_ = fs::temp_directory_path() /
                ("orvelkam-concurrency-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_ / "Documents" / "Tanvik");
        set_env("USERPROFILE", root_.string());
    }
    void TearDown() override {
        set_env("USERPROFILE", saved_profile_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void write_file(const Bands& bands) {
        std::ofstream out(root_ / "Documents" / "Tanvik" / "entzerrung.json",
                          std::ios::binary | std::ios::trunc);
        out << equalization_file(bands);
    }

    fs::path root_;
    std::optional<std::string> saved_profile_;
};

TEST_F(ConcurrencyStateAndImport, MainThreadStateWorkWhileBlocksRunLosesNoChange) {
    ASSERT_TRUE(plugin->activate(48000, 1, kFrames));

    std::atomic<int> quiesce_request{-1}, held_block_done{-1}, released{-1}, quiesce_done{-1},
        resume{-1};
    std::atomic<int> filtered_while_busy{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> blocks{0};
    // Written by the audio thread before it publishes quiesce_done, read by the main
    // thread after seeing it, while the audio thread waits.
    double last_output_gain = 0, last_switch = 0;

    std::thread audio([&] {
        plugin->start_processing();
        AudioBuffers buffers(kFrames);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t j = 0; j < kFrames; ++j)
                buffers.input(c)[j] = float(std::sin(0.3 * j + c));
        // True when the output is the input: the block passed through. (The output is not
        // checked for size: type changes every block ring hard in high-Q bands.)
        auto run = [&](const EventList& events) {
            plugin->process(buffers, kFrames, events);
            bool same = true;
            for (uint32_t c = 0; c < 2; ++c)
                for (uint32_t j = 0; j < kFrames; ++j)
                    same = same && buffers.output(c)[j] == buffers.input(c)[j];
            return same;
        };
        for (uint64_t k = 0; !stop.load(); ++k) {
            const int r = quiesce_request.load(std::memory_order_acquire);
            if (r != quiesce_done.load(std::memory_order_relaxed)) {
                EventList last;
                uint32_t time = 0;
                for (clap_id id : kAudioBandIds)
                    last.add(ParamChange{time++, id, final_value(id, r)});
                last_output_gain = final_value(kOutputGainId, r);
                last_switch = final_value(kLoadSwitchId, r);
                last.add(ParamChange{time++, kOutputGainId, last_output_gain});
                last.add(ParamChange{time++, kLoadSwitchId, 0.0});
                last.add(ParamChange{time++, kLoadSwitchId, last_switch});
                if (!run(last)) ++filtered_while_busy;  // the lock is held: it must pass through
                held_block_done.store(r, std::memory_order_release);
                while (released.load(std::memory_order_acquire) != r && !stop.load())
                    std::this_thread::yield();
                run(EventList{});
                quiesce_done.store(r, std::memory_order_release);
                while (resume.load(std::memory_order_acquire) != r && !stop.load())
                    std::this_thread::yield();
                continue;
            }
            EventList events;
            uint32_t time = 0;
            for (clap_id id : kAudioBandIds)
                events.add(ParamChange{time, id, automated_value(id, k)}), time += 8;
            last_output_gain = automated_value(kOutputGainId, k);
            last_switch = automated_value(kLoadSwitchId, k);
            events.add(ParamChange{time, kOutputGainId, last_output_gain});
            events.add(ParamChange{time + 1, kLoadSwitchId, last_switch});
            run(events);
            ++blocks;
        }
        plugin->stop_processing();
    });

    std::mt19937 random(20240501);
    const std::vector<ParamInfo> infos = plugin->param_infos();
    ASSERT_EQ(infos.size(), 42u);
    Bands main_bands = read_bands(*plugin);  // bands 4 to 7 are the main thread's alone
    Bands file_bands{};                      // what the import file holds this round
    int handled_requests = 0;
    int failures = 0;  // counted, so that a fault does not flood the log from every round
    auto check = [&](bool ok, const std::string& what) {
        if (!ok && ++failures <= 20) ADD_FAILURE() << what;
    };
    auto check_main_bands = [&](const std::string& after) {
        const Bands now = read_bands(*plugin);
        for (int i = 4; i < 8; ++i)
            check(now[i] == main_bands[i], "band " + std::to_string(i) + " after " + after);
    };
    auto import_if_requested = [&](bool only_on_request) {
        const int requests = host.request_callback_count();
        if (only_on_request && requests == handled_requests) return;
        handled_requests = requests;
        const size_t before = host.rescan_calls().size();
        plugin->on_main_thread();
        const size_t delta = host.rescan_calls().size() - before;
        check(delta <= 1, "one callback asked for more than one rescan");
        if (delta == 1) std::copy(file_bands.begin() + 4, file_bands.end(), main_bands.begin() + 4);
        check_main_bands("on_main_thread");
    };

    for (int round = 0; round < kRounds; ++round) {
        file_bands = random_bands(random);
        write_file(file_bands);
        for (int op = 0; op < kOperationsPerRound; ++op) {
            switch (random() % 6) {
            case 0: {  // save: one consistent text that holds the main thread's bands
                const std::optional<std::string> text = plugin->save_state();
                check(text.has_value(), "save failed");
                for (int i = 4; text && i < 8; ++i)
                    check(text->find(saved_band_line(main_bands[i])) != std::string::npos,
                          "saved band " + std::to_string(i));
                break;
            }
            case 1: {  // load a state without output gain
                const Bands loaded = random_bands(random);
                const size_t before = host.rescan_calls().size();
                check(plugin->load_state(state_text(loaded)), "load failed");
                check(host.rescan_calls().size() == before + 1,
                      "a load asked for no single rescan");
                std::copy(loaded.begin() + 4, loaded.end(), main_bands.begin() + 4);
                check_main_bands("a state load");
                break;
            }
            case 2: {  // flush changes of the main thread's bands
                EventList events;
                for (int n = 0; n < 3; ++n) {
                    const int band = 4 + int(random() % 4);
                    main_bands[band] = random_band(random);
                    const EventList one = band_events(band, main_bands[band]);
                    for (uint32_t e = 0; e < one.size(); ++e) events.add(one[e].param_value);
                }
                plugin->flush(events);
                check_main_bands("flush");
                break;
            }
            case 3:  // every value is one a parameter can hold
                for (const ParamInfo& info : infos) {
                    const double v = plugin->param_value(info.id).value_or(NAN);
                    check(std::isfinite(v) && v >= info.min_value && v <= info.max_value,
                          "value of " + std::to_string(info.id) + " is " + std::to_string(v));
                }
                break;
            case 4: import_if_requested(true); break;
            default: import_if_requested(false); break;
            }
        }

        // The last changes arrive while the lock is busy; one more block must apply them.
        {
            BusyLock busy(*plugin);
            check(busy.held(), "the lock could not be held");
            quiesce_request.store(round, std::memory_order_release);
            while (held_block_done.load(std::memory_order_acquire) != round)
                std::this_thread::yield();
        }
        released.store(round, std::memory_order_release);
        while (quiesce_done.load(std::memory_order_acquire) != round) std::this_thread::yield();
        for (clap_id id : kAudioBandIds)
            check(value(id) == final_value(id, round),
                  "last change of " + std::to_string(id) + " in round " + std::to_string(round));
        check(value(kOutputGainId) == last_output_gain,
              "last output gain in round " + std::to_string(round));
        check(value(kLoadSwitchId) == last_switch, "last switch value");
        check_main_bands("the quiet blocks");
        // The rising edge of the first quiet block imports, once.
        const size_t before = host.rescan_calls().size();
        plugin->on_main_thread();
        check(host.rescan_calls().size() == before + 1, "the last rising edge imported nothing");
        check(read_bands(*plugin) == file_bands, "the import did not apply the file");
        plugin->on_main_thread();
        check(host.rescan_calls().size() == before + 1, "a second callback imported again");
        std::copy(file_bands.begin() + 4, file_bands.end(), main_bands.begin() + 4);
        handled_requests = host.request_callback_count();
        resume.store(round, std::memory_order_release);
    }

    stop = true;
    audio.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(filtered_while_busy.load(), 0) << "blocks were filtered while the lock was held";
    for (clap_param_rescan_flags flags : host.rescan_calls())
        EXPECT_EQ(flags, CLAP_PARAM_RESCAN_VALUES);
    EXPECT_GT(blocks.load(), uint64_t(kRounds)) << "the audio thread hardly ran";
}

}  // namespace
}  // namespace orvelkam::test
