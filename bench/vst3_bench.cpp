// What the VST3 layer costs: ORVELKAM.vst3 through our VST3 host against ORVELKAM.clap through
// our CLAP host, per stereo frame, eight bands on, both loaded from their built files.
//
// Each case runs the same groups of blocks alternately through the two instances (the one
// that goes first changes from group to group) and compares their outputs bit for bit after
// every group, so the ratio compares identical work measured in the same run. A difference
// fails the run (exit code 1), which is what the ctest smoke entry watches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "orvelkam_host.h"
#include "orvelkam_vst3_host.h"
#include "param_ids.h"

namespace {

using namespace orvelkam::bench;
namespace vst3 = orvelkam::host::vst3;
using orvelkam::host::band_param_id;
using orvelkam::host::EventList;
using orvelkam::host::ParamChange;
using enum orvelkam::host::ParamKind;

constexpr uint32_t kMaxBlock = 512;
constexpr uint32_t kPointSpacing = 32;

// ---------------------------------------------------------------------------
// Cases
// ---------------------------------------------------------------------------

struct Case {
    const char* name;
    uint32_t block;
    bool points;  // a band gain point every kPointSpacing frames
    bool target;  // held against kTarget
};

constexpr double kTarget = 1.05;

const Case kCases[] = {
    {"512_steady", 512, false, true},
    {"512_points_every_32", 512, true, true},
    {"32_steady", 32, false, false},
};
constexpr int kCaseCount = int(std::size(kCases));

constexpr double kOutputDb = -1;  // with kEightBands, on both instances

// The gain range of a band, as the catalogue gives it, and the plain value the VST3 layer
// makes of a normalized one: the CLAP side gets exactly that value.
constexpr double kGainMin = -24, kGainMax = 24;
double gain_plain(double normalized) { return normalized * (kGainMax - kGainMin) + kGainMin; }

// The points of every block: one every kPointSpacing frames, each band's gain in turn, first
// nudged down, then up again, so that every point changes a value. As a host sends them:
// one queue per parameter, its points in time order.
std::vector<vst3::Queue> block_queues(uint32_t block) {
    std::vector<vst3::Queue> queues;
    const uint32_t count = block / kPointSpacing;
    for (uint32_t e = 0; e < count; ++e) {
        const int b = int(e % kBands);
        const double nudge = e / kBands % 2 == 0 ? -0.5 : 0.5;
        const double normalized = (kEightBands[b].db + nudge - kGainMin) / (kGainMax - kGainMin);
        const v3_param_id id = band_param_id(b, kGain);
        vst3::Queue* queue = nullptr;
        for (vst3::Queue& q : queues)
            if (q.id == id) queue = &q;
        if (!queue) queue = &queues.emplace_back(vst3::Queue{id, {}});
        queue->points.push_back({int32_t(e * kPointSpacing), normalized});
    }
    return queues;
}

// The same points as CLAP events, in time order.
EventList block_events(const std::vector<vst3::Queue>& queues) {
    std::vector<ParamChange> list;
    for (const vst3::Queue& q : queues)
        for (const vst3::Point& p : q.points)
            list.push_back({uint32_t(p.offset), q.id, gain_plain(p.value)});
    std::stable_sort(list.begin(), list.end(),
                     [](const ParamChange& a, const ParamChange& b) { return a.time < b.time; });
    return EventList(list);
}

// ---------------------------------------------------------------------------
// The two instances, each loaded from its file and driven only through its ABI
// ---------------------------------------------------------------------------

class ClapSide {
public:
    bool open(const std::vector<ParamChange>& list, std::string& error) {
        loaded_ = orvelkam::host::load_plugin(ORVELKAM_CLAP_PATH, host_, nullptr, error);
        if (!loaded_) return false;
        orvelkam::host::ClapPlugin& plugin = *loaded_->plugin;
        plugin.flush(EventList(list));
        if (!plugin.activate(kSampleRate, 1, kMaxBlock) || !plugin.start_processing()) {
            error = "ORVELKAM.clap does not activate or start";
            return false;
        }
        return true;
    }
    orvelkam::host::ClapPlugin& plugin() { return *loaded_->plugin; }

    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const EventList& events) {
        process_stereo(*loaded_->plugin, in, out, frames, events, out_events_, steady_time_);
        steady_time_ += frames;
    }

private:
    orvelkam::host::Host host_;
    orvelkam::host::OutputEventList out_events_;
    int64_t steady_time_ = 0;
    std::optional<orvelkam::host::LoadedPlugin> loaded_;  // last: destroyed before the host
};

class Vst3Side {
public:
    // The CLAP instance's state, so that both start from the same settings.
    bool open(const std::string& state, std::string& error) {
        module_ = vst3::Vst3Module::load(ORVELKAM_VST3_PATH, error);
        if (!module_) return false;
        vst3::Vst3Factory& factory = module_->factory();
        v3_class_info info{};
        if (!factory || factory.class_count() < 1 ||
            factory.class_info(0, info) != vst3::kResultOk) {
            error = "ORVELKAM.vst3 offers no class";
            return false;
        }
        plugin_ = vst3::Vst3Plugin::create(factory, info.class_id, host_, error);
        if (!plugin_) return false;
        if (plugin_->load_state(state) != vst3::kResultOk) {
            error = "ORVELKAM.vst3 refuses the CLAP instance's state";
            return false;
        }
        if (plugin_->setup_processing(kSampleRate, kMaxBlock) != vst3::kResultOk ||
            plugin_->set_active(true) != vst3::kResultOk ||
            plugin_->set_processing(true) != vst3::kResultOk) {
            error = "ORVELKAM.vst3 does not activate or start";
            return false;
        }
        return true;
    }
    vst3::Vst3Plugin& plugin() { return *plugin_; }

    // As a DAW calls it: its own channel pointers, an input and an output list every block.
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 vst3::ParameterChanges& changes) {
        float* in_channels[2] = {const_cast<float*>(in[0]), const_cast<float*>(in[1])};
        float* out_channels[2] = {out[0], out[1]};
        v3_audio_bus_buffers in_bus{};
        in_bus.num_channels = 2;
        in_bus.channel_buffers_32 = in_channels;
        v3_audio_bus_buffers out_bus{};
        out_bus.num_channels = 2;
        out_bus.channel_buffers_32 = out_channels;
        v3_process_data data{};
        data.process_mode = V3_REALTIME;
        data.symbolic_sample_size = V3_SAMPLE_32;
        data.nframes = int32_t(frames);
        data.num_input_buses = 1;
        data.num_output_buses = 1;
        data.inputs = &in_bus;
        data.outputs = &out_bus;
        data.input_params = changes.changes();
        data.output_params = out_changes_.changes();
        plugin_->process(data);
    }

private:
    vst3::HostApplication host_;
    vst3::ParameterChanges out_changes_;
    std::unique_ptr<vst3::Vst3Module> module_;
    std::unique_ptr<vst3::Vst3Plugin> plugin_;  // last: released before the module
};

// ---------------------------------------------------------------------------
// Runs: one per case, kept across the benchmark's repeated calls
// ---------------------------------------------------------------------------

class Run {
public:
    explicit Run(const Case& c)
        : case_(c),
          queues_(c.points ? block_queues(c.block) : std::vector<vst3::Queue>{}),
          changes_(queues_),
          events_(block_events(queues_)),
          loop_(noise(kCycleFrames, 0.5f, 1)) {
        for (int ch = 0; ch < 2; ++ch) {
            out_clap_[ch].assign(kGroupFrames, 0.0f);
            out_vst3_[ch].assign(kGroupFrames, 0.0f);
        }
        if (!clap_.open(band_settings(kEightBands, kOutputDb), error_)) return;
        const std::optional<std::string> state = clap_.plugin().save_state();
        if (!state) {
            error_ = "ORVELKAM.clap gives no state";
            return;
        }
        if (!vst3_.open(*state, error_)) return;
        if (vst3_.plugin().save_state() != state) {
            error_ = "the two instances hold different settings";
            return;
        }
        // One pass of the loop before anything is measured, compared like every measured group.
        for (uint32_t g = 0; g < kGroupsPerCycle && error_.empty(); ++g) step();
    }

    // Empty while both load, run and agree.
    const std::string& error() const { return error_; }

    struct Timing {
        double vst3;
        double clap;
    };
    Timing step() {
        const uint32_t offset = group_ * kGroupFrames;
        const float* in[2] = {loop_[0].data() + offset, loop_[1].data() + offset};
        Timing t{};
        if (groups_ % 2 == 0) {
            t.vst3 = seconds([&] { vst3_group(in); });
            t.clap = seconds([&] { clap_group(in); });
        } else {
            t.clap = seconds([&] { clap_group(in); });
            t.vst3 = seconds([&] { vst3_group(in); });
        }
        compare();
        ++groups_;
        group_ = (group_ + 1) % kGroupsPerCycle;
        return t;
    }

private:
    void vst3_group(const float* const in[2]) {
        for (uint32_t at = 0; at < kGroupFrames; at += case_.block) {
            const float* i[2] = {in[0] + at, in[1] + at};
            float* o[2] = {out_vst3_[0].data() + at, out_vst3_[1].data() + at};
            vst3_.process(i, o, case_.block, changes_);
        }
    }

    void clap_group(const float* const in[2]) {
        for (uint32_t at = 0; at < kGroupFrames; at += case_.block) {
            const float* i[2] = {in[0] + at, in[1] + at};
            float* o[2] = {out_clap_[0].data() + at, out_clap_[1].data() + at};
            clap_.process(i, o, case_.block, events_);
        }
    }

    void compare() {
        if (!error_.empty()) return;
        const std::optional<Difference> d = first_difference(out_vst3_, out_clap_);
        if (!d) return;
        char text[200];
        std::snprintf(text, sizeof text,
                      "ORVELKAM.vst3 differs from ORVELKAM.clap: group %llu, channel %d, frame "
                      "%zu: %a instead of %a",
                      static_cast<unsigned long long>(groups_), d->channel, d->frame,
                      double(d->got), double(d->expected));
        error_ = text;
    }

    const Case& case_;
    std::vector<vst3::Queue> queues_;  // the same for every block
    vst3::ParameterChanges changes_;
    EventList events_;
    Stereo loop_;
    Stereo out_clap_, out_vst3_;
    ClapSide clap_;
    Vst3Side vst3_;
    uint64_t groups_ = 0;
    uint32_t group_ = 0;
    std::string error_;
};

// ---------------------------------------------------------------------------
// Benchmarks and the summary
// ---------------------------------------------------------------------------

struct Figures {
    bool measured = false;
    double vst3_ns_per_frame = 0;
    double clap_ns_per_frame = 0;
};

Figures g_figures[kCaseCount];
bool g_failed = false;

void bench_case(benchmark::State& state, int c) {
    static std::unique_ptr<Run> runs[kCaseCount];
    if (!runs[c]) runs[c] = std::make_unique<Run>(kCases[c]);
    Run& run = *runs[c];
    if (!run.error().empty()) {
        g_failed = true;
        state.SkipWithError(run.error().c_str());
        return;
    }
    double vst3_seconds = 0, clap_seconds = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        const Run::Timing t = run.step();
        state.SetIterationTime(t.vst3 + t.clap);
        if (!run.error().empty()) {
            g_failed = true;
            state.SkipWithError(run.error().c_str());
            return;
        }
        vst3_seconds += t.vst3;
        clap_seconds += t.clap;
        frames += kGroupFrames;
    }
    Figures& f = g_figures[c];
    f.measured = true;
    f.vst3_ns_per_frame = vst3_seconds * 1e9 / double(frames);
    f.clap_ns_per_frame = clap_seconds * 1e9 / double(frames);
    state.counters["vst3_ns_per_frame"] = f.vst3_ns_per_frame;
    state.counters["clap_ns_per_frame"] = f.clap_ns_per_frame;
    state.counters["ratio"] = f.vst3_ns_per_frame / f.clap_ns_per_frame;
    state.SetItemsProcessed(int64_t(frames));
}

void print_summary(std::FILE* to) {
    std::fprintf(to, "\nns per stereo frame at %.0f Hz, eight bands on; ratio = VST3 / CLAP,\n",
                 kSampleRate);
    std::fprintf(to, "both run alternately on the same blocks\n\n");
    std::fprintf(to, "%-22s %12s %12s %8s  %s\n", "case", "ORVELKAM.vst3", "ORVELKAM.clap", "ratio",
                 "target");
    for (int c = 0; c < kCaseCount; ++c) {
        const Figures& f = g_figures[c];
        if (!f.measured) continue;
        const double ratio = f.vst3_ns_per_frame / f.clap_ns_per_frame;
        char target[40] = "-";
        if (kCases[c].target)
            std::snprintf(target, sizeof target, "<= %.2f: %s", kTarget,
                          ratio <= kTarget ? "met" : "NOT met");
        std::fprintf(to, "%-22s %12.2f %12.2f %8.3f  %s\n", kCases[c].name, f.vst3_ns_per_frame,
                     f.clap_ns_per_frame, ratio, target);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* summary = summary_stream(argc, argv);  // before Initialize takes the flags

    for (int c = 0; c < kCaseCount; ++c)
        benchmark::RegisterBenchmark(kCases[c].name, bench_case, c)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary(summary);
    return g_failed ? 1 : 0;
}
