// What one stereo frame of processing costs: ORVELKAM.clap as delivered and two builds of the
// same core with the cascade path pinned (SSE2, scalar), each loaded as a host loads it and
// driven only through clap_entry, against the tests' plain reference of the block algorithm.
//
// Every plug-in row runs the same blocks alternately through the plug-in and through its own
// reference instance, and compares the two outputs bit for bit after each group of blocks, so
// the ratio always compares identical work measured in the same run. The steady cases also run
// the path's own cascade kernel, called directly on the same blocks and compared the same way,
// so that what the plug-in adds per call shows as a ratio to its kernel. A difference fails the
// run (exit code 1), which is what the ctest smoke entry watches.
//
// Built with ORVELKAM_BENCH_CHECK_ONLY (a cross build, run under an emulator, where times mean
// nothing and Google Benchmark is not at hand): every case and path runs its lead-in and one
// more cycle of the loop, compared in the same way, and the program prints no time at all.
#if !defined(ORVELKAM_BENCH_CHECK_ONLY)
#include <benchmark/benchmark.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "eq_reference.h"
#include "kaskade.h"
#include "orvelkam_host.h"
#include "param_ids.h"

namespace {

using namespace orvelkam::bench;
using orvelkam::host::band_param_id;
using orvelkam::host::EventList;
using orvelkam::host::ParamChange;
using enum orvelkam::host::ParamKind;

// ---------------------------------------------------------------------------
// Cases
// ---------------------------------------------------------------------------

enum class Section { kBlockSize, kEvents, kInstances, kOther };

struct Case {
    Section section;
    const char* name;
    uint32_t block;        // frames per process call
    uint32_t event_every;  // band gain events every this many frames; 0: none
    bool all_bands;        // at each event time all eight bands change, else one
    uint32_t instances;    // processed in turn, each with its own buffers
    bool defaults;         // a new instance as created, nothing set
    BandArray bands;
    double out_db;
    double burst_seconds;   // loud noise before the measured part, then ...
    double silence_before;  // ... this much digital silence, also before it
    bool silent_loop;       // the measured part is digital silence
};

// These bands ring down from the burst into the subnormal range of a double after about 55 s
// and then stay there: without flushing, every state value is subnormal by 70 s and for the
// whole measured part. With flushing they hover just above it, at normal cost.
constexpr BandArray kRingingBands = {{{0, 50, 6, 8, true},
                                      {0, 70, 6, 8, true},
                                      {0, 100, 6, 8, true},
                                      {0, 140, 6, 8, true},
                                      {5, 60, 0, 8, true},
                                      {0, 200, 6, 6, true},
                                      {1, 80, 6, 2, true},
                                      {0, 300, 6, 5, true}}};

constexpr Case steady(uint32_t block, const char* name) {
    return {Section::kBlockSize, name, block, 0, false, 1, false, kEightBands, -1, 0, 0, false};
}
constexpr Case events(uint32_t every, bool all_bands, const char* name) {
    return {Section::kEvents, name, 512, every, all_bands, 1, false, kEightBands, -1, 0, 0, false};
}
constexpr Case instances(uint32_t count, const char* name) {
    return {Section::kInstances, name, 512, 0, false, count, false, kEightBands, -1, 0, 0, false};
}

const Case kCases[] = {
    steady(16, "steady/16"),
    steady(32, "steady/32"),
    steady(64, "steady/64"),
    steady(128, "steady/128"),
    steady(512, "steady/512"),
    steady(2048, "steady/2048"),
    events(1, false, "band_event_every/1"),
    events(8, false, "band_event_every/8"),
    events(32, false, "band_event_every/32"),
    events(128, false, "band_event_every/128"),
    events(32, true, "eight_bands_every/32"),
    instances(1, "instances/1"),
    instances(64, "instances/64"),
    {Section::kOther, "default_instance", 512, 0, false, 1, true, {}, 0, 0, 0, false},
    {Section::kOther, "silence_after_burst", 512, 0, false, 1, false, kRingingBands, 0, 0.25, 70,
     true},
};
constexpr int kCaseCount = int(std::size(kCases));
constexpr int kSteady512 = 4;  // the silence case is compared with it
constexpr int kSilence = kCaseCount - 1;

std::vector<ParamChange> settings_of(const Case& c) {
    if (c.defaults) return {};
    return band_settings(c.bands, c.out_db);
}

// The event lists of consecutive blocks, used in turn. Every event changes a value: a band's
// gain is nudged down and up by turns, each band in turn (or all at once), so that no event
// sets the value it finds. The pattern repeats after 16 single-band events or two times of
// all bands, hence a few lists at most.
std::vector<EventList> block_events(const Case& c) {
    if (c.event_every == 0) return {EventList{}};
    const uint32_t per_block = c.block / c.event_every;
    const uint32_t period = c.all_bands ? 2 : 2 * kBands;
    const uint32_t lists = period / std::gcd(per_block, period);
    std::vector<EventList> result(lists);
    for (uint32_t l = 0; l < lists; ++l) {
        for (uint32_t e = 0; e < per_block; ++e) {
            const uint32_t n = l * per_block + e;  // the how-manieth event time of the pattern
            const uint32_t t = e * c.event_every;
            if (c.all_bands) {
                const double nudge = n % 2 ? 0.5 : -0.5;
                for (clap_id b = 0; b < kBands; ++b)
                    result[l].add(ParamChange{t, band_param_id(b, kGain), c.bands[b].db + nudge});
            } else {
                const clap_id b = n % kBands;
                const double nudge = (n / kBands) % 2 ? 0.5 : -0.5;
                result[l].add(ParamChange{t, band_param_id(b, kGain), c.bands[b].db + nudge});
            }
        }
    }
    return result;
}

uint32_t whole_blocks(double seconds, uint32_t block) {
    return uint32_t(std::ceil(seconds * kSampleRate / block));
}

// ---------------------------------------------------------------------------
// Paths: the plug-in files, and the cascade kernel each of them runs
// ---------------------------------------------------------------------------

struct Path {
    const char* name;
    const char* file;  // null: the reference alone
    kaskade_fn kernel;
};

const Path kPaths[] = {
    {"reference", nullptr, nullptr},
    {"ORVELKAM.clap", ORVELKAM_CLAP_PATH, kaskade_waehlen()},
#if defined(ORVELKAM_KASKADE_X86_64)
    {"ORVELKAM-sse2.clap", ORVELKAM_SSE2_CLAP_PATH, kaskade_sse2},
#endif
    {"ORVELKAM-scalar.clap", ORVELKAM_SCALAR_CLAP_PATH, kaskade_skalar},
};
constexpr int kPathCount = int(std::size(kPaths));

// ---------------------------------------------------------------------------
// Instances of the plug-in, loaded from its file once and driven through the ABI
// ---------------------------------------------------------------------------

class PluginInstances {
public:
    bool open(const std::string& path, uint32_t count, uint32_t max_frames,
              const std::vector<ParamChange>& settings, std::string& error) {
        module_ = orvelkam::host::ClapModule::load(path, error);
        if (!module_) return false;
        if (!module_->init()) {
            error = "clap_entry.init failed for " + path;
            return false;
        }
        const clap_plugin_factory_t* factory = module_->plugin_factory();
        if (!factory || factory->get_plugin_count(factory) < 1) {
            error = "no plug-in factory in " + path;
            return false;
        }
        const char* id = factory->get_plugin_descriptor(factory, 0)->id;
        for (uint32_t i = 0; i < count; ++i) {
            auto plugin = orvelkam::host::ClapPlugin::create(*factory, host_, id);
            if (!plugin || !plugin->init()) {
                error = "cannot create an instance from " + path;
                return false;
            }
            plugin->flush(EventList(settings));
            if (!plugin->activate(kSampleRate, 1, max_frames) || !plugin->start_processing()) {
                error = "activate(48000) or start_processing failed for " + path;
                return false;
            }
            plugins_.push_back(std::move(plugin));
        }
        return true;
    }

    void process(uint32_t instance, const float* const in[2], float* const out[2], uint32_t frames,
                 const EventList& events) {
        process_stereo(*plugins_[instance], in, out, frames, events, out_events_, -1);
    }

private:
    orvelkam::host::Host host_;
    orvelkam::host::OutputEventList out_events_;
    std::unique_ptr<orvelkam::host::ClapModule> module_;
    std::vector<std::unique_ptr<orvelkam::host::ClapPlugin>>
        plugins_;  // destroyed before the module
};

// The path's cascade kernel alone, on coefficients the reference designed: no events, no
// lock, no mode switch per call (subnormals are flushed around the whole group instead).
struct BareKernel {
    kaskade_fn kernel = nullptr;
    double koeff[kBands][5] = {};
    double zustand[kBands][2][2] = {};
    int aktiv[kBands] = {};
    int anzahl = 0;
    double g = 1;

    void set_up(kaskade_fn k, const Case& c) {
        kernel = k;
        orvelkam::test::Bands bands = orvelkam::test::new_instance_bands();
        if (!c.defaults)
            for (int b = 0; b < kBands; ++b) bands[b] = c.bands[b];
        for (int b = 0; b < kBands; ++b) {
            const orvelkam::reference::Row row =
                orvelkam::reference::cookbook_row(bands[b], kSampleRate);
            std::copy(row.c, row.c + 5, koeff[b]);
            if (bands[b].ein) aktiv[anzahl++] = b;
        }
        g = std::pow(10.0, (c.defaults ? 0.0 : c.out_db) / 20.0);
    }
    void process(const float* const in[2], float* const out[2], uint32_t frames) {
        kernel(koeff, zustand, aktiv, anzahl, g, in[0], in[1], out[0], out[1], frames);
    }
};

// ---------------------------------------------------------------------------
// Runs: one per case and path, kept across the benchmark's repeated calls
// ---------------------------------------------------------------------------

// One instance of the plug-in and of the reference (and the bare kernel, in the steady cases),
// each with output buffers of its own, all reading the same input.
struct Channel {
    orvelkam::reference::Equalizer reference;
    Stereo in;  // this instance's own input buffer (only where instances are copied in)
    Stereo out_reference, out_plugin, out_kernel;
    Stereo kept_plugin;  // the plug-in's outputs of a whole group (where instances are copied in)
};

class Run {
public:
    Run(const Case& c, const Path& path) : case_(c), path_(path) {
        const std::vector<ParamChange> settings = settings_of(c);
        event_lists_ = block_events(c);
        // Several instances read blocks of their own input buffer, refilled before each
        // block; one instance reads whole groups straight from the loop.
        copied_ = c.instances > 1 || c.section == Section::kInstances;
        const uint32_t frames = copied_ ? c.block : kGroupFrames;
        with_kernel_ = path.kernel && c.section == Section::kBlockSize;
        channels_.resize(c.instances);
        for (Channel& ch : channels_) {
            ch.reference.flush(EventList(settings).clap());
            ch.reference.activate(kSampleRate);
            for (int k = 0; k < 2; ++k) {
                ch.out_reference[k].assign(frames, 0.0f);
                ch.out_plugin[k].assign(frames, 0.0f);
                if (with_kernel_) ch.out_kernel[k].assign(frames, 0.0f);
                if (copied_) {
                    ch.in[k].assign(frames, 0.0f);
                    ch.kept_plugin[k].assign(kGroupFrames, 0.0f);
                }
            }
        }
        if (with_kernel_) kernel_.set_up(path.kernel, c);
        loop_ = c.silent_loop
                    ? Stereo{std::vector<float>(kCycleFrames), std::vector<float>(kCycleFrames)}
                    : noise(kCycleFrames, 0.5f, 1);
        if (path.file) {
            plugins_ = std::make_unique<PluginInstances>();
            if (!plugins_->open(path.file, c.instances, c.block, settings, error_)) return;
        }
        lead_in();
    }

    // Empty while the plug-in loads, runs and matches the reference.
    const std::string& error() const { return error_; }
    bool with_kernel() const { return with_kernel_; }
    // Frames of one step, summed over the instances.
    uint64_t step_frames() const { return uint64_t{kGroupFrames} * case_.instances; }

    // One group of blocks through the reference, the plug-in and the kernel, and a comparison
    // of the outputs; seconds of each.
    struct Timing {
        double reference = 0;
        double plugin = 0;
        double kernel = 0;
    };
    Timing step() {
        Timing t = copied_ ? copied_group() : direct_group();
        group_ = (group_ + 1) % kGroupsPerCycle;
        return t;
    }

private:
    uint32_t blocks_per_group() const { return kGroupFrames / case_.block; }
    const EventList& events_of_block(uint64_t block) const {
        return event_lists_[block % event_lists_.size()];
    }

    // One instance, whole groups timed: the input is read where it lies in the loop.
    Timing direct_group() {
        const uint32_t offset = group_ * kGroupFrames;
        const uint32_t block = case_.block;
        Channel& ch = channels_[0];
        Timing t;
        t.reference = seconds([&] {
            for (uint32_t b = 0; b < blocks_per_group(); ++b) {
                const float* i[2] = {loop_[0].data() + offset + b * block,
                                     loop_[1].data() + offset + b * block};
                float* o[2] = {ch.out_reference[0].data() + b * block,
                               ch.out_reference[1].data() + b * block};
                ch.reference.process(i, o, block, events_of_block(blocks_ + b).clap());
            }
        });
        if (plugins_) {
            t.plugin = seconds([&] {
                for (uint32_t b = 0; b < blocks_per_group(); ++b) {
                    const float* i[2] = {loop_[0].data() + offset + b * block,
                                         loop_[1].data() + offset + b * block};
                    float* o[2] = {ch.out_plugin[0].data() + b * block,
                                   ch.out_plugin[1].data() + b * block};
                    plugins_->process(0, i, o, block, events_of_block(blocks_ + b));
                }
            });
            compare(ch.out_plugin, ch.out_reference, 0, "plug-in");
        }
        if (with_kernel_) {
            t.kernel = seconds([&] {
                orvelkam::reference::FlushSubnormals mode;
                for (uint32_t b = 0; b < blocks_per_group(); ++b) {
                    const float* i[2] = {loop_[0].data() + offset + b * block,
                                         loop_[1].data() + offset + b * block};
                    float* o[2] = {ch.out_kernel[0].data() + b * block,
                                   ch.out_kernel[1].data() + b * block};
                    kernel_.process(i, o, block);
                }
            });
            compare(ch.out_kernel, ch.out_reference, 0, "kernel");
        }
        blocks_ += blocks_per_group();
        return t;
    }

    // Every instance copies its block into its own buffer (not timed), then all instances are
    // processed in turn, as a host runs its tracks: the group's blocks through the plug-in
    // instances, their outputs kept aside (not timed), then the same blocks through the
    // reference instances and compared. Alternating by groups, not blocks, keeps the reference's
    // long passes from lying between every two plug-in passes: after a pause of about a
    // millisecond without AVX instructions the AVX2 path starts slowly again (the CPU powers
    // its vector units down), which would be measured as a cost of many instances.
    Timing copied_group() {
        const uint32_t block = case_.block;
        const uint32_t blocks = blocks_per_group();
        Timing t;
        const auto fill = [&](uint32_t b) {
            for (uint32_t n = 0; n < channels_.size(); ++n) {
                // Each instance its own stretch of the loop.
                const uint32_t at = ((group_ * blocks + b + n * 7) * block) % kCycleFrames;
                for (int k = 0; k < 2; ++k)
                    std::copy_n(loop_[k].begin() + at, block, channels_[n].in[k].begin());
            }
        };
        if (plugins_) {
            for (uint32_t b = 0; b < blocks; ++b) {
                fill(b);
                const EventList& events = events_of_block(blocks_ + b);
                t.plugin += seconds([&] {
                    for (uint32_t n = 0; n < channels_.size(); ++n) {
                        Channel& ch = channels_[n];
                        const float* i[2] = {ch.in[0].data(), ch.in[1].data()};
                        float* o[2] = {ch.out_plugin[0].data(), ch.out_plugin[1].data()};
                        plugins_->process(n, i, o, block, events);
                    }
                });
                for (Channel& ch : channels_)
                    for (int k = 0; k < 2; ++k)
                        std::copy(ch.out_plugin[k].begin(), ch.out_plugin[k].end(),
                                  ch.kept_plugin[k].begin() + b * block);
            }
        }
        for (uint32_t b = 0; b < blocks; ++b) {
            fill(b);
            const EventList& events = events_of_block(blocks_ + b);
            t.reference += seconds([&] {
                for (Channel& ch : channels_) {
                    const float* i[2] = {ch.in[0].data(), ch.in[1].data()};
                    float* o[2] = {ch.out_reference[0].data(), ch.out_reference[1].data()};
                    ch.reference.process(i, o, block, events.clap());
                }
            });
            if (!plugins_) continue;
            for (uint32_t n = 0; n < channels_.size(); ++n) {
                Channel& ch = channels_[n];
                Stereo got;
                for (int k = 0; k < 2; ++k)
                    got[k].assign(ch.kept_plugin[k].begin() + b * block,
                                  ch.kept_plugin[k].begin() + (b + 1) * block);
                compare(got, ch.out_reference, n, "plug-in");
            }
        }
        blocks_ += blocks;
        return t;
    }

    void compare(const Stereo& got, const Stereo& expected, uint32_t instance, const char* what) {
        if (!error_.empty()) return;
        const std::optional<Difference> d = first_difference(got, expected);
        if (!d) return;
        char text[240];
        std::snprintf(text, sizeof text,
                      "%s output differs from the reference: instance %u, group ending at block "
                      "%llu, channel %d, frame %zu: %a instead of %a",
                      what, instance, static_cast<unsigned long long>(blocks_), d->channel,
                      d->frame, double(d->got), double(d->expected));
        error_ = text;
    }

    // Before anything is measured: the burst and the silence after it, or one pass of the
    // loop, compared like every measured group.
    void lead_in() {
        if (case_.burst_seconds > 0) {
            const uint32_t block = case_.block;
            const uint32_t burst_blocks = whole_blocks(case_.burst_seconds, block);
            feed(noise(burst_blocks * block, 1.0f, 2), burst_blocks);
            const uint32_t silent_blocks = whole_blocks(case_.silence_before, block);
            const Stereo silence{std::vector<float>(kGroupFrames),
                                 std::vector<float>(kGroupFrames)};
            for (uint32_t done = 0; done < silent_blocks && error_.empty();
                 done += blocks_per_group())
                feed(silence, blocks_per_group());
        } else {
            for (uint32_t g = 0; g < kGroupsPerCycle && error_.empty(); ++g) step();
        }
    }

    // `blocks` blocks from `signal` through the one instance, compared (the silence case).
    void feed(const Stereo& signal, uint32_t blocks) {
        const uint32_t block = case_.block;
        Channel& ch = channels_[0];
        for (uint32_t done = 0; done < blocks && error_.empty();) {
            const uint32_t n = std::min(blocks_per_group(), blocks - done);
            for (uint32_t b = 0; b < n; ++b) {
                const uint32_t at = (done + b) * block;
                const float* in[2] = {signal[0].data() + at, signal[1].data() + at};
                float* o[2] = {ch.out_reference[0].data() + b * block,
                               ch.out_reference[1].data() + b * block};
                ch.reference.process(in, o, block, events_of_block(blocks_ + b).clap());
                if (plugins_) {
                    float* p[2] = {ch.out_plugin[0].data() + b * block,
                                   ch.out_plugin[1].data() + b * block};
                    plugins_->process(0, in, p, block, events_of_block(blocks_ + b));
                }
            }
            for (int k = 0; k < 2; ++k) {
                std::fill(ch.out_reference[k].begin() + n * block, ch.out_reference[k].end(), 0.0f);
                std::fill(ch.out_plugin[k].begin() + n * block, ch.out_plugin[k].end(), 0.0f);
            }
            if (plugins_) compare(ch.out_plugin, ch.out_reference, 0, "plug-in");
            blocks_ += n;
            done += n;
        }
    }

    const Case& case_;
    const Path& path_;
    std::vector<EventList> event_lists_;  // block b uses list b mod their count
    bool copied_ = false;
    bool with_kernel_ = false;
    std::vector<Channel> channels_;
    BareKernel kernel_;
    std::unique_ptr<PluginInstances> plugins_;
    Stereo loop_;
    uint64_t blocks_ = 0;  // blocks processed so far, per instance
    uint32_t group_ = 0;
    std::string error_;
};

#if !defined(ORVELKAM_BENCH_CHECK_ONLY)

// ---------------------------------------------------------------------------
// Benchmarks and the summary
// ---------------------------------------------------------------------------

struct Figures {
    bool measured = false;
    double ns_per_frame = 0;            // per frame of one instance
    double reference_ns_per_frame = 0;  // measured alternately with it (plug-in rows)
    double kernel_ns_per_frame = 0;     // likewise, where the kernel runs too
    double ratio() const { return ns_per_frame / reference_ns_per_frame; }
    double kernel_ratio() const { return kernel_ns_per_frame / reference_ns_per_frame; }
    double over_kernel() const { return ns_per_frame / kernel_ns_per_frame; }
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
    double reference_seconds = 0, plugin_seconds = 0, kernel_seconds = 0;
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
        kernel_seconds += t.kernel;
        frames += run.step_frames();
    }
    if (!run.error().empty()) return;
    Figures& f = g_figures[c][p];
    f.measured = true;
    f.reference_ns_per_frame = reference_seconds * 1e9 / double(frames);
    f.ns_per_frame = plugin ? plugin_seconds * 1e9 / double(frames) : f.reference_ns_per_frame;
    state.counters["ns_per_frame"] = f.ns_per_frame;
    if (plugin) {
        state.counters["ref_ns_per_frame"] = f.reference_ns_per_frame;
        state.counters["ratio"] = f.ratio();
    }
    if (run.with_kernel()) {
        f.kernel_ns_per_frame = kernel_seconds * 1e9 / double(frames);
        state.counters["kernel_ratio"] = f.kernel_ratio();
        state.counters["over_kernel"] = f.over_kernel();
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
#if defined(ORVELKAM_KASKADE_X86_64)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// One table per section; `kernel` adds the bare kernel's ratio and the plug-in over it.
void print_section(std::FILE* to, Section section, const char* title, bool kernel) {
    bool any = false;
    for (int c = 0; c < kCaseCount; ++c)
        for (int p = 0; p < kPathCount; ++p)
            any = any || (kCases[c].section == section && g_figures[c][p].measured);
    if (!any) return;
    std::fprintf(to, "\n%s\n%-22s %9s", title, "case", "reference");
    const int width = kernel ? 33 : 15;
    for (int p = 1; p < kPathCount; ++p) std::fprintf(to, "  %*s", width, kPaths[p].name);
    std::fprintf(to, "\n%-22s %9s", "", "ns/frame");
    for (int p = 1; p < kPathCount; ++p) {
        std::fprintf(to, "  %8s %6s", "ns/frame", "ratio");
        if (kernel) std::fprintf(to, " %8s %9s", "kernel", "x kernel");
    }
    std::fprintf(to, "\n");
    for (int c = 0; c < kCaseCount; ++c) {
        if (kCases[c].section != section) continue;
        std::fprintf(to, "%-22s", kCases[c].name);
        const Figures& r = g_figures[c][0];
        if (r.measured) std::fprintf(to, " %9.2f", r.ns_per_frame);
        else std::fprintf(to, " %9s", "-");
        for (int p = 1; p < kPathCount; ++p) {
            const Figures& f = g_figures[c][p];
            if (f.measured) std::fprintf(to, "  %8.2f %6.3f", f.ns_per_frame, f.ratio());
            else std::fprintf(to, "  %8s %6s", "-", "-");
            if (!kernel) continue;
            if (f.measured && f.kernel_ns_per_frame > 0)
                std::fprintf(to, " %8.3f %9.3f", f.kernel_ratio(), f.over_kernel());
            else std::fprintf(to, " %8s %9s", "-", "-");
        }
        std::fprintf(to, "\n");
    }
}

void print_summary(std::FILE* to) {
    std::fprintf(to, "\nns per stereo frame (of one instance) at %.0f Hz; CPU %s, AVX2 %s\n",
                 kSampleRate, cpu_model().c_str(), cpu_has_avx2() ? "yes" : "no");
    std::fprintf(to,
                 "ratio = plug-in / reference, both run alternately on the same blocks; kernel = "
                 "the path's cascade kernel called directly / reference; x kernel = plug-in / "
                 "kernel\n");
    print_section(to, Section::kBlockSize, "Eight steady bands, by block size:", true);
    print_section(
        to, Section::kEvents,
        "Band gain events at 512-frame blocks (one band per event, or all eight):", false);
    print_section(to, Section::kInstances,
                  "Instances, each with its own buffers, processed in turn at 512-frame blocks "
                  "(against as many reference instances):",
                  false);
    print_section(to, Section::kOther, "Other settings, 512-frame blocks:", false);

    // Per-instance cost of many instances against one, on each path.
    int one = -1, many = -1;
    for (int c = 0; c < kCaseCount; ++c) {
        if (kCases[c].section != Section::kInstances) continue;
        if (kCases[c].instances == 1) one = c;
        else many = c;
    }
    bool header = false;
    for (int p = 1; p < kPathCount && one >= 0 && many >= 0; ++p) {
        const Figures& a = g_figures[one][p];
        const Figures& b = g_figures[many][p];
        if (!a.measured || !b.measured) continue;
        if (!header)
            std::fprintf(to, "\n%s against %s, per instance (ns/frame; ratio of the ratios):",
                         kCases[many].name, kCases[one].name);
        header = true;
        std::fprintf(to, "  %s %.2f; %.2f", kPaths[p].name, b.ns_per_frame / a.ns_per_frame,
                     b.ratio() / a.ratio());
    }
    if (header) std::fprintf(to, "\n");

    // Silence must cost no more than steady work: no subnormal slowdown on any path. Each
    // case's ratio is taken against its own interleaved reference, so machine drift between the
    // two rows cancels.
    const Figures* steady = g_figures[kSteady512];
    const Figures* silence = g_figures[kSilence];
    header = false;
    for (int p = 1; p < kPathCount; ++p) {
        if (!steady[p].measured || !silence[p].measured) continue;
        if (!header)
            std::fprintf(to, "\n%s against %s (ratio of the ratios):", kCases[kSilence].name,
                         kCases[kSteady512].name);
        header = true;
        std::fprintf(to, "  %s %.2f", kPaths[p].name, silence[p].ratio() / steady[p].ratio());
    }
    if (header) std::fprintf(to, "\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* summary = summary_stream(argc, argv);  // before Initialize takes the flags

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
    print_summary(summary);
    return g_failed ? 1 : 0;
}

#else  // ORVELKAM_BENCH_CHECK_ONLY

}  // namespace

int main() {
    int failed = 0;
    for (int c = 0; c < kCaseCount; ++c) {
        for (int p = 0; p < kPathCount; ++p) {
            Run run(kCases[c], kPaths[p]);
            for (uint32_t g = 0; g < kGroupsPerCycle && run.error().empty(); ++g) run.step();
            const std::string name = std::string(kCases[c].name) + "/" + kPaths[p].name;
            if (run.error().empty()) {
                std::printf("%-44s %s\n", name.c_str(),
                            kPaths[p].file ? "equals the reference bit for bit" : "ran");
            } else {
                std::printf("%-44s FAILED: %s\n", name.c_str(), run.error().c_str());
                ++failed;
            }
        }
    }
    std::printf("%d of %d runs failed (check only: no time is measured)\n", failed,
                kCaseCount * kPathCount);
    return failed ? 1 : 0;
}

#endif
