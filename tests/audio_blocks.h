// Stereo blocks for the signal-path tests: set the bands' filters, run one block through the
// plug-in or through the reference equalizer, make test signals, compare outputs bit for bit.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "eq_reference.h"
#include "orvelkam_host.h"
#include "param_ids.h"

namespace orvelkam::test {

struct Stereo {
    std::vector<float> ch[2];

    explicit Stereo(uint32_t frames = 0, float value = 0) {
        ch[0].assign(frames, value);
        ch[1].assign(frames, value);
    }
    uint32_t frames() const { return static_cast<uint32_t>(ch[0].size()); }
};

// One block through the plug-in, with the host's buffers either separate or shared.
inline Stereo process_block(host::ClapPlugin& plugin, const Stereo& input,
                            const host::EventList& events, bool in_place = false) {
    const uint32_t frames = input.frames();
    host::BufferLayout layout;
    layout.in_place = in_place;
    host::AudioBuffers buffers(frames, layout);
    for (uint32_t c = 0; c < 2; ++c)
        std::copy(input.ch[c].begin(), input.ch[c].end(), buffers.input(c).begin());
    plugin.process(buffers, frames, events);
    Stereo output(frames);
    for (uint32_t c = 0; c < 2; ++c)
        std::copy(buffers.output(c).begin(), buffers.output(c).end(), output.ch[c].begin());
    return output;
}

inline Stereo process_block(host::ClapPlugin& plugin, const Stereo& input) {
    return process_block(plugin, input, host::EventList{});
}

inline Stereo process_block(reference::Equalizer& eq, const Stereo& input,
                            const host::EventList& events) {
    Stereo output(input.frames());
    const float* in[2] = {input.ch[0].data(), input.ch[1].data()};
    float* out[2] = {output.ch[0].data(), output.ch[1].data()};
    eq.process(in, out, input.frames(), events.clap());
    return output;
}

// Type, frequency, gain and Q of the eight bands as events at time 0, band by band; the
// switches are left as they are.
inline host::EventList band_filter_events(const double (&art)[8], const double (&f)[8],
                                          const double (&db)[8], const double (&q)[8]) {
    using enum host::ParamKind;
    host::EventList events;
    for (int b = 0; b < 8; ++b) {
        events.add(host::ParamChange{0, host::band_param_id(b, kType), art[b]});
        events.add(host::ParamChange{0, host::band_param_id(b, kFrequency), f[b]});
        events.add(host::ParamChange{0, host::band_param_id(b, kGain), db[b]});
        events.add(host::ParamChange{0, host::band_param_id(b, kQ), q[b]});
    }
    return events;
}

// Uniform noise in -amplitude ... amplitude, the same for the same seed everywhere.
inline Stereo noise(uint32_t frames, uint64_t seed, float amplitude = 1) {
    std::mt19937_64 rng(seed);
    Stereo s(frames);
    for (auto& channel : s.ch)
        for (float& x : channel)
            x = amplitude * static_cast<float>(static_cast<double>(rng() >> 11) * 0x1p-52 - 1.0);
    return s;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline bool same_bits(const Stereo& a, const Stereo& b) {
    return same_bits(a.ch[0], b.ch[0]) && same_bits(a.ch[1], b.ch[1]);
}

inline uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The first sample index where two channels differ in their bits, or -1.
inline long first_difference(const std::vector<float>& a, const std::vector<float>& b,
                             size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min({to, a.size(), b.size()});
    for (size_t j = from; j < to; ++j)
        if (bits_of(a[j]) != bits_of(b[j])) return static_cast<long>(j);
    return -1;
}

// "at its sample, no ramp" -> "AtItsSampleNoRamp": a table row's name as a test name.
inline std::string test_name(const std::string& words) {
    std::string name;
    bool word_start = true;
    for (char c : words) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return name;
}

}  // namespace orvelkam::test
