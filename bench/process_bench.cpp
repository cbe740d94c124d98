// What one stereo frame of processing costs: ORVELKAM.clap as delivered and two builds of the
// same core with the cascade path pinned (SSE2, scalar), each loaded as a host loads it and
// driven only through clap_entry, against the tests' plain reference of the block algorithm.
//
// Every plug-in row runs the same blocks alternately through the plug-in and through its own
// reference instance, and compares the two outputs bit for bit after each group of blocks, so
// the ratio always compares identical work measured in the same run. A difference fails the
// run (exit code 1), which is what the ctest smoke entry watches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "eq_reference.h"
#include "orvelkam_host.h"
#include "param_ids.h"

namespace {

using orvelkam::host::band_param_id;
using orvelkam::host::EventList;
using orvelkam::host::kOutputGainId;
using orvelkam::host::ParamChange;
using enum orvelkam::host::ParamKind;

constexpr double kSampleRate = 48000;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kBlocksPerGroup = 8;  // one timed stretch: few clock reads per frame
constexpr uint32_t kGroupFrames = kBlock * kBlocksPerGroup;
constexpr uint32_t kGroupsPerCycle = 8;  // the input repeats after this many groups
constexpr uint32_t kCycleFrames = kGroupFrames * kGroupsPerCycle;
constexpr int kBands = orvelkam::host::kBandCount;

using orvelkam::reference::BandSetting;

// ---------------------------------------------------------------------------
// Cases
// ---------------------------------------------------------------------------

struct Case {
    const char* name;
    bool defaults;  // a new instance as created, nothing set
    std::array<BandSetting, kBands> bands;
    double out_db;
    bool band_events;       // one band gain event every 32 frames
    double burst_seconds;   // loud noise before the measured part, then ...
    double silence_before;  // ... this much digital silence, also before it
    bool silent_loop;       // the measured part is digital silence
};

// Every filter type, all eight bands on: the settings of the first two cases.
constexpr std::array<BandSetting, kBands> kEightBands = {{{1, 80, 3, 0.7, true},
                                                          {0, 200, -4, 1.4, true},
                                                          {5, 50, 0, 10, true},
                                                          {0, 1000, 6, 1, true},
                                                          {0, 3000, -3, 2, true},
                                                          {2, 8000, 4, 0.7, true},
                                                          {3, 30, 0, 0.707, true},
                                                          {4, 18000, 0, 0.707, true}}};

const Case kCases[] = {
    {"eight_bands", false, kEightBands, -1, false, 0, 0, false},
    {"band_events", false, kEightBands, -1, true, 0, 0, false},
    {"default_instance", true, {}, 0, false, 0, 0, false},
    // These bands ring down from the burst into the subnormal range of a double after about
    // 55 s and then stay there: without flushing, every state value is subnormal by 70 s and
    // for the whole measured part. With flushing they hover just above it, at normal cost.
    {"silence_after_burst",
     false,
     {{{0, 50, 6, 8, true},
       {0, 70, 6, 8, true},
       {0, 100, 6, 8, true},
       {0, 140, 6, 8, true},
       {5, 60, 0, 8, true},
       {0, 200, 6, 6, true},
       {1, 80, 6, 2, true},
       {0, 300, 6, 5, true}}},
     0,
     false,
     0.25,
     70,
     true},
};
constexpr int kCaseCount = int(std::size(kCases));

std::vector<ParamChange> settings_of(const Case& c) {
    std::vector<ParamChange> list;
    if (c.defaults) return list;
    for (clap_id b = 0; b < kBands; ++b) {
        const BandSetting& s = c.bands[b];
        list.push_back({0, band_param_id(b, kType), double(s.art)});
        list.push_back({0, band_param_id(b, kFrequency), s.f});
        list.push_back({0, band_param_id(b, kGain), s.db});
        list.push_back({0, band_param_id(b, kQ), s.q});
        list.push_back({0, band_param_id(b, kOn), s.ein ? 1.0 : 0.0});
    }
    list.push_back({0, kOutputGainId, c.out_db});
    return list;
}

// The events of every block: each band's gain twice, first nudged down, then up, so that
// every event changes a value (the next block's first one undoes this block's second).
std::vector<ParamChange> block_events(const Case& c) {
    std::vector<ParamChange> list;
    if (!c.band_events) return list;
    for (uint32_t e = 0; e < kBlock / 32; ++e) {
        const clap_id b = e % kBands;
        const double nudge = e < kBands ? -0.5 : 0.5;
        list.push_back({e * 32, band_param_id(b, kGain), c.bands[b].db + nudge});
    }
    return list;
}

using Stereo = std::array<std::vector<float>, 2>;

Stereo noise(uint32_t frames, float level, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-level, level);
    Stereo s;
    for (auto& ch : s) {
        ch.resize(frames);
        for (float& x : ch) x = uniform(random);
    }
    return s;
}

uint32_t whole_blocks(double seconds) {
    return uint32_t(std::ceil(seconds * kSampleRate / kBlock));
}

// ---------------------------------------------------------------------------
// The plug-in, loaded from its file and driven through the ABI
// ---------------------------------------------------------------------------

class PluginUnderTest {
public:
    bool open(const std::string& path, const std::vector<ParamChange>& settings,
              std::string& error) {
        loaded_ = orvelkam::host::load_plugin(path, host_, nullptr, error);
        if (!loaded_) return false;
        orvelkam::host::Plugin& plugin = *loaded_->plugin;
        plugin.flush(EventList(settings));
        if (!plugin.activate(kSampleRate, 1, kBlock)) {
            error = "activate(48000) returned false for " + path;
            return false;
        }
        if (!plugin.start_processing()) {
            error = "start_processing returned false for " + path;
            return false;
        }
        return true;
    }

    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const EventList& events) {
        float* in_channels[2] = {const_cast<float*>(in[0]), const_cast<float*>(in[1])};
        float* out_channels[2] = {out[0], out[1]};
        clap_audio_buffer_t in_buffer{};
        in_buffer.data32 = in_channels;
        in_buffer.channel_count = 2;
        clap_audio_buffer_t out_buffer{};
        out_buffer.data32 = out_channels;
        out_buffer.channel_count = 2;
        clap_process_t record{};
        record.steady_time = -1;
        record.frames_count = frames;
        record.audio_inputs = &in_buffer;
        record.audio_inputs_count = 1;
        record.audio_outputs = &out_buffer;
        record.audio_outputs_count = 1;
        record.in_events = events.clap();
        record.out_events = out_events_.clap();
        loaded_->plugin->process(record);
    }

private:
    orvelkam::host::Host host_;
    orvelkam::host::OutputEventList out_events_;
    std::optional<orvelkam::host::LoadedPlugin> loaded_;  // last: destroyed before the host
};

// ---------------------------------------------------------------------------
// Runs: one per case and path, kept across the benchmark's repeated calls
// ---------------------------------------------------------------------------

struct Path {
    const char* name;
    const char* file;  // null: the reference alone
};

const Path kPaths[] = {
    {"reference", nullptr},
    {"ORVELKAM.clap", ORVELKAM_CLAP_PATH},
    {"ORVELKAM-sse2.clap", ORVELKAM_SSE2_CLAP_PATH},
    {"ORVELKAM-scalar.clap", ORVELKAM_SCALAR_CLAP_PATH},
};
constexpr int kPathCount = int(std::size(kPaths));

class Run {
public:
    Run(const Case& c, const Path& path) : case_(c) {
        const std::vector<ParamChange> settings = settings_of(c);
        reference_.flush(EventList(settings).clap());
        reference_.activate(kSampleRate);
        event_list_ = EventList(block_events(c));
        for (int ch = 0; ch < 2; ++ch) {
            out_reference_[ch].assign(kGroupFrames, 0.0f);
            out_plugin_[ch].assign(kGroupFrames, 0.0f);
        }
        loop_ = c.silent_loop
                    ? Stereo{std::vector<float>(kCycleFrames), std::vector<float>(kCycleFrames)}
                    : noise(kCycleFrames, 0.5f, 1);
        if (path.file) {
            plugin_ = std::make_unique<PluginUnderTest>();
            if (!plugin_->open(path.file, settings, error_)) return;
        }
        lead_in();
    }

    // Empty while the plug-in loads, runs and matches the reference.
    const std::string& error() const { return error_; }
    uint32_t group_frames() const { return kGroupFrames; }

    // One group of blocks through the reference, then the same group through the plug-in and
    // a comparison of the two outputs; seconds of each.
    struct Timing {
        double reference;
        double plugin;
    };
    Timing step() {
        const uint32_t offset = group_ * kGroupFrames;
        const float* in[2] = {loop_[0].data() + offset, loop_[1].data() + offset};
        Timing t{};
        t.reference = seconds([&] { reference_group(in); });
        if (plugin_) {
            t.plugin = seconds([&] { plugin_group(in); });
            compare();
        }
        blocks_ += kBlocksPerGroup;
        group_ = (group_ + 1) % kGroupsPerCycle;
        return t;
    }

private:
    template <class F>
    static double seconds(F&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    void reference_group(const float* const in[2]) {
        for (uint32_t b = 0; b < kBlocksPerGroup; ++b) {
            const float* i[2] = {in[0] + b * kBlock, in[1] + b * kBlock};
            float* o[2] = {out_reference_[0].data() + b * kBlock,
                           out_reference_[1].data() + b * kBlock};
            reference_.process(i, o, kBlock, event_list_.clap());
        }
    }

    void plugin_group(const float* const in[2]) {
        for (uint32_t b = 0; b < kBlocksPerGroup; ++b) {
            const float* i[2] = {in[0] + b * kBlock, in[1] + b * kBlock};
            float* o[2] = {out_plugin_[0].data() + b * kBlock, out_plugin_[1].data() + b * kBlock};
            plugin_->process(i, o, kBlock, event_list_);
        }
    }

    void compare() {
        if (!error_.empty()) return;
        for (int ch = 0; ch < 2; ++ch) {
            for (uint32_t j = 0; j < kGroupFrames; ++j) {
                if (std::memcmp(&out_reference_[ch][j], &out_plugin_[ch][j], sizeof(float)) == 0)
                    continue;
                char text[200];
                std::snprintf(
                    text, sizeof text,
                    "output differs from the reference: block %llu, channel %d, frame %u: "
                    "%a instead of %a",
                    static_cast<unsigned long long>(blocks_ + j / kBlock), ch, j % kBlock,
                    double(out_plugin_[ch][j]), double(out_reference_[ch][j]));
                error_ = text;
                return;
            }
        }
    }

    // Before anything is measured: the burst and the silence after it, or one pass of the
    // loop, compared like every measured group.
    void lead_in() {
        if (case_.burst_seconds > 0) {
            const uint32_t burst_blocks = whole_blocks(case_.burst_seconds);
            const Stereo burst = noise(burst_blocks * kBlock, 1.0f, 2);
            feed(burst, burst_blocks);
            const Stereo silence{std::vector<float>(kGroupFrames),
                                 std::vector<float>(kGroupFrames)};
            const uint32_t groups =
                (whole_blocks(case_.silence_before) + kBlocksPerGroup - 1) / kBlocksPerGroup;
            for (uint32_t g = 0; g < groups && error_.empty(); ++g) feed(silence, kBlocksPerGroup);
        } else {
            for (uint32_t g = 0; g < kGroupsPerCycle && error_.empty(); ++g) step();
        }
    }

    // `blocks` blocks from `signal`, in groups, compared.
    void feed(const Stereo& signal, uint32_t blocks) {
        for (uint32_t done = 0; done < blocks && error_.empty();) {
            const uint32_t n = std::min(kBlocksPerGroup, blocks - done);
            for (uint32_t b = 0; b < n; ++b) {
                const uint32_t at = (done + b) * kBlock;
                const float* in[2] = {signal[0].data() + at, signal[1].data() + at};
                float* o[2] = {out_reference_[0].data() + b * kBlock,
                               out_reference_[1].data() + b * kBlock};
                reference_.process(in, o, kBlock, event_list_.clap());
                if (plugin_) {
                    float* p[2] = {out_plugin_[0].data() + b * kBlock,
                                   out_plugin_[1].data() + b * kBlock};
                    plugin_->process(in, p, kBlock, event_list_);
                }
            }
            for (int ch = 0; ch < 2; ++ch) {
                std::fill(out_reference_[ch].begin() + n * kBlock, out_reference_[ch].end(), 0.0f);
                std::fill(out_plugin_[ch].begin() + n * kBlock, out_plugin_[ch].end(), 0.0f);
            }
            if (plugin_) compare();
            blocks_ += n;
            done += n;
        }
    }

    const Case& case_;
    orvelkam::reference::Equalizer reference_;
    std::unique_ptr<PluginUnderTest> plugin_;
    EventList event_list_;  // the same for every block
    Stereo loop_;
    Stereo out_reference_, out_plugin_;
    uint64_t blocks_ = 0;  // blocks processed so far
    uint32_t group_ = 0;
    std::string error_;
};

// ---------------------------------------------------------------------------
// Benchmarks and the summary
// ---------------------------------------------------------------------------

struct Figures {
    bool measured = false;
    double ns_per_frame = 0;
    double reference_ns_per_frame = 0;  // measured alternately with it (plug-in rows)
};

Figures g_figures[kCaseCount][kPathCount];
bool g_failed = false;

Run& run_of(int c, int p) {
    static std::unique_ptr<Run> runs[kCaseCount][kPathCount];
    if (!runs[c][p]) runs[c][p] = std::make_unique<Run>(kCases[c], kPaths[p]);
    return *runs[c][p];
}

void bench_process(benchmark::State& state, int c, int p) {
    Run& run = run_of(c, p);
    if (!run.error().empty()) {  // the lead-in already failed
        g_failed = true;
        state.SkipWithError(run.error().c_str());
        return;
    }
    const bool plugin = kPaths[p].file != nullptr;
    double reference_seconds = 0, plugin_seconds = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        const Run::Timing t = run.step();
        state.SetIterationTime(plugin ? t.plugin : t.reference);
        if (!run.error().empty()) {
            g_failed = true;
            state.SkipWithError(run.error().c_str());
            break;
        }
        reference_seconds += t.reference;
        plugin_seconds += t.plugin;
        frames += run.group_frames();
    }
    if (!run.error().empty()) return;
    Figures& f = g_figures[c][p];
    f.measured = true;
    f.reference_ns_per_frame = reference_seconds * 1e9 / double(frames);
    f.ns_per_frame = plugin ? plugin_seconds * 1e9 / double(frames) : f.reference_ns_per_frame;
    state.counters["ns_per_frame"] = f.ns_per_frame;
    if (plugin) {
        state.counters["ref_ns_per_frame"] = f.reference_ns_per_frame;
        state.counters["ratio"] = f.ns_per_frame / f.reference_ns_per_frame;
    }
    state.SetItemsProcessed(int64_t(frames));
}

std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
    return "unknown";
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void print_summary(std::FILE* to) {
    std::fprintf(to, "\nns per stereo frame, %u-frame blocks at %.0f Hz; CPU %s, AVX2 %s\n", kBlock,
                 kSampleRate, cpu_model().c_str(), cpu_has_avx2() ? "yes" : "no");
    std::fprintf(to, "ratio = plug-in / reference, both run alternately on the same blocks\n\n");
    std::fprintf(to, "%-20s %10s", "case", "reference");
    for (int p = 1; p < kPathCount; ++p) std::fprintf(to, "  %22s", kPaths[p].name);
    std::fprintf(to, "\n%-20s %10s", "", "ns/frame");
    for (int p = 1; p < kPathCount; ++p) std::fprintf(to, "  %13s %8s", "ns/frame", "ratio");
    std::fprintf(to, "\n");
    for (int c = 0; c < kCaseCount; ++c) {
        bool any = false;
        for (int p = 0; p < kPathCount; ++p) any = any || g_figures[c][p].measured;
        if (!any) continue;
        std::fprintf(to, "%-20s", kCases[c].name);
        const Figures& r = g_figures[c][0];
        if (r.measured) std::fprintf(to, " %10.2f", r.ns_per_frame);
        else std::fprintf(to, " %10s", "-");
        for (int p = 1; p < kPathCount; ++p) {
            const Figures& f = g_figures[c][p];
            if (f.measured)
                std::fprintf(to, "  %13.2f %8.3f", f.ns_per_frame,
                             f.ns_per_frame / f.reference_ns_per_frame);
            else std::fprintf(to, "  %13s %8s", "-", "-");
        }
        std::fprintf(to, "\n");
    }
    // Silence must cost no more than steady work: no subnormal slowdown on any path. Each
    // case's ratio is taken against its own interleaved reference, so machine drift between the
    // two rows cancels.
    const Figures* steady = g_figures[0];
    const Figures* silence = g_figures[kCaseCount - 1];
    bool header = false;
    for (int p = 1; p < kPathCount; ++p) {
        if (!steady[p].measured || !silence[p].measured) continue;
        if (!header)
            std::fprintf(to, "\n%s against %s (ratio of the ratios):", kCases[kCaseCount - 1].name,
                         kCases[0].name);
        header = true;
        const double r_silence = silence[p].ns_per_frame / silence[p].reference_ns_per_frame;
        const double r_steady = steady[p].ns_per_frame / steady[p].reference_ns_per_frame;
        std::fprintf(to, "  %s %.2f", kPaths[p].name, r_silence / r_steady);
    }
    if (header) std::fprintf(to, "\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool console = true;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 &&
            std::strcmp(argv[i] + 19, "console") != 0)
            console = false;

    // Case by case, the reference first: its row is on screen before the plug-in rows.
    for (int c = 0; c < kCaseCount; ++c) {
        for (int p = 0; p < kPathCount; ++p) {
            const std::string name = std::string(kCases[c].name) + "/" + kPaths[p].name;
            benchmark::RegisterBenchmark(name.c_str(), bench_process, c, p)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::AddCustomContext("cpu_model", cpu_model());
    benchmark::AddCustomContext("avx2", cpu_has_avx2() ? "yes" : "no");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary(console ? stdout : stderr);
    return g_failed ? 1 : 0;
}
