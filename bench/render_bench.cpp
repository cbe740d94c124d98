// orvelkam render of an hour of stereo 16-bit WAV, beside cp of the same file, the plug-in's
// own processing of that hour, and sox with the same seven bands as examples/entzerrung.json.
// Everything is timed in this one run and printed as ratios, with each child's peak memory.
//
//   build/bench/orvelkam_render_bench [--minutes N] [--repeat N] [--folder DIR]
//
// The input is made in a temporary folder (under DIR, else $TMPDIR or /tmp) and removed at
// the end with everything written there. Each case runs --repeat times; the fastest counts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvelkam_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvelkam::host::AudioBuffers;
using orvelkam::host::Host;

constexpr int kRate = 48000;
constexpr uint32_t kBlock = 512;  // the render command's default

// The example's seven bands as sox's effects, as closely as sox has them: its bass and
// treble are the cookbook's shelves, equalizer its peaking filter, bandreject a notch of
// the same width, highpass and lowpass two-pole filters of the same Q.
const std::vector<std::vector<std::string>> kSoxChain = {
    {"highpass", "30", "0.707q"},          // hochpass 30 Hz, Q 0.707
    {"bandreject", "50", "8q"},            // kerbe 50 Hz, Q 8
    {"bass", "3", "120", "0.7q"},          // tiefen 120 Hz, +3 dB, Q 0.7
    {"equalizer", "350", "1.2q", "-3.5"},  // glocke 350 Hz, -3.5 dB, Q 1.2
    {"equalizer", "2500", "0.9q", "2.5"},  // glocke 2500 Hz, +2.5 dB, Q 0.9
    {"treble", "4", "9000", "0.7q"},       // hoehen 9000 Hz, +4 dB, Q 0.7
    {"lowpass", "18000", "0.707q"},        // tiefpass 18000 Hz, Q 0.707
};

struct Folder {
    fs::path path;
    explicit Folder(const fs::path& parent) {
        std::string pattern = (parent / "orvelkam-render-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 255);
}
void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 255);
    s += static_cast<char>(v >> 8);
}

// Music-like enough for the codecs: tones and noise at about -12 dBFS, no two blocks alike.
void make_wav(const fs::path& path, uint64_t frames) {
    const uint64_t bytes = frames * 4;
    std::string header = "RIFF";
    put32(header, static_cast<uint32_t>(36 + bytes));
    header += "WAVEfmt ";
    put32(header, 16);
    put16(header, 1);
    put16(header, 2);
    put32(header, kRate);
    put32(header, kRate * 4);
    put16(header, 4);
    put16(header, 16);
    header += "data";
    put32(header, static_cast<uint32_t>(bytes));
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<int16_t> block(2 * 65536);
    uint32_t state = 1;
    for (uint64_t done = 0; done < frames;) {
        const uint64_t n = std::min<uint64_t>(65536, frames - done);
        for (uint64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(done + i) / kRate;
            for (int ch = 0; ch < 2; ++ch) {
                state = state * 1664525u + 1013904223u;
                const double noise = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
                const double tone = std::sin(2 * M_PI * 110 * t + ch) +
                                    0.5 * std::sin(2 * M_PI * 1750 * t * (1 + 0.01 * ch));
                block[2 * i + ch] = static_cast<int16_t>(std::lround(6000 * tone + 4000 * noise));
            }
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 4));
        done += n;
    }
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

// One child, its output thrown away; wall time and its peak resident memory (wait4).
Run run_child(const std::vector<std::string>& argv_text) {
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : argv_text) line += a + " ";
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        std::exit(1);
    }
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    return run;
}

// The fastest of `repeat` runs; the output file is removed after each.
Run best_of(int repeat, const std::vector<std::string>& argv, const fs::path& output) {
    Run best;
    for (int i = 0; i < repeat; ++i) {
        const Run run = run_child(argv);
        if (i == 0 || run.seconds < best.seconds) best.seconds = run.seconds;
        best.peak_kib = std::max(best.peak_kib, run.peak_kib);
        fs::remove(output);
    }
    return best;
}

std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The plug-in alone on the same hour: the example loaded, blocks of kBlock frames of one
// stretch of noise, through our host library.
double plugin_seconds(uint64_t frames, const std::string& equalization) {
    Host host;
    std::string error;
    auto loaded = orvelkam::host::load_plugin(ORVELKAM_CLAP_PATH, host, nullptr, error);
    if (!loaded) {
        std::fprintf(stderr, "cannot load %s: %s\n", ORVELKAM_CLAP_PATH, error.c_str());
        std::exit(1);
    }
    auto& plugin = *loaded->plugin;
    if (!plugin.load_state(equalization) || !plugin.activate(kRate, 1, kBlock) ||
        !plugin.start_processing()) {
        std::fprintf(stderr, "ORVELKAM would not take the example or start\n");
        std::exit(1);
    }
    AudioBuffers buffers(kBlock);
    uint32_t state = 7;
    for (uint32_t ch = 0; ch < 2; ++ch)
        for (float& x : buffers.input(ch)) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(state >> 8) / (1 << 24) * 0.5f - 0.25f;
        }
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < frames; done += kBlock)
        plugin.process(buffers, static_cast<uint32_t>(std::min<uint64_t>(kBlock, frames - done)));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    plugin.stop_processing();
    plugin.deactivate();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 60;
    int repeat = 1;
    fs::path parent;
    if (const char* tmp = std::getenv("TMPDIR")) parent = tmp;
    if (parent.empty()) parent = "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc) minutes = std::atof(argv[++i]);
        else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--folder" && i + 1 < argc) parent = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--minutes N] [--repeat N] [--folder DIR]\n", argv[0]);
            return 2;
        }
    }
    const uint64_t frames = static_cast<uint64_t>(minutes * 60 * kRate);
    if (frames == 0 || frames * 4 + 36 > 0xFFFFFFFFull) {
        std::fprintf(stderr, "--minutes must give a WAV below 4 GiB\n");
        return 2;
    }
    const std::string eq = ORVELKAM_EXAMPLE_EQUALIZATION;
    const std::string tool = ORVELKAM_TOOL_PATH;

    Folder folder(parent);
    const fs::path in = folder.path / "in.wav";
    std::printf("making %.0f min of 48 kHz stereo 16-bit WAV (%.0f MB) in %s\n", minutes,
                static_cast<double>(frames) * 4 / 1e6, folder.path.c_str());
    std::fflush(stdout);
    make_wav(in, frames);

    const fs::path cp_out = folder.path / "copy.wav", wav_out = folder.path / "out.wav",
                   flac_out = folder.path / "out.flac", sox_out = folder.path / "sox.wav";
    run_child({"cp", in.string(), cp_out.string()});  // the input into the page cache
    fs::remove(cp_out);
    const Run cp = best_of(repeat, {"cp", in.string(), cp_out.string()}, cp_out);
    // The render puts its output on disk before it names it (fsync); cp does not.
    const Run cp_sync = best_of(
        repeat, {"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", in.string(), cp_out.string()},
        cp_out);
    const Run wav =
        best_of(repeat, {tool, "render", "-q", "--eq", eq, in.string(), wav_out.string()}, wav_out);
    const Run flac = best_of(
        repeat, {tool, "render", "-q", "--eq", eq, in.string(), flac_out.string()}, flac_out);
    std::vector<std::string> sox = {"sox", "-q", in.string(), sox_out.string()};
    for (const auto& effect : kSoxChain) sox.insert(sox.end(), effect.begin(), effect.end());
    const Run sox_run = best_of(repeat, sox, sox_out);
    double plugin = 0;
    for (int i = 0; i < repeat; ++i) {
        const double s = plugin_seconds(frames, slurp(eq));
        plugin = i == 0 ? s : std::min(plugin, s);
    }

    const double base = cp.seconds + plugin;
    std::printf("\n%-34s %9s %10s\n", "", "seconds", "peak RSS");
    std::printf("%-34s %9.2f %7.1f MB\n", "cp", cp.seconds, cp.peak_kib / 1024.0);
    std::printf("%-34s %9.2f %7.1f MB\n", "cp, then sync of the copy", cp_sync.seconds,
                cp_sync.peak_kib / 1024.0);
    std::printf("%-34s %9.2f %10s\n", "ORVELKAM.clap alone (in process)", plugin, "");
    std::printf("%-34s %9.2f %7.1f MB\n", "orvelkam render WAV -> WAV", wav.seconds,
                wav.peak_kib / 1024.0);
    std::printf("%-34s %9.2f %7.1f MB\n", "orvelkam render WAV -> FLAC", flac.seconds,
                flac.peak_kib / 1024.0);
    std::printf("%-34s %9.2f %7.1f MB\n", "sox, the same seven bands", sox_run.seconds,
                sox_run.peak_kib / 1024.0);
    std::printf("\nWAV -> WAV  / (cp + plug-in):  %.2f   (aim: at most 2)\n", wav.seconds / base);
    std::printf("WAV -> WAV  / (cp + sync + plug-in): %.2f\n",
                wav.seconds / (cp_sync.seconds + plugin));
    std::printf("WAV -> FLAC / (cp + plug-in):  %.2f\n", flac.seconds / base);
    std::printf("WAV -> WAV  / sox:             %.2f   (aim: at most 0.5)\n",
                wav.seconds / sox_run.seconds);
    std::printf("WAV -> FLAC / sox:             %.2f\n", flac.seconds / sox_run.seconds);
    std::printf("(%.0f min, fastest of %d; ORVELKAM.clap: %s)\n", minutes, repeat,
                ORVELKAM_CLAP_PATH);
    return 0;
}
