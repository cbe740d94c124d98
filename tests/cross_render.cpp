// A fixed render through ORVELKAM.clap, built for each architecture, so that the outputs of two
// machines can be held side by side (scripts/aarch64-check.sh: x86-64 natively, aarch64 under
// qemu). Every input, block length and event here follows from integer arithmetic alone, so both
// builds feed the plug-in exactly the same numbers.
//   orvelkam_cross_render render PLUGIN.clap OUTPUT.raw    the output as 32-bit floats
//   orvelkam_cross_render compare A.raw B.raw              the largest difference; exit code 1
//                                                          when it reaches kLargestAllowed
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orvelkam_host.h"
#include "param_ids.h"

namespace {

using orvelkam::host::band_param_id;
using orvelkam::host::EventList;
using orvelkam::host::ParamChange;
using enum orvelkam::host::ParamKind;

// Far below the resolution of a 24-bit output (2^-23 of full scale): a last-bit difference of a
// filter design, never a different sound.
constexpr double kLargestAllowed = 1.0 / (1 << 30);

constexpr uint32_t kMaxBlock = 1024;

// A small linear congruential generator: the same numbers on every machine.
struct Numbers {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>(state >> 33);
    }
    // -1 ... 1 in steps of 2^-23, exactly representable as a float.
    float sample() {
        return static_cast<float>(int32_t(next() % (1u << 24)) - (1 << 23)) / 8388608.0f;
    }
};

// All six types, each band its own: bells, shelves, cuts, a notch.
std::vector<ParamChange> settings() {
    const int type[8] = {0, 1, 2, 3, 4, 5, 0, 0};
    const double f[8] = {60, 150, 9000, 40, 15000, 1000, 3000, 400};
    const double db[8] = {6, -4, 3, 0, 0, 0, -9, 12};
    const double q[8] = {0.9, 0.7, 0.7, 0.707, 0.707, 4, 2.5, 8};
    std::vector<ParamChange> list;
    for (int b = 0; b < 8; ++b) {
        list.push_back({0, band_param_id(b, kType), double(type[b])});
        list.push_back({0, band_param_id(b, kFrequency), f[b]});
        list.push_back({0, band_param_id(b, kGain), db[b]});
        list.push_back({0, band_param_id(b, kQ), q[b]});
        list.push_back({0, band_param_id(b, kOn), 1});
    }
    list.push_back({0, orvelkam::host::kOutputGainId, -1.5});
    return list;
}

// Automation points of one block: gains, frequencies and Q moved, a band switched and its type
// changed, the output gain ridden.
EventList automation(Numbers& numbers, uint32_t frames) {
    EventList events;
    const uint32_t count = numbers.next() % 5;
    std::vector<uint32_t> times;
    for (uint32_t i = 0; i < count; ++i) times.push_back(numbers.next() % frames);
    std::sort(times.begin(), times.end());
    for (const uint32_t t : times) {
        const int band = int(numbers.next() % 8);
        const uint32_t step = numbers.next();
        switch (step % 6) {
        case 0:
            events.add(ParamChange{t, band_param_id(band, kGain), double(int(step % 25) - 12) / 2});
            break;
        case 1:
            events.add(
                ParamChange{t, band_param_id(band, kFrequency), 20.0 + double(step % 19980)});
            break;
        case 2:
            events.add(ParamChange{t, band_param_id(band, kQ), 0.1 + double(step % 1000) / 100});
            break;
        case 3: events.add(ParamChange{t, band_param_id(band, kOn), double(step / 6 % 2)}); break;
        case 4: events.add(ParamChange{t, band_param_id(band, kType), double(step / 6 % 6)}); break;
        default:
            events.add(ParamChange{t, orvelkam::host::kOutputGainId, -double(step % 19)});
            break;
        }
    }
    return events;
}

int render(const std::string& plugin_path, const std::string& output_path) {
    std::string error;
    const auto module = orvelkam::host::ClapModule::load(plugin_path, error);
    if (!module || !module->init()) {
        std::fprintf(stderr, "cannot load %s: %s\n", plugin_path.c_str(), error.c_str());
        return 2;
    }
    const clap_plugin_factory_t* factory = module->plugin_factory();
    if (!factory || factory->get_plugin_count(factory) < 1) return 2;
    const char* id = factory->get_plugin_descriptor(factory, 0)->id;
    orvelkam::host::Host host;
    std::vector<float> written;
    for (const double rate : {44100.0, 48000.0}) {
        auto plugin = orvelkam::host::ClapPlugin::create(*factory, host, id);
        if (!plugin || !plugin->init()) return 2;
        plugin->flush(EventList(settings()));
        if (!plugin->activate(rate, 1, kMaxBlock) || !plugin->start_processing()) return 2;
        orvelkam::host::AudioBuffers buffers(kMaxBlock);
        Numbers numbers{uint64_t(rate)};
        for (uint32_t done = 0; done < uint32_t(rate) * 2;) {
            const uint32_t frames = 1 + numbers.next() % kMaxBlock;
            // Noise, with now and then an impulse into a stretch of silence.
            const bool silent = numbers.next() % 8 == 0;
            for (uint32_t ch = 0; ch < 2; ++ch)
                for (uint32_t j = 0; j < frames; ++j)
                    buffers.input(ch)[j] = silent ? (j == 0 ? 1.0f : 0.0f) : numbers.sample();
            if (plugin->process(buffers, frames, automation(numbers, frames)) == CLAP_PROCESS_ERROR)
                return 2;
            for (uint32_t j = 0; j < frames; ++j)
                for (uint32_t ch = 0; ch < 2; ++ch) written.push_back(buffers.output(ch)[j]);
            done += frames;
        }
    }
    std::ofstream out(output_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(written.data()),
              std::streamsize(written.size() * sizeof(float)));
    return out ? 0 : 2;
}

std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Distance of two floats of one sign in units in the last place.
int64_t ulps(float a, float b) {
    int32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x > y ? int64_t(x) - y : int64_t(y) - x;
}

int compare(const std::string& a_path, const std::string& b_path) {
    const std::vector<float> a = read_floats(a_path), b = read_floats(b_path);
    if (a.empty() || a.size() != b.size()) {
        std::printf("the renders differ in length: %zu and %zu samples\n", a.size(), b.size());
        return 1;
    }
    double largest = 0, peak = 0, squares = 0;
    int64_t largest_ulps = 0;
    size_t differing = 0, not_finite = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) ++not_finite;
        peak = std::max(peak, std::fabs(double(a[i])));
        squares += double(a[i]) * a[i];
        if (std::memcmp(&a[i], &b[i], sizeof(float)) == 0) continue;
        ++differing;
        largest = std::max(largest, std::fabs(double(a[i]) - double(b[i])));
        if (std::signbit(a[i]) == std::signbit(b[i]))
            largest_ulps = std::max(largest_ulps, ulps(a[i], b[i]));
    }
    std::printf(
        "%zu samples: %zu differ; largest difference %.3g (%.1f dB below full scale), "
        "%lld ulp\n",
        a.size(), differing, largest, largest > 0 ? -20 * std::log10(largest) : INFINITY,
        static_cast<long long>(largest_ulps));
    std::printf("(the first render: peak %.3g, RMS %.3g)\n", peak,
                std::sqrt(squares / double(a.size())));
    if (not_finite) std::printf("%zu samples are not finite\n", not_finite);
    return largest < kLargestAllowed && not_finite == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc == 4 && command == "render") return render(argv[2], argv[3]);
    if (argc == 4 && command == "compare") return compare(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s render PLUGIN.clap OUTPUT.raw | compare A.raw B.raw\n",
                 argv[0]);
    return 2;
}
