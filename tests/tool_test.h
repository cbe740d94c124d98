// What the tests of the orvelkam command share: running the built program on small generated
// files, and the reference, the same processing through our host library.
#pragma once

#include <cairo.h>
#include <expat.h>
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "memory_limit_child.h"
#include "test_host.h"

extern char** environ;

namespace orvelkam::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Running the program

struct ToolRun {
    int code = -1;
    std::string out, err;
};

inline std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs the program as the unprivileged user "nobody", as CI runs as root.
inline const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};

// Starts orvelkam with `args`, its output going to `out_path` and `err_path`, through the
// command `launcher` when it is not empty; the environment is ours without ORVELKAM_CLAP,
// plus `env`. Returns the process id, or 0.
inline pid_t start_tool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& out_path, const std::string& err_path,
                        const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> argv_text = launcher;
    argv_text.push_back(ORVELKAM_TOOL_PATH);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ORVELKAM_CLAP=", 14) != 0) env_text.push_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline int wait_for(pid_t pid) {
    int status = 0;
    if (pid == 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline ToolRun run_tool(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {},
                        const std::vector<std::string>& launcher = {}) {
    static int serial = 0;
    const fs::path capture =
        fs::temp_directory_path() /
        ("orvelkam-tool-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    const std::string out_path = capture.string() + ".out", err_path = capture.string() + ".err";
    ToolRun run;
    run.code = wait_for(start_tool(args, env, out_path, err_path, launcher));
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return run;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// Audio files

struct Audio {
    int rate = 0, channels = 0, format = 0;
    std::vector<float> samples;  // interleaved, full scale ±1
    int64_t frames() const {
        return channels ? static_cast<int64_t>(samples.size()) / channels : 0;
    }
};

// A mix of tones and noise at -10 dBFS: loud enough to hear every band, never clipping.
inline Audio test_signal(int rate, int channels, double seconds) {
    Audio a;
    a.rate = rate;
    a.channels = channels;
    const int64_t n = static_cast<int64_t>(rate * seconds);
    uint32_t state = 12345;
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int ch = 0; ch < channels; ++ch) {
            state = state * 1664525u + 1013904223u;
            const double noise = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
            const double tone = std::sin(2 * M_PI * 97 * t + ch) +
                                0.6 * std::sin(2 * M_PI * 1234 * t) +
                                0.4 * std::sin(2 * M_PI * 7777 * t);
            a.samples.push_back(static_cast<float>(0.1 * tone + 0.1 * noise));
        }
    }
    return a;
}

inline void write_audio(const fs::path& path, const Audio& a, int format) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = a.channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_writef_float(f, a.samples.data(), a.frames()), a.frames());
    sf_close(f);
}

inline Audio read_audio(const fs::path& path) {
    Audio a;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return a;
    }
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.format = info.format;
    // Read to the end rather than trust info.frames: a stream written through a pipe
    // (FLAC) does not know its length.
    std::vector<float> block(static_cast<size_t>(4096 * info.channels));
    for (sf_count_t n; (n = sf_readf_float(f, block.data(), 4096)) > 0;)
        a.samples.insert(a.samples.end(), block.begin(), block.begin() + n * info.channels);
    sf_close(f);
    return a;
}

inline std::vector<int> read_ints(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int> samples(static_cast<size_t>(info.frames * info.channels));
    sf_readf_int(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

// ---------------------------------------------------------------------------
// The reference: the same samples through the plug-in, driven by the host library.

struct PluginSetup {
    std::string state_text;                          // loaded first when not empty
    std::vector<std::pair<clap_id, double>> values;  // then these, in order
};

inline std::unique_ptr<ClapPlugin> configured_plugin(const Host& host, const PluginSetup& setup) {
    const clap_plugin_factory_t* factory = plugin_factory();
    if (!factory) return nullptr;
    auto plugin = ClapPlugin::create(*factory, host, kPluginId);
    if (!plugin || !plugin->init()) {
        ADD_FAILURE() << "cannot create the plug-in";
        return nullptr;
    }
    if (!setup.state_text.empty()) EXPECT_TRUE(plugin->load_state(setup.state_text));
    for (auto [id, value] : setup.values) plugin->flush(EventList{{0, id, value}});
    return plugin;
}

// `tail`: the plug-in's reported tail appended; `extra_frames`: that many more of silence.
inline Audio reference(const Audio& in, const PluginSetup& setup, bool tail,
                       int64_t extra_frames = 0) {
    Host host;
    auto plugin = configured_plugin(host, setup);
    Audio out;
    if (!plugin) return out;
    out.rate = in.rate;
    out.channels = in.channels;
    constexpr uint32_t kBlock = 512;
    EXPECT_TRUE(plugin->activate(in.rate, 1, kBlock));
    EXPECT_TRUE(plugin->start_processing());
    AudioBuffers buffers(kBlock);
    int64_t total = in.frames() + (tail ? plugin->tail_samples().value_or(0) : 0) + extra_frames;
    for (int64_t at = 0; at < total; at += kBlock) {
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kBlock, total - at));
        for (uint32_t ch = 0; ch < 2; ++ch) {
            const int from = in.channels == 1 ? 0 : static_cast<int>(ch);  // mono as dual mono
            for (uint32_t i = 0; i < n; ++i) {
                const int64_t frame = at + i;
                buffers.input(ch)[i] =
                    frame < in.frames()
                        ? in.samples[static_cast<size_t>(frame * in.channels + from)]
                        : 0.0f;
            }
        }
        plugin->process(buffers, n);
        for (uint32_t i = 0; i < n; ++i)
            for (int ch = 0; ch < in.channels; ++ch)
                out.samples.push_back(buffers.output(static_cast<uint32_t>(ch))[i]);
    }
    return out;
}

// One band of the eight, the others switched off by the state load.
inline std::string one_band_equalization(const std::string& art, double f, double db, double q) {
    std::ostringstream text;
    text << "{\"art\": \"tanvik-entzerrung\", \"baender\": [{\"art\": \"" << art
         << "\", \"f\": " << f << ", \"db\": " << db << ", \"q\": " << q << ", \"ein\": true}]}";
    return text.str();
}

// ---------------------------------------------------------------------------
// Fixture: a fresh folder per test.

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_empty_profile();
        dir = fs::temp_directory_path() /
              ("orvelkam-tool-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string& name) const { return dir / name; }
    std::string path(const std::string& name) const { return file(name).string(); }
    fs::path write_text(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }
    // Everything in the folder, to show that a refused command left nothing behind.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

inline const std::string kExampleEqualization =
    std::string(ORVELKAM_EXAMPLES_DIR) + "/entzerrung.json";

// Device nodes, other owners and setpriv need root, as CI has; elsewhere these tests skip.
#define SKIP_UNLESS_ROOT()

// The info row of the parameter named `name`, split at runs of blanks.
inline std::string info_row(const std::string& info, const std::string& name) {
    for (const auto& line : lines_of(info))
        if (line.find("  " + name + " ") != std::string::npos) return line;
    return {};
}

}  // namespace orvelkam::test
