// What the benchmarks share: the timed stretch and its input, the eight bands they set, one
// CLAP process call from plain channel pointers, the bit-for-bit comparison of two outputs,
// and where the summary goes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "band_values.h"
#include "orvelkam_host.h"
#include "param_ids.h"

namespace orvelkam::bench {

inline constexpr double kSampleRate = 48000;
inline constexpr uint32_t kGroupFrames = 4096;  // one timed stretch: few clock reads per frame
inline constexpr uint32_t kGroupsPerCycle = 8;  // the input repeats after this many groups
inline constexpr uint32_t kCycleFrames = kGroupFrames * kGroupsPerCycle;
inline constexpr int kBands = host::kBandCount;

using BandArray = std::array<test::BandValues, kBands>;

// Every filter type, all eight bands on.
inline constexpr BandArray kEightBands = {{{1, 80, 3, 0.7, true},
                                           {0, 200, -4, 1.4, true},
                                           {5, 50, 0, 10, true},
                                           {0, 1000, 6, 1, true},
                                           {0, 3000, -3, 2, true},
                                           {2, 8000, 4, 0.7, true},
                                           {3, 30, 0, 0.707, true},
                                           {4, 18000, 0, 0.707, true}}};

// Every value of `bands` and the output gain, as one list for flush.
inline std::vector<host::ParamChange> band_settings(const BandArray& bands, double out_db) {
    using enum host::ParamKind;
    std::vector<host::ParamChange> list;
    for (clap_id b = 0; b < kBands; ++b) {
        const test::BandValues& s = bands[b];
        list.push_back({0, host::band_param_id(b, kType), double(s.art)});
        list.push_back({0, host::band_param_id(b, kFrequency), s.f});
        list.push_back({0, host::band_param_id(b, kGain), s.db});
        list.push_back({0, host::band_param_id(b, kQ), s.q});
        list.push_back({0, host::band_param_id(b, kOn), s.ein ? 1.0 : 0.0});
    }
    list.push_back({0, host::kOutputGainId, out_db});
    return list;
}

using Stereo = std::array<std::vector<float>, 2>;

inline Stereo noise(uint32_t frames, float level, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-level, level);
    Stereo s;
    for (auto& ch : s) {
        ch.resize(frames);
        for (float& x : ch) x = uniform(random);
    }
    return s;
}

template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One stereo block through `plugin`, as a host calls process with its own channel pointers.
inline void process_stereo(host::ClapPlugin& plugin, const float* const in[2], float* const out[2],
                           uint32_t frames, const host::EventList& events,
                           const host::OutputEventList& out_events, int64_t steady_time) {
    float* in_channels[2] = {const_cast<float*>(in[0]), const_cast<float*>(in[1])};
    float* out_channels[2] = {out[0], out[1]};
    clap_audio_buffer_t in_buffer{};
    in_buffer.data32 = in_channels;
    in_buffer.channel_count = 2;
    clap_audio_buffer_t out_buffer{};
    out_buffer.data32 = out_channels;
    out_buffer.channel_count = 2;
    clap_process_t record{};
    record.steady_time = steady_time;
    record.frames_count = frames;
    record.audio_inputs = &in_buffer;
    record.audio_inputs_count = 1;
    record.audio_outputs = &out_buffer;
    record.audio_outputs_count = 1;
    record.in_events = events.clap();
    record.out_events = out_events.clap();
    plugin.process(record);
}

// The first sample in which `got` and `expected` differ bit for bit, over got's length.
struct Difference {
    int channel;
    size_t frame;
    float got, expected;
};
inline std::optional<Difference> first_difference(const Stereo& got, const Stereo& expected) {
    for (int ch = 0; ch < 2; ++ch)
        for (size_t j = 0; j < got[ch].size(); ++j)
            if (std::memcmp(&got[ch][j], &expected[ch][j], sizeof(float)) != 0)
                return Difference{ch, j, got[ch][j], expected[ch][j]};
    return std::nullopt;
}

// Where the summary after the run goes: beside the console table, or to standard error when
// --benchmark_format asks for another format, so that standard output stays machine-readable.
inline std::FILE* summary_stream(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 &&
            std::strcmp(argv[i] + 19, "console") != 0)
            return stderr;
    return stdout;
}

}  // namespace orvelkam::bench
