// The orvelkam command, end to end: the built program on small generated files, its
// results compared with the same processing through our host library.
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

// POSIX leaves this declaration to the program. start_tool copies the list at each call, so a
// change that a test makes to its own environment reaches the next child.
extern char** environ;

namespace orvelkam::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Running the program

struct ToolRun {
    // Stays -1 until wait_for has delivered a result, a value that no exit code or signal can
    // produce.
    int code = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string and no test failure, so a caller that must
// tell missing from empty needs a check of its own. Binary mode and the copy through the stream
// buffer keep every byte, which the tests that compare whole files depend on.
std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs the program as the unprivileged user "nobody", as CI runs as root.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// Starts orvelkam with `args`, its output going to `out_path` and `err_path`, through the
// command `launcher` when it is not empty; the environment is ours without ORVELKAM_CLAP,
// plus `env`. Returns the process id, or 0.
pid_t start_tool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& out_path, const std::string& err_path,
                 const std::vector<std::string>& launcher = {}) {
    // The launcher's words come first and the program's path follows as an ordinary argument. With
    // an empty launcher the program itself is argv[0]; with kAsNobody the child is setpriv, which
    // then runs the rest of the line.
    std::vector<std::string> argv_text = launcher;
    argv_text.push_back(ORVELKAM_TOOL_PATH);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go into the strings of argv_text, so that vector must be complete before this
    // loop. A later push_back could move the strings and leave argv pointing at freed memory. The
    // same order holds for env_text and envp below.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // Dropping an inherited ORVELKAM_CLAP keeps the developer's own setting from choosing the
    // module under test; a test that wants one passes it in `env`. The 14 is the length of
    // "ORVELKAM_CLAP=" with its equals sign, so a longer variable name that begins alike is kept.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ORVELKAM_CLAP=", 14) != 0) env_text.push_back(*e);
    // Other variables are not replaced but appended: a name that is already inherited would stand
    // in the list twice.
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened in the child before it runs. Standard input is left alone, so
    // the child shares that of the test. O_TRUNC lets a test reuse one capture path, and a path to
    // a device node works just as well as a file.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    // posix_spawnp returns an error number rather than setting errno, and `pid` is unspecified
    // after a failure. It is set to 0 here so that callers have one value to test for. With a
    // launcher, only the launcher's own start is checked at this point.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and reaps it, so it can be called once for a process id. A normal
// end gives the exit code and a death by signal gives 128 plus the signal's number, as a shell
// reports it: SIGINT, number 2, becomes 130.
int wait_for(pid_t pid) {
    int status = 0;
    // The check for 0 must come before waitpid, where a process id of 0 would mean a child of the
    // caller's process group and could collect some other one.
    if (pid == 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the program to its end and gathers its exit code and both outputs. The outputs go to files
// rather than pipes, so the program can print any amount without blocking while nobody reads.
ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::vector<std::string>& launcher = {}) {
    // The counter and the process id together give each call its own capture files, also when
    // several test programs run at once. It is not synchronized, so calls must come from one
    // thread.
    static int serial = 0;
    // The captures lie beside the test's own folder, not in it, so they cannot turn up in
    // ToolTest::listing() or upset its before and after comparison.
    const fs::path capture =
        fs::temp_directory_path() /
        ("orvelkam-tool-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    const std::string out_path = capture.string() + ".out", err_path = capture.string() + ".err";
    ToolRun run;
    // The wait has to finish before the files are read, or the text could be incomplete.
    run.code = wait_for(start_tool(args, env, out_path, err_path, launcher));
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return run;
}

// A final newline adds no empty line: "a\nb\n" gives two lines and "" gives none. The tests that
// count lines depend on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// Audio files

struct Audio {
    // `format` is libsndfile's word, major format and sample format joined by "|". read_audio
    // fills it in; test_signal leaves it 0, because write_audio takes the format as an argument.
    int rate = 0, channels = 0, format = 0;
    std::vector<float> samples;  // interleaved, full scale ±1
    // A frame holds one sample of each channel, so 9600 stereo samples are 4800 frames. A default
    // Audio, as returned after a failed read, has no channels and counts 0 frames instead of
    // dividing by zero.
    int64_t frames() const {
        return channels ? static_cast<int64_t>(samples.size()) / channels : 0;
    }
};

// A mix of tones and noise at -10 dBFS: loud enough to hear every band, never clipping.
Audio test_signal(int rate, int channels, double seconds) {
    // The result depends only on the arguments, since the noise starts from a fixed state, so a
    // test can build the same signal again. The sum is bounded by 0.1 * (1 + 0.6 + 0.4) + 0.1 *
    // 0.5 = 0.25 of full scale.
    Audio a;
    a.rate = rate;
    a.channels = channels;
    const int64_t n = static_cast<int64_t>(rate * seconds);
    uint32_t state = 12345;
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int ch = 0; ch < channels; ++ch) {
            // A linear congruential generator on uint32_t, whose overflow is defined and serves as
            // the modulus. It advances once per sample and not once per frame, so the channels get
            // different noise.
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 lie from 0 up to but not including 1, so the noise
            // lies from -0.5 up to but not including 0.5. The lower bits of such a generator
            // repeat soonest and are dropped.
            const double noise = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
            // The channel number shifts the phase of the 97 Hz tone. Left and right therefore
            // differ, and an output with swapped or merged channels cannot equal the reference.
            const double tone = std::sin(2 * M_PI * 97 * t + ch) +
                                0.6 * std::sin(2 * M_PI * 1234 * t) +
                                0.4 * std::sin(2 * M_PI * 7777 * t);
            a.samples.push_back(static_cast<float>(0.1 * tone + 0.1 * noise));
        }
    }
    return a;
}

// An ASSERT leaves only the function it is in, so after a failure here the calling test goes on
// with a missing or short file. The failure is recorded all the same.
void write_audio(const fs::path& path, const Audio& a, int format) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = a.channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Without this setting libsndfile may wrap a float beyond full scale when it converts to
    // integers, turning a peak into the opposite sign. With it the value stops at the end of the
    // range.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_writef_float(f, a.samples.data(), a.frames()), a.frames());
    // Closing completes the header and flushes the data; the file may not be read by the program
    // before that.
    sf_close(f);
}

// A failed open is reported and an Audio without samples returned. ADD_FAILURE is used because an
// ASSERT works only in a function that returns void, so callers that index into the samples must
// compare sizes first.
Audio read_audio(const fs::path& path) {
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
    // The read counts in frames and the vector in samples, hence the product with the channels.
    // The last block is usually short, for example 4096 and then 904 for 5000 frames, and a count
    // of 0 ends the loop.
    for (sf_count_t n; (n = sf_readf_float(f, block.data(), 4096)) > 0;)
        a.samples.insert(a.samples.end(), block.begin(), block.begin() + n * info.channels);
    sf_close(f);
    return a;
}

// Reads integers directly, so that no conversion to float can hide or add a difference. libsndfile
// scales each sample to the full range of an int, which lets files of the same width be compared
// value by value. Unlike read_audio it takes the length from the header, and it returns an empty
// vector, without a test failure, if the file does not open.
std::vector<int> read_ints(const fs::path& path) {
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
    // The order matters: a loaded state sets the whole equalization, so values applied before it
    // would be lost. This mirrors the command, where --set takes effect after --eq.
    std::string state_text;                          // loaded first when not empty
    std::vector<std::pair<clap_id, double>> values;  // then these, in order
};

// The Host has to outlive the returned plug-in. Callers get this by declaring the Host first,
// since locals are destroyed in reverse order. The result may be null, so each caller checks it
// before use.
std::unique_ptr<Plugin> configured_plugin(const Host& host, const PluginSetup& setup) {
    const clap_plugin_factory_t* factory = plugin_factory();
    if (!factory) return nullptr;
    auto plugin = Plugin::create(*factory, host, kPluginId);
    if (!plugin || !plugin->init()) {
        ADD_FAILURE() << "cannot create the plug-in";
        return nullptr;
    }
    if (!setup.state_text.empty()) EXPECT_TRUE(plugin->load_state(setup.state_text));
    // Each value travels in an event list of its own at time 0, so a later value for the same
    // parameter wins, as a repeated --set would.
    for (auto [id, value] : setup.values) plugin->flush(EventList{{0, id, value}});
    return plugin;
}

// `tail`: the plug-in's reported tail appended; `extra_frames`: that many more of silence.
Audio reference(const Audio& in, const PluginSetup& setup, bool tail, int64_t extra_frames = 0) {
    // Computes what a render should contain: it sets the plug-in up like the command line under
    // test, feeds it the input in blocks, then silence for the tail, and collects the output. A
    // null plug-in gives an Audio without samples, which then fails the caller's size comparison.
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
    // The tail is asked for after activation, because it is a number of samples and can depend on
    // the rate. `total` counts frames and not samples, as the loop below does.
    int64_t total = in.frames() + (tail ? plugin->tail_samples().value_or(0) : 0) + extra_frames;
    for (int64_t at = 0; at < total; at += kBlock) {
        // The last block holds what is left: 1000 frames are processed as 512 and then 488. This
        // keeps the output exactly `total` frames long.
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kBlock, total - at));
        for (uint32_t ch = 0; ch < 2; ++ch) {
            // The plug-in is always driven in stereo. A mono file goes into both inputs, and
            // further down only as many outputs as the file has channels are kept, so mono comes
            // back as the left output. Inputs of more than two channels are not covered here.
            const int from = in.channels == 1 ? 0 : static_cast<int>(ch);  // mono as dual mono
            for (uint32_t i = 0; i < n; ++i) {
                // Positions at or past the end of the input are filled with zeros. The buffers are
                // reused from block to block, so leaving them alone would feed old audio into the
                // tail.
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
std::string one_band_equalization(const std::string& art, double f, double db, double q) {
    // Builds the JSON text by hand. `art` goes in unescaped and must be a plain type word. The
    // stream prints six significant digits, so a q of 0.7071068 is written as 0.707107, which is
    // far inside the tolerances of the tests that use it.
    std::ostringstream text;
    text << "{\"art\": \"tanvik-entzerrung\", \"baender\": [{\"art\": \"" << art
         << "\", \"f\": " << f << ", \"db\": " << db << ", \"q\": " << q << ", \"ein\": true}]}";
    return text.str();
}

// ---------------------------------------------------------------------------
// Fixture: a fresh folder per test.

class ToolTest : public ::testing::Test {
protected:
    // Runs before each test body, so every test starts with its own empty folder and cannot see
    // files of another.
    void SetUp() override {
        use_empty_profile();
        // The process id keeps test programs that run at the same time apart, and the test's name
        // keeps the tests of one program apart.
        dir = fs::temp_directory_path() /
              ("orvelkam-tool-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a folder of the same name behind; its files would
        // spoil the listings.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string& name) const { return dir / name; }
    // The program takes its arguments as strings, hence this twin of file(). Neither one creates
    // anything.
    std::string path(const std::string& name) const { return file(name).string(); }
    fs::path write_text(const std::string& name, const std::string& text) const {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the text is on disk before the path is returned. An existing file is overwritten, and a
        // missing subfolder is not created.
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }
    // Everything in the folder, to show that a refused command left nothing behind.
    std::vector<std::string> listing() const {
        // Names only and only of the top level: a change inside a subfolder, or of a file's
        // content, does not show here. Tests that care about content compare the bytes as well.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // The order of directory iteration is unspecified; sorted lists can be compared with ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

const std::string kExampleEqualization = std::string(ORVELKAM_EXAMPLES_DIR) + "/entzerrung.json";

// ---------------------------------------------------------------------------
// Rendering

struct AudioSpec {
    int format, rate, channels;
};

struct RenderCase {
    const char* name;
    AudioSpec in;
    const char* out_name;
    // Compared with the whole format word of the file that was written, so both the container and
    // the sample format must match.
    int out_format;                    // what OUT must be
    std::vector<std::string> options;  // besides IN and OUT
    // This is the same request as `options`, expressed for the host library. The two are written
    // by hand, so a change to one needs the same change in the other. Bands count from 1 in the
    // options and from 0 in band_param_id: "Band 3 Verstärkung" is band_param_id(2, kGain).
    PluginSetup setup;                 // what the options mean, for the reference
};

// Half a step of an integer format's resolution; 0 for float, which must match bit for bit.
double half_step(int format) {
    // The mask drops the container, so WAV, FLAC and AIFF of one width share a limit. For 16 bits
    // that is 0.5 / 32768, about 1.53e-5. The default also covers 64-bit float, which must equal
    // the reference exactly once it is read back as float.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return 0.5 / 32768;
    case SF_FORMAT_PCM_24: return 0.5 / 8388608;
    default: return 0;
    }
}

// Each case renders a file and runs the same samples through reference(), then compares format,
// rate, channels, length and at last each sample. The table spans containers, widths, mono and
// stereo, and the ways to set parameters, so a fault in any conversion shows as a difference.
TEST_F(ToolTest, RenderEqualsTheSameProcessingThroughTheHostLibrary) {
    const std::string example = slurp(kExampleEqualization);
    const std::string& eq = kExampleEqualization;
    constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                  kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // clang-format off
  const std::vector<RenderCase> cases = {
      {"float WAV with the example equalization", {kWavFloat, 48000, 2}, "out.wav", kWavFloat,
       {"--eq", eq}, {example, {}}},
      {"16-bit FLAC stays 16-bit FLAC", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2}, "out.flac",
       SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {"--eq", eq}, {example, {}}},
      {"16-bit without dither rounds to the nearest step", {kWav16, 44100, 2}, "out.wav", kWav16,
       {"--no-dither", "--eq", eq}, {example, {}}},
      {"--bits 24 into FLAC", {kWav16, 44100, 2}, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
       {"--bits", "24", "--eq", eq}, {example, {}}},
      {"--bits f64 into WAV", {kWav16, 44100, 2}, "out.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
       {"--bits", "f64", "--eq", eq}, {example, {}}},
      {"--bits 16 from float", {kWavFloat, 48000, 2}, "out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
       {"--bits", "16", "--eq", eq}, {example, {}}},
      {"mono, with --set by German name and text", {kWav16, 22050, 1}, "out.wav", kWav16,
       {"--set", "Band 3 Verstärkung=+6 dB", "--set", "Band 1 Art=Hochpass", "--set", "Band 1 Frequenz=120"},
       {"", {{band_param_id(2, kGain), 6.0}, {band_param_id(0, kType), 3.0}, {band_param_id(0, kFrequency), 120.0}}}},
      {"--set after --eq wins", {kWavFloat, 96000, 2}, "out.wav", kWavFloat,
       {"--eq", eq, "--set", "Band 4 Güte=4", "--set", "Ausgang=-2.5 dB"},
       {example, {{band_param_id(3, kQ), 4.0}, {kOutputGainId, -2.5}}}},
      {"float into FLAC becomes 24-bit", {kWavFloat, 48000, 2}, "out.flac",
       SF_FORMAT_FLAC | SF_FORMAT_PCM_24, {"--eq", eq}, {example, {}}},
      {"no extension keeps the input's format", {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 44100, 2}, "out",
       SF_FORMAT_AIFF | SF_FORMAT_PCM_24, {"--eq", eq}, {example, {}}},
      {"--tail appends the plug-in's tail", {kWavFloat, 48000, 2}, "out.wav", kWavFloat,
       {"--tail", "--set", "Band 8 Güte=20", "--set", "Band 8 Verstärkung=12"},
       {"", {{band_param_id(7, kQ), 20.0}, {band_param_id(7, kGain), 12.0}}}},
  };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input has no extension, so its format must be recognised by content. The case whose
        // output has no extension either shows that the input's format is then carried over.
        write_audio(file("in"), test_signal(c.in.rate, c.in.channels, 0.3), c.in.format);
        // Storing as 16 bits changes the samples. The program sees the changed ones, so the
        // reference must start from them and not from test_signal's floats.
        const Audio in = read_audio(file("in"));  // what the file holds after its own rounding
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path("in"), path(c.out_name)});
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;

        const Audio out = read_audio(file(c.out_name));
        const bool tail =
            std::find(c.options.begin(), c.options.end(), "--tail") != c.options.end();
        const Audio expected = reference(in, c.setup, tail);
        EXPECT_EQ(out.format, c.out_format);
        EXPECT_EQ(out.rate, c.in.rate);
        EXPECT_EQ(out.channels, c.in.channels);
        // This stops the test on a mismatch, because the loop below indexes both vectors with one
        // counter.
        ASSERT_EQ(out.samples.size(), expected.samples.size());
        size_t worst = 0;
        double worst_error = 0;
        for (size_t i = 0; i < out.samples.size(); ++i) {
            // The largest error is kept with its position, so a failure prints one telling sample
            // instead of thousands of lines.
            const double error =
                std::fabs(static_cast<double>(out.samples[i]) - expected.samples[i]);
            if (error > worst_error) worst_error = error, worst = i;
        }
        // 16-bit output is dithered unless told not to: up to one more step either way.
        const bool dithered =
            (c.out_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
            std::find(c.options.begin(), c.options.end(), "--no-dither") == c.options.end();
        // Triangular dither adds up to one step and rounding up to half a step, together 1.5 steps
        // or three half steps; for 16 bits that is about 4.58e-5. The factor 1 + 1e-9 allows for
        // rounding in the limit itself, and with a limit of 0 it changes nothing, so float stays
        // exact.
        EXPECT_LE(worst_error, half_step(c.out_format) * (dithered ? 3 : 1) * (1 + 1e-9))
            << "sample " << worst << ": " << out.samples[worst] << " vs "
            << expected.samples[worst];
        // A later case that wrote nothing must not find this file and pass with it.
        fs::remove(file(c.out_name));
    }
}

// The plug-in takes a list without its "]", or without any band, as the format allows;
// the command says so, and the summary names what was applied.
TEST_F(ToolTest, AnEqualizationWithoutBandsOrCutOffIsReportedAndTheSummaryNamesIt) {
    // The audio hardly matters here; the cases differ in the equalization's text, which is
    // rewritten to the same eq.json each time.
    write_audio(file("in.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string head = R"({"v":1,"art":"tanvik-entzerrung","baender":[)";
    const std::string band = R"({"art":"glocke","f":100,"db":3})";
    // The expected summaries contain "1 band;" with its semicolon, which "1 bands" would not
    // match, and "0 bands" in the plural. The last case has a name in its file, so the name comes
    // first and the file's own name follows in brackets.
    const struct {
        const char* name;
        std::string text;
        const char* warns;  // empty: no warning
        const char* summary;
    } cases[] = {
        // clang-format off
      {"cut off after the list opened", head, "no closing \"]\" (is the file cut off?); ORVELKAM read no band", "eq.json, 0 bands"},
      {"cut off after a band", head + band, "no closing \"]\" (is the file cut off?); ORVELKAM read 1 band", "eq.json, 1 band;"},
      {"an empty list", head + "]}", "holds no band; ORVELKAM switched all eight bands off", "eq.json, 0 bands"},
      {"three bands", head + band + "," + band + "," + band + "]}", "", "eq.json, 3 bands"},
      {"a named equalization", slurp(kExampleEqualization), "", "\"Beispiel: warm und klar\" (eq.json, 8 bands)"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text("eq.json", c.text);
        const ToolRun run =
            run_tool({"render", "--eq", path("eq.json"), path("in.wav"), path("out.wav")});
        EXPECT_EQ(run.code, 0) << run.err;
        // `warns` is a const char*, so it is turned into a string to test its text. An empty one
        // demands that the word "warning" appears nowhere.
        if (std::string(c.warns).empty()) EXPECT_EQ(run.err.find("warning"), std::string::npos);
        else EXPECT_NE(run.err.find(c.warns), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(std::string("; equalization ") + c.summary), std::string::npos)
            << run.err;
    }
}

// A narrow low band rings far longer than the tail the plug-in reports; --tail=auto
// renders until it has rung out, --tail=SECONDS exactly as long as asked.
TEST_F(ToolTest, TailRingsOutOrLastsAsLongAsAsked) {
    // Float in and float out, so nothing is rounded on the way and the comparison at the end can
    // be exact.
    write_audio(file("in.wav"), test_signal(48000, 2, 0.2), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Audio in = read_audio(file("in.wav"));
    // A band at 20 Hz with Q 30 is less than 1 Hz wide (20 / 30 is about 0.67), and so narrow a
    // filter takes seconds to die away. That is what separates the cases: 0.1 s of tail cuts it
    // off clearly.
    const std::vector<std::string> ringing = {"--set", "Band 1 Frequenz=20",
                                              "--set", "Band 1 Güte=30",
                                              "--set", "Band 1 Verstärkung=+12 dB"};
    const PluginSetup setup{"",
                            {{band_param_id(0, kFrequency), 20.0},
                             {band_param_id(0, kQ), 30.0},
                             {band_param_id(0, kGain), 12.0}}};
    // The lengths are frames at 48000 Hz: 1.5 s is 72000, and 4800 is 0.1 s. `ends_quiet` is false
    // for the fixed lengths, which stop on time whatever the level is.
    const struct {
        const char* option;
        int64_t frames;  // appended; -1: until quiet
        bool ends_quiet;
    } cases[] = {
        {"--tail", 4800, false},  // what the plug-in reports: cut off while ringing
        {"--tail=auto", -1, true},
        {"--tail=1.5", 72000, false},
        {"--tail=0", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::vector<std::string> args = {"render", c.option};
        args.insert(args.end(), ringing.begin(), ringing.end());
        args.insert(args.end(), {path("in.wav"), path("out.wav")});
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio out = read_audio(file("out.wav"));
        // Frames are independent of the channel count; a negative number would mean that input was
        // lost.
        const int64_t appended = out.frames() - in.frames();
        if (c.frames >= 0) EXPECT_EQ(appended, c.frames);
        else EXPECT_GT(appended, 48000) << "rings for seconds";
        double last_peak = 0;  // of the last 100 ms
        // 9600 samples are 4800 stereo frames, which is 100 ms at 48 kHz. The inner min keeps the
        // unsigned subtraction from wrapping if the output is shorter than that.
        for (size_t i = out.samples.size() - std::min<size_t>(out.samples.size(), 9600);
             i < out.samples.size(); ++i)
            last_peak = std::max(last_peak, std::fabs(static_cast<double>(out.samples[i])));
        if (c.ends_quiet) {
            EXPECT_LT(last_peak, 1e-6) << "below -120 dBFS";
            // The length was chosen by the program in this case, so the summary has to tell it.
            EXPECT_NE(run.err.find("; tail "), std::string::npos) << run.err;
        } else if (c.frames == 4800) {
            // This guards the premise of the test: were the band quiet by now, --tail and
            // --tail=auto would not differ in a way that matters.
            EXPECT_GT(last_peak, 1e-3) << "the plug-in's tail stops while it rings";
        }
        // And it is the plug-in's own processing of that much silence.
        const Audio expected = reference(in, setup, false, appended);
        ASSERT_EQ(out.samples.size(), expected.samples.size());
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing both vectors.
        EXPECT_TRUE(out.samples == expected.samples);
    }
    // A tail that is neither "auto" nor a number is an error of the command line, exit code 2.
    EXPECT_EQ(run_tool({"render", "--tail=soon", path("in.wav"), path("out2.wav")}).code, 2);
}

// With the default settings the plug-in passes audio unchanged, so integer files must
// come back bit for bit: any error of scale or rounding in reading or writing shows.
TEST_F(ToolTest, FlatRenderGivesIntegerFilesBackUnchanged) {
    // No option is given, so each output format has to follow from the input and the extension.
    // The cases cover signed and unsigned samples and both byte orders.
    const struct {
        const char* name;
        int format;
        const char* out_name;
    } cases[] = {
        {"16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav"},
        {"24-bit FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "out.flac"},
        {"8-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "out.wav"},
        {"16-bit AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out.aiff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Audio signal = test_signal(44100, 2, 0.2);
        // Samples 10 and 11 are the left and right of frame 5. Integer ranges are not symmetric:
        // 16 bits run from -32768 to 32767, so the two ends are where an error of scale shows
        // first.
        signal.samples[10] = 1.0f;  // full scale both ways
        signal.samples[11] = -1.0f;
        write_audio(file("in"), signal, c.format);
        const ToolRun run = run_tool({"render", path("in"), path(c.out_name)});
        ASSERT_EQ(run.code, 0) << run.err;
        const std::vector<int> in = read_ints(file("in")), out = read_ints(file(c.out_name));
        ASSERT_EQ(in.size(), out.size());
        size_t differ = 0;
        // A comparison counts as 0 or 1, so this gives the number of samples that differ, and a
        // failure prints one number.
        for (size_t i = 0; i < in.size(); ++i) differ += in[i] != out[i];
        EXPECT_EQ(differ, 0u) << "of " << in.size() << " samples";
        EXPECT_EQ(read_audio(file(c.out_name)).format, c.format);
        // The full-scale samples of the input are the largest values the format holds, and giving
        // them back unchanged is no clipping.
        EXPECT_EQ(run.err.find("clipped"), std::string::npos) << "nothing clipped: " << run.err;
    }
}

// An input without audio gives a file without audio that readers take, in every format
// that can hold none; the one that cannot (Opus) is refused.
TEST_F(ToolTest, AnInputWithoutAudioGivesAReadableEmptyFile) {
    // The initializer fills rate, channels, format and samples in this order. With no samples,
    // frames() is 0 and write_audio produces a header only.
    write_audio(file("empty.wav"), Audio{48000, 2, 0, {}}, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const struct {
        const char* out_name;
        int major;  // 0: refused with exit 4
    } cases[] = {
        {"out.wav", SF_FORMAT_WAV},   {"out.flac", SF_FORMAT_FLAC},
        {"out.aiff", SF_FORMAT_AIFF}, {"out.ogg", SF_FORMAT_OGG},
        {"out.caf", SF_FORMAT_CAF},   {"out.w64", SF_FORMAT_W64},
        {"out.rf64", SF_FORMAT_RF64}, {"out.au", SF_FORMAT_AU},
        {"out.mp3", SF_FORMAT_MPEG},  {"out.opus", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_name);
        const ToolRun run = run_tool({"render", "-q", path("empty.wav"), path(c.out_name)});
        // A refused case must not even leave an empty output, so existence is checked in place of
        // content.
        if (c.major == 0) {
            EXPECT_EQ(run.code, 4) << run.err;
            EXPECT_NE(run.err.find("without audio"), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(file(c.out_name)));
            continue;
        }
        EXPECT_EQ(run.code, 0) << run.err;
        // read_audio records a failure if libsndfile does not accept the file, which is the real
        // point: an empty file must still have a valid header.
        const Audio out = read_audio(file(c.out_name));
        // Only the container is compared, since the table leaves the sample format open.
        EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, c.major);
        EXPECT_EQ(out.frames(), 0);
        EXPECT_EQ(out.rate, 48000);
    }
}

// Reading is independent of writing: MP3 in, any format out, and ".mp3" out.
TEST_F(ToolTest, Mp3GoesToAnyFormatAndAnyFormatToMp3) {
    constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    // The fields are frames, rate, channels, format, sections and seekable. libsndfile can be
    // built without MP3, and only asking it at run time tells; without MP3 the test is skipped
    // rather than failed.
    SF_INFO check{0, 44100, 2, kMp3, 0, 0};
    if (!sf_format_check(&check)) GTEST_SKIP() << "this libsndfile has no MP3";
    write_audio(file("in.mp3"), test_signal(44100, 2, 0.5), kMp3);
    write_audio(file("in.wav"), test_signal(44100, 2, 0.5), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // A lossy input has no width of its own to keep, so WAV and AIFF become float. FLAC, which has
    // no float, becomes 24-bit.
    const struct {
        const char* in;
        const char* out;
        int format;
    } cases[] = {
        {"in.mp3", "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"in.mp3", "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"in.mp3", "out.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {"in.mp3", "out.mp3", kMp3},
        {"in.wav", "out.mp3", kMp3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " to " + c.out);
        const ToolRun run = run_tool({"render", "-q", path(c.in), path(c.out)});
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio out = read_audio(file(c.out));
        EXPECT_EQ(out.format, c.format);
        // The 0.5 s input has 22050 frames. MP3 works in fixed blocks and may add or lose some at
        // the ends, so only a lower bound of 14700 is asked for.
        EXPECT_GT(out.frames(), 44100 / 3);
        fs::remove(file(c.out));
    }
}

// The level of the harmonics 2 … 10 of a tone on bin `bin` of an N-point transform, as a
// fraction of full scale (single-bin DFTs: the tone sits exactly on its bin).
double loudest_harmonic(const std::vector<float>& mono, size_t bin) {
    // The whole vector is one transform, so it must span a whole number of periods of the tone.
    // Otherwise the tone itself would leak into the other bins and pass for harmonics.
    const size_t n = mono.size();
    double loudest = 0;
    // Starts at 2, since 1 is the tone itself. With bin 1365 the tenth harmonic is bin 13650,
    // below half of 65536, so none of them folds back onto another.
    for (size_t h = 2; h <= 10; ++h) {
        double re = 0, im = 0;
        for (size_t i = 0; i < n; ++i) {
            // The integer remainder keeps the angle within one turn. Sine and cosine of a phase
            // that grows with i would lose precision, and the wanted levels lie around 1e-6. The
            // product stays below 10 * 1365 * 65536, about 8.9e8.
            const double phase = 2 * M_PI * static_cast<double>((h * bin * i) % n) / n;
            re += mono[i] * std::cos(phase);
            im -= mono[i] * std::sin(phase);
        }
        // A sine of amplitude A gives a sum of magnitude A * n / 2, so 2 / n turns the sum back
        // into the amplitude.
        loudest = std::max(loudest, 2 * std::hypot(re, im) / n);
    }
    return loudest;
}

// Shortening words to 16 bits: TPDF dither turns the rounding's harmonics into noise, and
// leaves what the grid holds exactly untouched.
TEST_F(ToolTest, SixteenBitOutputIsDitheredUnlessTheGridHoldsTheSample) {
    // 1365 * 48000 / 65536 is about 999.8 Hz. The bin is odd and the length a power of two, so the
    // tone meets each of the 65536 phases once and its rounding error does not settle into a
    // shorter pattern.
    constexpr size_t kN = 65536, kBin = 1365;  // about 1 kHz at 48 kHz
    Audio tone{48000, 1, 0, {}};
    for (size_t i = 0; i < kN; ++i)
        tone.samples.push_back(static_cast<float>(
            1e-4 * std::sin(2 * M_PI * static_cast<double>((kBin * i) % kN) / kN)));  // -80 dBFS
    write_audio(file("tone.wav"), tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // -110 dBFS is about 3.2e-6. It lies between what is expected with dither and without, so the
    // same limit serves both cases in opposite directions.
    const double limit = std::pow(10.0, -110 / 20.0);
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool below_limit;
    } cases[] = {
        {"dithered", {}, true},
        {"rounded without dither", {"--no-dither"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At -80 dBFS the tone is about 3.3 steps of 16 bits high, and 1 dB less makes it about
        // 2.9. So small a tone becomes a coarse staircase when it is merely rounded, which is rich
        // in harmonics.
        std::vector<std::string> args = {"render", "-q", "--bits", "16", "--set", "Ausgang=-1 dB"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path("tone.wav"), path("out.wav")});
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio out = read_audio(file("out.wav"));
        // The file is mono, so its samples are its frames and loudest_harmonic can take the vector
        // as it is. The exact length keeps the tone on its bin.
        ASSERT_EQ(out.samples.size(), kN);
        const double harmonic = loudest_harmonic(out.samples, kBin);
        if (c.below_limit) EXPECT_LT(harmonic, limit) << 20 * std::log10(harmonic) << " dBFS";
        else EXPECT_GT(harmonic, limit) << 20 * std::log10(harmonic) << " dBFS";
    }
    // The same render twice gives the same bits.
    const ToolRun again = run_tool({"render", "-q", "--bits", "16", "--set", "Ausgang=-1 dB",
                                    path("tone.wav"), path("again.wav")});
    ASSERT_EQ(again.code, 0);
    const ToolRun once = run_tool({"render", "-q", "--bits", "16", "--set", "Ausgang=-1 dB",
                                   path("tone.wav"), path("once.wav")});
    // Whole files are compared, so the dither noise must be the same in each run, and the header
    // may hold nothing that changes from run to run.
    EXPECT_EQ(slurp(file("again.wav")), slurp(file("once.wav")));

    // A width that does not exist is an error of the command line, exit 2. A known width that the
    // output format cannot hold is an error of the format, exit 4.
    const struct {
        std::vector<std::string> options;
        const char* out;
        int code;
    } refusals[] = {
        {{"--bits", "12"}, "out.wav", 2},
        {{"--bits", "f32"}, "out.flac", 4},
        {{"--bits", "16"}, "out.ogg", 4},
    };
    for (const auto& r : refusals) {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {path("tone.wav"), path(r.out)});
        EXPECT_EQ(run_tool(args).code, r.code) << r.options[1] << " " << r.out;
    }
}

// "-" is standard input or output, through real pipes; standard output carries only audio.
TEST_F(ToolTest, StandardStreamsCarryAudioThroughPipes) {
    write_audio(file("in.wav"), test_signal(44100, 2, 0.3), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("in.flac"), test_signal(44100, 2, 0.3), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_audio(file("in.caf"), test_signal(44100, 2, 0.3), SF_FORMAT_CAF | SF_FORMAT_PCM_16);
    // Counted from the file rather than computed from 0.3 s. All three inputs hold the same
    // signal, so one number serves every case.
    const int64_t frames = read_audio(file("in.wav")).frames();
    // bash feeds the program from a pipe, or takes its standard output through one; the
    // program's exit code is the pipeline's.
    const std::vector<std::string> from_pipe = {"bash", "-c", "cat \"$0\" | \"$@\"",
                                                path("in.wav")};
    const std::vector<std::string> flac_from_pipe = {"bash", "-c", "cat \"$0\" | \"$@\"",
                                                     path("in.flac")};
    const std::vector<std::string> caf_from_pipe = {"bash", "-c", "cat \"$0\" | \"$@\"",
                                                    path("in.caf")};
    // Here cat comes last, and without pipefail its success would hide a refusal by the program.
    // Standard error is not part of the pipe, so messages are still captured.
    const std::vector<std::string> into_pipe = {
        "bash", "-c", "set -o pipefail; \"$@\" | cat > \"$0\"", path("piped")};
    const struct {
        const char* name;
        std::vector<std::string> launcher;
        std::vector<std::string> args;
        int code;
        const char* result;  // the file that must hold the whole render
        const char* says;
    } cases[] = {
        // clang-format off
      {"IN from a pipe", from_pipe, {"render", "-", path("out.wav")}, 0, "out.wav", "out.wav: 0.30 s"},
      {"OUT into a pipe, FLAC", {into_pipe}, {"render", path("in.wav"), "-", "--format", "flac"}, 0, "piped", "standard output: 0.30 s"},
      {"OUT into a pipe, AU", {into_pipe}, {"render", path("in.wav"), "-", "--format", "au"}, 0, "piped", "standard output"},
      {"FLAC from a pipe", flac_from_pipe, {"render", "-", path("out.wav")}, 0, "out.wav", "out.wav: 0.30 s"},
      {"CAF is no pipe format", caf_from_pipe, {"render", "-", path("out.wav")}, 4, "", "but not CAF or W64"},
      {"WAV cannot go into a pipe", {into_pipe}, {"render", path("in.wav"), "-", "--format", "wav"}, 4, "", "a pipe, FIFO or socket"},
      {"OUT \"-\" needs --format", {}, {"render", path("in.wav"), "-"}, 2, "", "needs --format"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args, {}, c.launcher);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // A refused render has no complete file to read, and its `result` is empty.
        if (c.code != 0) continue;
        const Audio out = read_audio(file(c.result));
        // A format that cannot go back to its header cannot state the length when written into a
        // pipe. read_audio counts to the end of the data, so this shows that no frame was lost.
        EXPECT_EQ(out.frames(), frames);
        // Whole: the program reads it back without a read error.
        EXPECT_EQ(run_tool({"render", "-q", path(c.result), path("check.wav")}).code, 0);
        // Several cases write to the same name, so each has to create it anew.
        fs::remove(file(c.result));
    }
}

// IN... OUTDIR/: each file under its own name; one failure does not stop the others.
TEST_F(ToolTest, SeveralInputsGoIntoAFolderUnderTheirOwnNames) {
    // The two files differ in rate, channels, width and length, so nothing may be carried over
    // from one input to the next.
    write_audio(file("a.wav"), test_signal(44100, 2, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("b.flac"), test_signal(48000, 1, 0.3), SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    fs::create_directories(file("sub"));
    write_audio(file("sub/a.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The closing slash marks the last argument as a folder.
    const std::string out = path("out") + "/";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        // What may be in out/ afterwards. The case with the missing input still writes both others
        // and yet ends with exit 3. Two inputs of one name are refused before anything is written.
        std::vector<std::string> written;  // in out/, sorted
        std::vector<std::string> says;
    } cases[] = {
        // clang-format off
      {"two files", {"render", path("a.wav"), path("b.flac"), out}, 0, {"a.wav", "b.flac"},
       {path("out") + "/a.wav: 0.20 s", path("out") + "/b.flac: 0.30 s"}},
      {"a missing file in the middle", {"render", path("a.wav"), path("missing.wav"), path("b.flac"), out}, 3,
       {"a.wav", "b.flac"}, {"no such file: " + path("missing.wav"), "/b.flac: 0.30 s"}},
      {"--format names the extension", {"render", "--format", "flac", path("a.wav"), out}, 0, {"a.flac"}, {"/a.flac: 0.20 s"}},
      {"two inputs of one name", {"render", path("a.wav"), path("sub/a.wav"), out}, 2, {}, {"would both be written as"}},
      {"the folder must exist", {"render", path("a.wav"), path("b.flac"), path("nowhere") + "/"}, 9, {}, {"does not exist"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty folder for each case, so that `written` is the complete list and not a sum over
        // the cases.
        fs::remove_all(file("out"));
        fs::create_directories(file("out"));
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        for (const auto& part : c.says) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file("out")))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.written);
        // Each file must also open as audio and hold some frames, not merely exist.
        for (const auto& n : names) EXPECT_GT(read_audio(file("out") / n).frames(), 0) << n;
    }
}

// The summary goes to standard error, so that standard output can carry audio.
TEST_F(ToolTest, RenderEndsWithOneSummaryLineAndNoProgressBarWhenNotATerminal) {
    write_audio(file("in.wav"), test_signal(48000, 2, 0.5), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const ToolRun run =
        run_tool({"render", "--eq", kExampleEqualization, path("in.wav"), path("out.flac")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const auto lines = lines_of(run.err);
    // Exactly one line. It also shows that no progress bar was drawn, because standard error is a
    // file here and not a terminal.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    for (const char* part : {"0.50 s", "48000 Hz", "stereo", "peak in ", "dBFS, out ", "real time"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in: " << lines[0];

    const ToolRun quiet = run_tool({"render", "-q", path("in.wav"), path("out2.wav")});
    EXPECT_EQ(quiet.code, 0);
    // Joining both outputs checks in one step that -q silences them on success.
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(ToolTest, ClippingIsCountedOnlyForIntegerOutput) {
    // +12 dB around 1234 Hz drives the test signal past full scale.
    const PluginSetup boost{
        "", {{band_param_id(4, kFrequency), 1234.0}, {band_param_id(4, kGain), 12.0}}};
    // The same two settings as `boost`, in the command's words: band 5 has index 4.
    const std::vector<std::string> options = {"--set", "Band 5 Frequenz=1234", "--set",
                                              "Band 5 Verstärkung=+12 dB"};
    Audio loud = test_signal(48000, 2, 0.2);
    // test_signal stays within 0.25, so three times as much stays within 0.75 and the input file
    // itself does not clip. The 12 dB then make the 1234 Hz tone about four times larger and carry
    // the sum past 1.
    for (float& v : loud.samples) v *= 3;
    write_audio(file("in.wav"), loud, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Audio expected = reference(read_audio(file("in.wav")), boost, false);
    // Counts samples, not frames, that round to outside -32768 to 32767. A value of 0.99999 gives
    // 32767.67, rounds to 32768 and counts; exactly -1.0 gives -32768 and does not. Plain rounding
    // is used, without dither, so the program's count has to be taken the same way.
    size_t over = 0;
    for (float v : expected.samples)
        over += std::nearbyint(v * 32768.0) > 32767 || std::nearbyint(v * 32768.0) < -32768;
    // Without any overshoot the warning could not be tested, so the test stops if the signal or
    // the gain no longer produces one.
    ASSERT_GT(over, 0u);

    const struct {
        const char* out_name;
        bool warns;
    } cases[] = {{"out16.wav", true}, {"out16.flac", true}, {"float.caf", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_name);
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), options.begin(), options.end());
        // The output's width follows the input's, so a 16-bit input would give an integer CAF. A
        // float copy of the same samples leads to a float output, which can hold values above full
        // scale and must not warn.
        if (std::string(c.out_name) == "float.caf") {
            write_audio(file("in-float.wav"), read_audio(file("in.wav")),
                        SF_FORMAT_WAV | SF_FORMAT_FLOAT);
            args.push_back(path("in-float.wav"));
        } else {
            args.push_back(path("in.wav"));
        }
        args.push_back(path(c.out_name));
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        if (c.warns) {
            // The exact number is part of the text looked for, so both integer formats have to
            // report the count from the reference.
            EXPECT_NE(run.err.find("warning: " + std::to_string(over) + " samples clipped"),
                      std::string::npos)
                << run.err;
        } else {
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals: each its own exit code, and nothing left behind.

TEST_F(ToolTest, RefusalsHaveTheirOwnExitCodesAndLeaveNoFile) {
    write_audio(file("in.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("three.wav"), test_signal(44100, 3, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_text("notes.txt", "not audio at all\n");
    write_text("no-marker.json", "{\"baender\": [{\"art\": \"glocke\", \"f\": 100}]}");
    // The cases that fail only after OUT has been named use this file, to show that an existing
    // result survives. It is plain text, so a render that replaced it would be seen at once.
    write_text("old.wav", "the previous result");  // an OUT that exists already
    fs::create_directories(file("sub"));
    const std::string in_bytes = slurp(file("in.wav"));

    const std::string in = path("in.wav"), out = path("out.wav"), old = path("old.wav");
    // The codes by kind of error: 2 the command line, 3 an input that cannot be read, 4 an audio
    // or picture format, 5 a refused equalization, 6 an unknown parameter, 7 an unreadable value,
    // 8 the plug-in's module, 9 the output. Scripts can rely on these numbers, so a new refusal
    // should take the code of its kind.
    const struct {
        const char* name;
        int code;
        const char* says;
        std::vector<std::string> args;
    } cases[] = {
        // clang-format off
      {"missing input", 3, "no such file", {"render", path("missing.wav"), out}},
      {"input is a folder", 3, "folder", {"render", path("sub"), out}},
      {"input is not audio", 4, "not in an audio format", {"render", path("notes.txt"), out}},
      {"three channels", 4, "3 channels", {"render", path("three.wav"), out}},
      {"output format unknown", 4, "cannot write \".xyz\"", {"render", in, path("out.xyz")}},
      {"Opus at 44.1 kHz", 4, "Opus", {"render", in, path("out.opus")}},
      {"equalization missing", 3, "cannot read the equalization", {"render", "--eq", path("none.json"), in, old}},
      {"equalization refused", 5, "refused the equalization", {"render", "--eq", path("no-marker.json"), in, old}},
      {"unknown parameter", 6, "no parameter \"Band 9 Verstärkung\"", {"render", "--set", "Band 9 Verstärkung=3", in, old}},
      {"misspelt parameter", 6, "did you mean \"Band 3 Verstärkung\"", {"render", "--set", "Band 3 Verstarkung=3", in, out}},
      {"misspelt type", 7, "Hochpass", {"render", "--set", "Band 1 Art=Hochpas", in, old}},
      {"gain as a word", 7, "cannot read \"laut\"", {"render", "--set", "Ausgang=laut", in, out}},
      {"--set without =", 2, "NAME=TEXT", {"render", "--set", "Ausgang", in, out}},
      {"unknown option", 2, "unknown option --loud", {"render", "--loud", in, out}},
      {"one file only", 2, "needs IN and OUT", {"render", in}},
      {"block size zero", 2, "--block", {"render", "--block", "0", in, out}},
      {"no such plug-in", 8, "no plug-in file", {"render", "--plugin", path("nowhere.clap"), in, out}},
      {"plug-in is not a module", 8, "cannot load", {"render", "--plugin", path("notes.txt"), in, out}},
      {"OUT is IN", 9, "same file as IN", {"render", in, in}},
      {"OUT is IN by another name", 9, "same file as IN", {"render", in, path("sub") + "/../in.wav"}},
      {"OUT is a folder", 9, "is a folder", {"render", in, path("sub")}},
      {"OUT's folder is missing", 9, "cannot write into", {"render", in, path("nofolder") + "/out.wav"}},
      {"curve in an unknown picture format", 4, ".png or .svg", {"curve", path("curve.jpg")}},
      {"curve with nothing to write", 2, "needs a picture file", {"curve"}},
      {"curve with a refused equalization", 5, "refused", {"curve", "--eq", path("no-marker.json"), path("c.png")}},
      {"unknown command", 2, "unknown command", {"play", in}},
        // clang-format on
    };
    // Taken after all the files above exist and before the first case, as every case is compared
    // with it.
    const std::vector<std::string> before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Standard output may carry audio, so a refusal may not write there at all.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(listing(), before) << "a file was left behind or removed";
        EXPECT_EQ(slurp(file("old.wav")), "the previous result");
        // Needed for the cases where OUT is IN: the listing would look the same if the input had
        // been emptied.
        EXPECT_EQ(slurp(file("in.wav")), in_bytes);
    }
}

// Device nodes, other owners and setpriv need root, as CI has; elsewhere these tests skip.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root (device nodes, owners, setpriv)"

// ---------------------------------------------------------------------------
// What OUT is: a file is replaced whole, anything else is written through or refused.

std::string kind_of(const fs::path& path) {
    // lstat looks at the name itself, so a symbolic link is reported as "link" and not as the kind
    // of its target. The tests use this to see that a link was not replaced by a file. Any failure
    // of lstat reads as "missing".
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISDIR(st.st_mode)) return "folder";
    if (S_ISCHR(st.st_mode)) return "character device";
    if (S_ISBLK(st.st_mode)) return "block device";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISSOCK(st.st_mode)) return "socket";
    return "other";
}

// Opens a FIFO or accepts on a socket, then reads to the end, on a thread of its own
// while the program writes.
class Reader {
public:
    // `connect` is run on the new thread because opening a FIFO for reading, or accepting on a
    // socket, blocks until the other side arrives. On the test's thread it would wait for a
    // program that has not been started. The function is copied into the thread, but what it
    // captures by reference must live until finish().
    explicit Reader(std::function<int()> connect)
        : thread_([this, connect] {
              const int fd = connect();
              char buffer[65536];
              // read returns 0 once the writer has closed its end, and less than 0 on an error;
              // both end the loop. A negative descriptor skips it, which leaves the bytes empty.
              for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
                  bytes_.append(buffer, static_cast<size_t>(n));
              if (fd >= 0) close(fd);
          }) {}
    const std::string& finish() {
        // The test calls this and the destructor calls it again. A thread may be joined only once,
        // so the second call finds it not joinable and just returns.
        if (thread_.joinable()) thread_.join();
        // The join makes the thread's writes visible, so bytes_ needs no lock. The reference lasts
        // as long as the Reader.
        return bytes_;
    }
    // Destroying a std::thread that is still joinable ends the whole program, so the join must
    // also happen when a test returns early.
    ~Reader() { finish(); }

private:
    // Declared before thread_ because members are initialized in this order: the thread starts at
    // once and appends to this string, which must exist by then.
    std::string bytes_;
    std::thread thread_;
};

TEST_F(ToolTest, OutThatIsNoRegularFileIsWrittenThroughOrRefusedNeverReplaced) {
    SKIP_UNLESS_ROOT();
    write_audio(file("in.wav"), test_signal(44100, 2, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const int64_t frames = read_audio(file("in.wav")).frames();
    const fs::path writable = file("open");  // a folder everyone may write into
    fs::create_directories(writable);
    // Set explicitly, since the umask may have removed write permission at creation. The case that
    // runs as nobody would otherwise be refused because of the folder and not because of the file.
    fs::permissions(writable, fs::perms::all);

    // How OUT is prepared before the run; the switch below has one branch or a shared one for each
    // value.
    enum Make {
        kNew,
        kFile,
        kLink,
        kLinkChain,
        kDangling,
        kCharDevice,
        kBlockDevice,
        kFifo,
        kSocket
    };
    const struct {
        const char* name;
        Make make;
        const char* out_name;
        mode_t mode;  // of an OUT made as a file, and its owner is nobody
        bool as_nobody;
        int code;
        const char* says;
        const char* kind_after;  // of OUT's own name
    } cases[] = {
        // clang-format off
      {"new file", kNew, "out.wav", 0, false, 0, "", "file"},
      {"a file keeps its permissions and owner", kFile, "out.wav", 0640, false, 0, "", "file"},
      {"root writes a read-only file, as cp does", kFile, "out.wav", 0444, false, 0, "", "file"},
      {"a read-only file of someone else is refused", kFile, "out.wav", 0444, true, 9, "Permission denied", "file"},
      {"a link stays a link, its target is replaced", kLink, "link.wav", 0600, false, 0, "", "link"},
      {"a chain of links is followed to its end", kLinkChain, "chain.wav", 0600, false, 0, "", "link"},
      {"a dangling link's target is made", kDangling, "dangling.wav", 0, false, 0, "", "link"},
      {"a character device is written through", kCharDevice, "null.wav", 0, false, 0, "", "character device"},
      {"a block device is refused", kBlockDevice, "disk.wav", 0, false, 9, "block device", "block device"},
      {"a FIFO is written through", kFifo, "fifo.flac", 0, false, 0, "", "fifo"},
      {"a FIFO cannot take WAV", kFifo, "fifo.wav", 0, false, 4, "pipe, FIFO or socket", "fifo"},
      {"a socket is written through", kSocket, "socket.au", 0, false, 0, "", "socket"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = writable / c.out_name;
        // Both names are used only by the link cases but are cleared for all, so that no case
        // inherits a target.
        const fs::path target = writable / "target.wav", middle = writable / "middle.wav";
        // fs::remove takes away a link itself and not what it points to, and a missing name is no
        // error.
        for (const fs::path& p : {out, target, middle}) fs::remove(p);
        fs::path written = out;  // where the audio ends up in a file
        int reader_fd = -1;
        switch (c.make) {
        case kNew: break;
        case kFile:
            write_text("open/" + std::string(c.out_name), "the previous result");
            // 65534 is the user that kAsNobody switches to. In the as_nobody case the file thus
            // belongs to the program's own user, and mode 0444 alone denies the write. The folder
            // would allow replacing it, so the program has to look at the file's permissions. The
            // other two cases run as root.
            ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
            break;
        case kLink:
        case kLinkChain:
            // The target exists for both link cases. Dangling links enter at the next label and
            // get the link without a target.
            write_text("open/target.wav", "the previous result");
            ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
            [[fallthrough]];
        case kDangling:
            if (c.make == kLinkChain) {
                // "target.wav" is resolved from the folder of the link and not from the working
                // directory. The chain is thus out, then middle by absolute path, then target by
                // relative name, and a program that read only one link or resolved from the wrong
                // place would miss it.
                fs::create_symlink("target.wav", middle);
                fs::create_symlink(middle, out);  // an absolute link to a relative one
            } else {
                fs::create_symlink("target.wav", out);
            }
            written = target;
            break;
        case kCharDevice:
            ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "like /dev/null";
            break;
        case kBlockDevice: ASSERT_EQ(mknod(out.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0); break;
        case kFifo: ASSERT_EQ(mkfifo(out.c_str(), 0666), 0); break;
        case kSocket: {
            // The descriptor is declared outside the switch because the Reader accepts on it
            // later. bind creates the socket's name in the folder, and listen must be done before
            // the program starts, or its connect would be refused.
            reader_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The address is zero-filled and the last byte of sun_path is left out of the copy, so
            // the name always ends with a null.
            std::strncpy(address.sun_path, out.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(bind(reader_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ASSERT_EQ(listen(reader_fd, 1), 0);
            break;
        }
        }
        // FIFOs and sockets are read while the program writes; what arrives must be whole.
        std::unique_ptr<Reader> reader;
        // The refused FIFO case gets no reader: the program does not open the FIFO for it, and a
        // thread waiting in open would never return.
        if (c.make == kFifo && c.code == 0)
            reader = std::make_unique<Reader>([&] { return open(out.c_str(), O_RDONLY); });
        if (c.make == kSocket)
            reader = std::make_unique<Reader>([&] { return accept(reader_fd, nullptr, nullptr); });

        const ToolRun run = run_tool({"render", "-q", path("in.wav"), out.string()}, {},
                                     c.as_nobody ? kAsNobody : std::vector<std::string>{});
        EXPECT_EQ(run.code, c.code) << run.err;
        // An empty `says` is found at position 0, so for the successful cases this line passes
        // whatever was printed.
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(kind_of(out), c.kind_after);
        if (reader) {
            // finish() waits until everything has arrived. The bytes are then stored as an
            // ordinary file so that libsndfile can read them; it lies outside `writable` and stays
            // out of the search for leftovers.
            write_text("received", reader->finish());
            written = file("received");
        }
        // Only after finish(), because the reader's thread uses this descriptor to accept.
        if (reader_fd >= 0) close(reader_fd);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(writable))
            names.push_back(e.path().filename().string());
        // A name that starts with a dot would be a temporary file that the program did not remove.
        // This is checked for refused cases too.
        for (const auto& n : names) EXPECT_FALSE(n.starts_with(".")) << "left behind: " << n;

        if (c.code != 0) {
            // The refused file can be read back only because the test itself runs as root or owner
            // rights allow reading; its text must be the one written above.
            if (c.make == kFile) EXPECT_EQ(slurp(out), "the previous result");
            continue;
        }
        // The data written into a device cannot be read back, so the kind checked above is all
        // there is to see.
        if (c.make == kCharDevice || c.make == kBlockDevice) continue;
        EXPECT_EQ(read_audio(written).frames(), frames);
        if (c.make == kFile || c.make == kLink || c.make == kLinkChain) {
            struct stat st {};
            ASSERT_EQ(stat(written.c_str(), &st), 0);
            // The mask drops the file type and leaves the permission bits. Only outputs that
            // existed before are checked, since those of a new file depend on the umask.
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            if (c.make == kFile) EXPECT_EQ(st.st_uid, 65534u) << "root keeps the owner";
        }
    }
}

// Two names can lead to one file through "..", a symbolic link or a hard link, and writing to it
// would destroy an input. Comparing path strings finds none of these, so the program has to
// compare the files themselves.
TEST_F(ToolTest, NoOutputMayNameAnInputByAnySpelling) {
    write_audio(file("in.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const fs::path eq = write_text("eq.json", one_band_equalization("glocke", 1000, 6, 1));
    // The links carry the extensions of allowed outputs, so that the refusal comes from the
    // identity of the file and not from its format.
    fs::create_hard_link(eq, file("eq-hard.csv"));
    fs::create_symlink("eq.json", file("eq-link.csv"));
    fs::create_hard_link(file("in.wav"), file("in-hard.wav"));
    fs::create_symlink("eq.json", file("eq-link.wav"));
    fs::create_directories(file("sub"));
    const std::string eq_text = slurp(eq), in_bytes = slurp(file("in.wav"));
    const std::string sub_eq = path("sub") + "/../eq.json";
    // In the case of the picture and --csv neither file exists yet. The two names must be
    // recognised as one without a file to compare, by resolving "sub/..". The eq.json.png case
    // shows the opposite: a name that only begins like an input is accepted.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        // clang-format off
      {"--csv is --eq", {"curve", "--eq", eq.string(), "--csv", eq.string()}, "--csv names the same file as --eq"},
      {"--csv is --eq by another spelling", {"curve", "--eq", eq.string(), "--csv", sub_eq}, "--csv names the same file as --eq"},
      {"--csv is a hard link of --eq", {"curve", "--eq", eq.string(), "--csv", path("eq-hard.csv")}, "same file as --eq"},
      {"--csv is a link to --eq", {"curve", "--eq", eq.string(), "--csv", path("eq-link.csv")}, "same file as --eq"},
      {"the picture is --eq", {"curve", "--eq", path("eq-link.csv"), eq.string() + ".png"}, ""},
      {"the picture and --csv are one file", {"curve", path("c.svg"), "--csv", path("sub") + "/../c.svg"}, "name the same file"},
      {"OUT is a hard link of IN", {"render", path("in.wav"), path("in-hard.wav")}, "OUT names the same file as IN"},
      {"OUT is a link to --eq", {"render", "--eq", eq.string(), path("in.wav"), path("eq-link.wav")}, "OUT names the same file as --eq"},
        // clang-format on
    };
    const std::vector<std::string> before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args);
        if (std::string(c.says).empty()) {  // a different name: no refusal
            EXPECT_EQ(run.code, 0) << run.err;
            // The picture is removed again so that the later cases still match the listing taken
            // before the loop.
            fs::remove(eq.string() + ".png");
            continue;
        }
        EXPECT_EQ(run.code, 9) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The message alone does not prove that nothing was touched; a program that truncated
        // first and compared later would fail here.
        EXPECT_EQ(slurp(eq), eq_text);
        EXPECT_EQ(slurp(file("in.wav")), in_bytes);
        EXPECT_EQ(listing(), before);
    }
}

// Standard output on a full disk: what a command printed is lost, so it must not succeed.
TEST_F(ToolTest, AFullStandardOutputIsAFailure) {
    SKIP_UNLESS_ROOT();
    const fs::path full = file("full");
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << "like /dev/full";
    // Text printed by four different routes. CSV on standard output counts as a result like any
    // other, so losing it is a failure too.
    const std::vector<std::vector<std::string>> cases = {
        {"info"}, {"--help"}, {"render", "--help"}, {"curve", "--csv", "-"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        // start_tool is called directly because run_tool chooses its own capture files. Here the
        // device has to be the program's standard output, while the message goes to an ordinary
        // file.
        const pid_t pid = start_tool(args, {}, full.string(), path("stderr"));
        EXPECT_EQ(wait_for(pid), 9);
        EXPECT_NE(slurp(file("stderr")).find("cannot write to standard output: No space left"),
                  std::string::npos)
            << slurp(file("stderr"));
    }
}

// Anything larger than 16 MiB is no equalization: refused after reading little more, so
// that an endless device or a long audio file costs no memory.
TEST_F(ToolTest, AnEqualizationLargerThan16MiBIsRefusedWithoutReadingItAll) {
    SKIP_UNLESS_ROOT();
    const fs::path zero = file("zero");
    ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0) << "like /dev/zero";
    { std::ofstream(file("big.json")) << one_band_equalization("glocke", 1000, 6, 1); }
    // 16 << 20 is 16777216 bytes, so this file has 16777217. Extending fills with zero bytes, so
    // the valid equalization at the start is still there and size alone must cause the refusal.
    fs::resize_file(file("big.json"), (size_t{16} << 20) + 1);  // sparse: no disk used
    { std::ofstream(file("just-16-mib.json")) << one_band_equalization("glocke", 1000, 6, 1); }
    // The limit itself is allowed. The zero bytes after the JSON text must not disturb its
    // reading, as this case has to succeed.
    fs::resize_file(file("just-16-mib.json"), size_t{16} << 20);
    const struct {
        const char* name;
        fs::path eq;
        int code;
    } cases[] = {
        {"an endless device", zero, 5},
        {"one byte over", file("big.json"), 5},
        {"exactly 16 MiB", file("just-16-mib.json"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is passed out as a number: 0 means as expected. The limit on memory turns a
        // program that reads the device without end into a failure instead of a machine that runs
        // out.
        expect_clean_exit_in_memory_limited_child(
            [&] {
                const ToolRun run = run_tool({"info", "--eq", c.eq.string()});
                // An unexpected success would be 0 and read as a pass, so it is turned into 100.
                // Other unexpected codes are handed on as they are.
                if (run.code != c.code) return run.code == 0 ? 100 : run.code;
                if (c.code == 5 && run.err.find("larger than 16 MiB") == std::string::npos)
                    return 101;
                return 0;
            },
            "another code: the program's exit code (100: it succeeded); 101: no message");
    }
}

// libsndfile reads a cut file as if it were whole; the program must see that the header
// promised more, or that reading stopped early.
TEST_F(ToolTest, ATruncatedInputIsRefusedUnlessAllowed) {
    // The first five formats are cut in plain sample data, where the promise is in the header;
    // FLAC is cut in the middle of its compressed stream.
    const struct {
        const char* name;
        int format;
    } cases[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"in.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT},
        {"in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {"in.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_audio(file(c.name), test_signal(48000, 2, 1.0), c.format);
        const std::string whole = slurp(file(c.name));
        // A tenth of the bytes keeps the header, with its promise of 48000 frames, and some of the
        // audio. For the 16-bit WAV that is about 4800 frames.
        write_text(c.name, whole.substr(0, whole.size() / 10));
        const std::vector<std::string> before = listing();

        const ToolRun refused = run_tool({"render", path(c.name), path("out.wav")});
        EXPECT_EQ(refused.code, 3) << refused.err;
        EXPECT_NE(refused.err.find("is truncated: its header says 48000 frames, "),
                  std::string::npos)
            << refused.err;
        // `before` holds the cut input but no out.wav, so this shows that the refusal wrote no
        // output.
        EXPECT_EQ(listing(), before);

        // -q silences the summary but not the warning, which is the user's only sign that audio is
        // missing.
        const ToolRun allowed =
            run_tool({"render", "-q", "--allow-truncated", path(c.name), path("out.wav")});
        EXPECT_EQ(allowed.code, 0) << allowed.err;
        EXPECT_NE(allowed.err.find("warning: " + path(c.name) + " is truncated"), std::string::npos)
            << allowed.err;
        // How many frames libsndfile still finds in the cut file. The exact number depends on the
        // format, so it is measured, and the output must hold the same: neither less nor padded up
        // to the promised length.
        const int64_t there = read_audio(file(c.name)).frames();
        EXPECT_GT(there, 0);
        EXPECT_LT(there, 48000);
        EXPECT_EQ(read_audio(file("out.wav")).frames(), there);
        // A leftover out.wav would enter the next case's listing and hide an output written by a
        // refused run.
        fs::remove(file("out.wav"));
        fs::remove(file(c.name));
    }
}

// True once `pid` holds its unfinished output in `folder` open: an unnamed file ("#…") or a
// hidden ".part" one where the file system has no unnamed files.
bool writes_its_output(pid_t pid, const fs::path& folder) {
    // With an error code, a process that has just ended gives an empty listing instead of an
    // exception, and the function returns false.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may be closed between listing and reading it; read_symlink then gives an
        // empty path, which the next line skips.
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // The slash is part of the comparison, so a folder whose name merely begins alike does not
        // match.
        if (!target.starts_with(folder.string() + "/")) continue;
        // The program also holds the input and the captured outputs open in this folder. Only the
        // two forms of temporary name count, for example "#123 (deleted)", as Linux shows an
        // unnamed file.
        const std::string name = target.substr(folder.string().size() + 1);
        if (name.starts_with("#") || name.find(".part") != std::string::npos) return true;
    }
    return false;
}

// Stopped half way, a render removes its temporary file: no half OUT, the old one intact.
TEST_F(ToolTest, InterruptedRenderLeavesNoHalfFile) {
    // 20 s at 48 kHz are 960000 frames, and with --block 1 as many calls of the plug-in, so the
    // signal arrives well before the end.
    write_audio(file("in.wav"), test_signal(48000, 2, 20), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_text("out.wav", "the previous result");
    const std::vector<std::string> before = listing();
    // One frame per block keeps it busy for seconds after it has begun to write.
    const pid_t pid = start_tool({"render", "--block", "1", path("in.wav"), path("out.wav")}, {},
                                 path("stdout"), path("stderr"));
    ASSERT_NE(pid, 0);
    // Waiting for the open file instead of a fixed time makes sure that the signal hits a render
    // that has something to clean up. The loop gives up after 20000 rounds of at least 0.5 ms, so
    // 10 s or more.
    for (int i = 0; i < 20000 && !writes_its_output(pid, dir); ++i) usleep(500);
    ASSERT_TRUE(writes_its_output(pid, dir)) << "the render never started writing";
    kill(pid, SIGINT);
    // 130 is 128 + 2, the number of SIGINT.
    EXPECT_EQ(wait_for(pid), 130);
    EXPECT_NE(slurp(file("stderr")).find("interrupted"), std::string::npos);
    // These two captures lie in the test's folder and did not exist when `before` was taken, so
    // they must go before the comparison. The message has to be read first.
    fs::remove(file("stdout"));
    fs::remove(file("stderr"));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(slurp(file("out.wav")), "the previous result");
}

// Any signal that ends the program, even one that cannot be caught, leaves no temporary
// file, and the program dies of it, as the shell expects.
TEST_F(ToolTest, EveryTerminatingSignalLeavesNothingBehind) {
    write_audio(file("in.wav"), test_signal(48000, 2, 20), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_text("out.wav", "the previous result");
    const std::vector<std::string> before = listing();
    // SIGKILL cannot be caught, so no clean-up code of the program runs for it. Only an output
    // file that has no name yet vanishes by itself, when the kernel closes it.
    for (int signal_number :
         {SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        const pid_t pid = start_tool({"render", "--block", "1", path("in.wav"), path("out.wav")},
                                     {}, path("stdout"), path("stderr"));
        ASSERT_NE(pid, 0);
        for (int i = 0; i < 20000 && !writes_its_output(pid, dir); ++i) usleep(500);
        ASSERT_TRUE(writes_its_output(pid, dir)) << "the render never started writing";
        kill(pid, signal_number);
        // For SIGTERM, number 15, this is 143. wait_for also reaps the child, so the next round
        // starts with no old process still writing into the folder.
        EXPECT_EQ(wait_for(pid), 128 + signal_number);
        fs::remove(file("stdout"));
        fs::remove(file("stderr"));
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(slurp(file("out.wav")), "the previous result");
    }
}

// ---------------------------------------------------------------------------
// Parameters by name, and what info shows

// The info row of the parameter named `name`, split at runs of blanks.
std::string info_row(const std::string& info, const std::string& name) {
    // Returns the first whole line that holds the name with two blanks before and one after it.
    // That picks a table row: the port line with "Ausgang" in quotation marks does not match. If
    // no line fits the result is empty, and the callers' checks of the ending then fail.
    for (const auto& line : lines_of(info))
        if (line.find("  " + name + " ") != std::string::npos) return line;
    return {};
}

TEST_F(ToolTest, SetTakesGermanNamesInAnySpellingAndThePluginsOwnTexts) {
    // Names are matched whatever their capitals and with "ae" and "ue" for the umlauts, also for
    // capital "Ä". "Band 8 ein=0" shows that a switch takes a number as well as a word.
    const struct {
        const char* assignment;
        const char* name;
        const char* shown;  // the plug-in's text for the value it now holds
    } cases[] = {
        {"Band 3 Verstärkung=+6 dB", "Band 3 Verstärkung", "+6.0 dB"},
        {"band 3 verstaerkung = -3.5", "Band 3 Verstärkung", "-3.5 dB"},
        {"BAND 3 VERSTÄRKUNG=2", "Band 3 Verstärkung", "+2.0 dB"},
        {"Band 1 Art=Hochpass", "Band 1 Art", "Hochpass"},
        {"Band 6 Art=Kuhschwanz hoch", "Band 6 Art", "Kuhschwanz hoch"},
        {"Band 2 Frequenz=1.5 kHz", "Band 2 Frequenz", "1.50 kHz"},
        {"Band 4 Guete=0.71", "Band 4 Güte", "Q 0.71"},
        {"Band 8 ein=0", "Band 8 ein", "aus"},
        {"Ausgang=-2 dB", "Ausgang", "-2.0 dB"},
        {"Band 5 Verstärkung=50", "Band 5 Verstärkung", "+24.0 dB"},  // limited, with a warning
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        const ToolRun run = run_tool({"info", "--set", c.assignment});
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string row = info_row(run.out, c.name);
        ASSERT_NE(row, "");
        // The blanks belong to the expected ending so that the value must fill its column: "+2.0
        // dB" cannot be satisfied by the end of a longer text.
        const std::string end = std::string("  ") + c.shown;
        EXPECT_EQ(row.substr(row.size() - std::min(row.size(), end.size())), end) << row;
    }
    // 50 is a readable number outside the range. The run above shows it held at "+24.0 dB"; this
    // one checks that the user is told the range.
    const ToolRun limited = run_tool({"info", "--set", "Band 5 Verstärkung=50"});
    EXPECT_NE(limited.err.find("outside -24 … 24"), std::string::npos) << limited.err;
}

// The command reads what a person types for each kind of parameter and refuses the rest,
// where the plug-in's own reading would take any number prefix ("3 foo" as 3).
TEST_F(ToolTest, SetReadsNumbersWithFittingUnitsAndWordsAndRefusesTheRest) {
    // The refused rows are chosen by kind. A unit of another quantity ("6 kHz" for a level), text
    // after the number ("3 foo") and an empty value are each refused with a hint at what the
    // parameter takes. A type may be given by its number, so 4 is "Tiefpass", but 2.5 lies between
    // two types and is refused.
    const struct {
        const char* assignment;
        const char* name;
        const char* shown;  // the plug-in's text afterwards; null: refused with exit 7
        const char* says;   // in the refusal
    } cases[] = {
        // clang-format off
      {"Band 2 Frequenz=2.5k", "Band 2 Frequenz", "2.50 kHz", ""},
      {"Band 2 Frequenz=2,5 khz", "Band 2 Frequenz", "2.50 kHz", ""},
      {"Band 2 Frequenz= 80Hz ", "Band 2 Frequenz", "80 Hz", ""},
      {"Band 2 Frequenz=1500 HZ", "Band 2 Frequenz", "1.50 kHz", ""},
      {"Band 2 Frequenz=,5 kHz", "Band 2 Frequenz", "500 Hz", ""},
      {"Band 3 Verstärkung=-3,5 dB", "Band 3 Verstärkung", "-3.5 dB", ""},
      {"Band 3 Verstärkung=+6DB", "Band 3 Verstärkung", "+6.0 dB", ""},
      {"Band 4 Güte=Q 0.71", "Band 4 Güte", "Q 0.71", ""},
      {"Band 4 Güte=q2", "Band 4 Güte", "Q 2.00", ""},
      {"Band 1 Art=hochpass", "Band 1 Art", "Hochpass", ""},
      {"Band 1 Art=GLOCKE", "Band 1 Art", "Glocke", ""},
      {"Band 1 Art=tiefen", "Band 1 Art", "Kuhschwanz tief", ""},
      {"Band 1 Art=hoehen", "Band 1 Art", "Kuhschwanz hoch", ""},
      {"Band 1 Art=kuhschwanz  TIEF", "Band 1 Art", "Kuhschwanz tief", ""},
      {"Band 1 Art=kerbe", "Band 1 Art", "Kerbe", ""},
      {"Band 1 Art=4", "Band 1 Art", "Tiefpass", ""},
      {"Band 8 ein=AUS", "Band 8 ein", "aus", ""},
      {"Band 8 ein=Ein", "Band 8 ein", "ein", ""},
      {"Ausgang=-2,5 dB", "Ausgang", "-2.5 dB", ""},
      {"Ausgang=\u22123 dB", "Ausgang", "-3.0 dB", ""},
      {"Band 2 Frequenz=1.000 Hz", "", nullptr, "could mean 1 Hz or 1000 Hz"},
      {"Band 2 Frequenz=2.5 kHzz", "", nullptr, "optional unit Hz, kHz or k"},
      {"Band 3 Verstärkung=6 kHz", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=3 foo", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=0x10", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=nan", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=inf", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=1e1", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=1,5,0", "", nullptr, "a level in dB"},
      {"Band 4 Güte=0.7 dB", "", nullptr, "a Q from 0.1 to 30"},
      {"Band 1 Art=2.5", "", nullptr, "a type name in any case"},
      {"Band 1 Art=Hochpass 2", "", nullptr, "a type name in any case"},
      {"Band 8 ein=ja", "", nullptr, "ein or aus in any case"},
      {"Ausgang=", "", nullptr, "a level in dB"},
      {"Ausgang=2 kHz", "", nullptr, "a level in dB"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        const ToolRun run = run_tool({"info", "--set", c.assignment});
        // Null marks a refusal. `says` is then the part of the message that explains the accepted
        // form.
        if (!c.shown) {
            EXPECT_EQ(run.code, 7) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            continue;
        }
        ASSERT_EQ(run.code, 0) << run.err;
        // None of the accepted values is limited, so nothing may be printed to standard error.
        EXPECT_EQ(run.err, "");
        const std::string row = info_row(run.out, c.name);
        EXPECT_TRUE(row.ends_with(std::string("  ") + c.shown)) << row;
    }
    // What the plug-in limits is said with the value it really uses.
    const ToolRun limited = run_tool({"info", "--set", "Band 2 Frequenz=5 Hz"});
    EXPECT_EQ(limited.code, 0);
    EXPECT_NE(limited.err.find("the plug-in uses 20 Hz"), std::string::npos) << limited.err;
}

// Messages that end their sentence, name the file, and read names as the user sees them.
TEST_F(ToolTest, MessagesNameTheFileAndReadNamesAsTyped) {
    SKIP_UNLESS_ROOT();
    // The input is valid so that the second case gets as far as writing the header; on the full
    // device that first write already fails.
    write_audio(file("in.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_text("notes.txt", "not audio at all\n");
    const fs::path full = file("full.wav");
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << "like /dev/full";
    // In the decomposed form the umlaut is two characters, while the plug-in's name has one. Both
    // look the same on screen, so the command must treat them as equal.
    const std::string decomposed = "Band 3 Versta\xcc\x88rkung=3";  // a + combining diaeresis
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        // clang-format off
      {"not audio", {"render", path("notes.txt"), path("out.wav")}, 4, "; it reads WAV, FLAC, AIFF, Ogg, MP3 and more\n"},
      {"the header cannot be written", {"render", path("in.wav"), full.string()}, 9, "cannot write " + full.string() + " as 16-bit PCM, WAV"},
      {"a name typed decomposed (NFD)", {"info", "--set", decomposed}, 0, ""},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        // An empty `says` would be found in any text, so silence needs a comparison of its own.
        if (c.says.empty()) EXPECT_EQ(run.err, "");
        else EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    const ToolRun nfd = run_tool({"info", "--set", decomposed});
    EXPECT_TRUE(info_row(nfd.out, "Band 3 Verstärkung").ends_with("  +3.0 dB"));
}

// state writes what the plug-in saves, byte for byte, and that loads back as --eq.
TEST_F(ToolTest, StateWritesThePluginsOwnBytesForTheSettings) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        // Must describe the same settings as `options`, since the expected bytes are made from it:
        // "glocke" is type 0, and band 2 has index 1.
        PluginSetup setup;
    } cases[] = {
        // clang-format off
      {"defaults", {}, {}},
      {"the example with a change", {"--eq", kExampleEqualization, "--set", "Ausgang=-3 dB", "--set", "Band 2 Art=glocke"},
       {slurp(kExampleEqualization), {{kOutputGainId, -3.0}, {band_param_id(1, kType), 0.0}}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"state"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The copy is taken before the file name is added to `args`, so the two runs differ only
        // in where the state goes.
        const std::vector<std::string> to_stdout = [&] {
            auto a = args;
            a.push_back("-");
            return a;
        }();
        args.push_back(path("preset.txt"));
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        Host host;
        auto plugin = configured_plugin(host, c.setup);
        ASSERT_NE(plugin, nullptr);
        // If saving fails, the expected text is empty and the comparison with the program's file
        // fails.
        const std::string expected = plugin->save_state().value_or("");
        EXPECT_EQ(slurp(file("preset.txt")), expected);
        // Standard output must hold the state and nothing else, not even an extra line break.
        EXPECT_EQ(run_tool(to_stdout).out, expected);
        // And back: the preset as --eq gives the same state again.
        EXPECT_EQ(run_tool({"state", "--eq", path("preset.txt"), "-"}).out, expected);
    }
    // preset.txt is still there from the last case. Reading and writing one file is refused here
    // as in the other commands, with exit 9.
    EXPECT_EQ(run_tool({"state", "--eq", path("preset.txt"), path("preset.txt")}).code, 9);
}

TEST_F(ToolTest, ParamsListsEveryNameWithItsRangeAndWords) {
    const ToolRun run = run_tool({"params"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The two ways to ask for the list must print the same bytes.
    EXPECT_EQ(run_tool({"info", "--params"}).out, run.out);
    const auto lines = lines_of(run.out);
    Host host;
    auto plugin = configured_plugin(host, {});
    ASSERT_NE(plugin, nullptr);
    const std::vector<ParamInfo> infos = plugin->param_infos();
    // There is at least one line more than there are parameters, the heading. That also makes
    // lines[i + 1] valid in the loop.
    ASSERT_GT(lines.size(), infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
        const std::string& row = lines[i + 1];
        SCOPED_TRACE(row);
        const ParamInfo& p = infos[i];
        EXPECT_TRUE(row.starts_with(p.name + " "));
        // The expected texts are made by the plug-in and not spelled out here, so the list must
        // show the ends of each range in the plug-in's own words. A missing text makes value()
        // throw, which fails the test.
        const std::string range = plugin->value_to_text(p.id, p.min_value).value() + " \u2026 " +
                                  plugin->value_to_text(p.id, p.max_value).value();
        EXPECT_NE(row.find(range), std::string::npos);
        // A stepped parameter takes whole numbers only, so stepping by 1 from the minimum visits
        // each of its values, and the row must name them all.
        if (p.flags & CLAP_PARAM_IS_STEPPED)
            for (double v = p.min_value; v <= p.max_value; v += 1)
                EXPECT_NE(row.find(plugin->value_to_text(p.id, v).value()), std::string::npos);
    }
    // The accepted spellings come from the command and not from the plug-in, so they are checked
    // as plain text anywhere in the output.
    for (const char* form : {"kHz or k", "optional unit dB", "optionally after \"Q\"", "tiefen"})
        EXPECT_NE(run.out.find(form), std::string::npos) << form;
    EXPECT_NE(run_tool({"render", "--help"}).out.find("orvelkam params"), std::string::npos);
}

TEST_F(ToolTest, InfoShowsWhatAHostLearnsFromThePlugin) {
    const ToolRun run = run_tool({"info", "--eq", kExampleEqualization});
    ASSERT_EQ(run.code, 0) << run.err;

    Host host;
    auto plugin = configured_plugin(host, {slurp(kExampleEqualization), {}});
    ASSERT_NE(plugin, nullptr);
    // The tail is read while the plug-in is active and at 48000 Hz, because it is counted in
    // samples and goes with the rate. The value has to be the one that info prints below.
    ASSERT_TRUE(plugin->activate(48000));
    const uint32_t tail = plugin->tail_samples().value_or(0);
    plugin->deactivate();

    EXPECT_NE(run.out.find("Plug-in      " + std::string(ORVELKAM_CLAP_PATH)), std::string::npos)
        << "found beside the program";
    for (const std::string& part : std::vector<std::string>{
             "  id          de.tanvik.orvelkam", "  name        ORVELKAM", "  vendor      Tanvik",
             "input  0 \"Eingang\": 2 channels, stereo, main",
             "output 0 \"Ausgang\": 2 channels, stereo, main", "Latency      0 samples",
             "Tail         " + std::to_string(tail) + " samples", "Parameters   42"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;

    // One row per parameter, in catalogue order, with the value the equalization set.
    const std::vector<ParamInfo> infos = plugin->param_infos();
    // The number is fixed on purpose next to "Parameters   42" above: adding or removing a
    // parameter must be noticed here.
    ASSERT_EQ(infos.size(), 42u);
    const auto lines = lines_of(run.out);
    auto header = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("  index"); });
    ASSERT_NE(header, lines.end());
    // The rows run from the heading to the end of the output, so the count also fails if anything
    // is printed after the table.
    ASSERT_EQ(lines.end() - header - 1, 42);
    for (size_t i = 0; i < infos.size(); ++i) {
        const std::string& row = *(header + 1 + static_cast<long>(i));
        std::istringstream fields(row);
        size_t index;
        clap_id id;
        // Each row starts with the index and the id. Reading them as numbers makes the check
        // independent of the column widths.
        fields >> index >> id;
        EXPECT_EQ(index, i);
        EXPECT_EQ(id, infos[i].id);
        EXPECT_NE(row.find(infos[i].name), std::string::npos) << row;
        const std::string text =
            plugin->value_to_text(infos[i].id, *plugin->param_value(infos[i].id)).value();
        EXPECT_TRUE(row.ends_with("  " + text)) << row << " should end with " << text;
    }
}

TEST_F(ToolTest, TheModuleComesFromPluginOptionThenEnvironmentThenBesideTheProgram) {
    // A copy under another path does the same as the original, but info prints the path of the
    // module it loaded, which is how the cases tell which one was chosen.
    const fs::path copy = file("copy.clap");
    fs::copy_file(ORVELKAM_CLAP_PATH, copy);
    const struct {
        const char* name;
        std::vector<std::string> args;
        // Passed through run_tool to start_tool, which removes an inherited ORVELKAM_CLAP first,
        // so this is the only one the program sees. A wrong path in it ends with exit 8 and does
        // not fall back to the module beside the program; --plugin makes it irrelevant.
        std::vector<std::string> env;
        int code;
        std::string module;
    } cases[] = {
        // clang-format off
      {"beside the program", {"info"}, {}, 0, ORVELKAM_CLAP_PATH},
      {"from the environment", {"info"}, {"ORVELKAM_CLAP=" + copy.string()}, 0, copy.string()},
      {"--plugin wins", {"info", "--plugin", copy.string()}, {"ORVELKAM_CLAP=/nowhere/ORVELKAM.clap"}, 0,
       copy.string()},
      {"a wrong environment is not passed over", {"info"}, {"ORVELKAM_CLAP=/nowhere/ORVELKAM.clap"}, 8, ""},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args, c.env);
        EXPECT_EQ(run.code, c.code) << run.err;
        if (c.code == 0)
            EXPECT_TRUE(run.out.starts_with("Plug-in      " + c.module + "\n"))
                << run.out.substr(0, 200);
    }
}

TEST_F(ToolTest, HelpAndVersionForTheProgramAndEachCommand) {
    // Asked-for help is a result: it goes to standard output with exit code 0 and nothing on
    // standard error, unlike the usage errors that end with exit 2.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--help"}, "usage: orvelkam COMMAND"},
        {{"--version"}, "orvelkam " ORVELKAM_TEST_VERSION},
        {{"render", "--help"}, "usage: orvelkam render"},
        {{"render", "--version"}, "orvelkam " ORVELKAM_TEST_VERSION},
        {{"curve", "-h"}, "usage: orvelkam curve"},
        {{"curve", "--version"}, "orvelkam " ORVELKAM_TEST_VERSION},
        {{"info", "--help"}, "usage: orvelkam info"},
        {{"info", "--version"}, "orvelkam " ORVELKAM_TEST_VERSION},
        {{"help", "render"}, "usage: orvelkam render"},
        {{"help", "curve"}, "usage: orvelkam curve"},
        {{"help", "info"}, "usage: orvelkam info"},
        {{"state", "--help"}, "usage: orvelkam state"},
        {{"help", "state"}, "usage: orvelkam state"},
        {{"params", "--help"}, "usage: orvelkam params"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.code, 0);
        // starts_with demands that the text comes first, without a greeting or blank line before
        // it.
        EXPECT_TRUE(run.out.starts_with(c.says)) << run.out.substr(0, 80);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_NE(run_tool({"--help"}).out.find("exit codes"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The curve

struct CsvRow {
    double hz, db;
};

std::vector<CsvRow> read_csv(const fs::path& path) {
    std::vector<CsvRow> rows;
    const auto lines = lines_of(slurp(path));
    EXPECT_FALSE(lines.empty());
    // The failure is already recorded above; returning here avoids reading lines[0] of an empty
    // vector.
    if (lines.empty()) return rows;
    EXPECT_EQ(lines[0], "frequency_hz,gain_db");
    for (size_t i = 1; i < lines.size(); ++i) {
        CsvRow row{};
        char comma = 0;
        // The comma is read as a character of its own between the two numbers. If a line cannot be
        // parsed, `comma` stays 0 and the check below reports that line.
        std::istringstream(lines[i]) >> row.hz >> comma >> row.db;
        EXPECT_EQ(comma, ',') << lines[i];
        rows.push_back(row);
    }
    return rows;
}

const CsvRow* row_at(const std::vector<CsvRow>& rows, double hz) {
    // The tolerance of 0.001 Hz allows for the digits lost in the text file and still demands a
    // point made for this frequency. The pointer goes into the caller's vector and is null if no
    // row fits.
    for (const auto& r : rows)
        if (std::fabs(r.hz - hz) < 1e-3) return &r;
    return nullptr;
}

TEST_F(ToolTest, CurveShowsEachBandsGainAtItsFrequency) {
    // The RBJ designs put exactly these values at the band frequency: a bell its gain, a
    // shelf half of it, a high- or low-pass its Q as a factor.
    const struct {
        const char* name;
        std::string equalization;  // one band; empty: --set on the default bells instead
        std::vector<std::string> sets;
        int rate;
        // For the cases: a shelf of +8 dB gives 4 dB at its frequency, a high-pass with Q 0.7071
        // gives 20 * log10(0.7071), about -3.01 dB, and a low-pass with Q 2 gives 20 * log10(2),
        // about 6.02 dB.
        double hz, db;  // hz 0: the level everywhere
    } cases[] = {
        // clang-format off
      {"bell +6 dB", "", {"--set", "Band 5 Verstärkung=+6 dB"}, 48000, 1000, 6.0},
      {"narrow bell -9 dB", one_band_equalization("glocke", 2000, -9, 8), {}, 48000, 2000, -9.0},
      {"bell near the top at 44.1 kHz", one_band_equalization("glocke", 12000, 12, 4), {}, 44100, 12000, 12.0},
      {"low shelf +8 dB", one_band_equalization("tiefen", 150, 8, 0.7), {}, 48000, 150, 4.0},
      {"high shelf -6 dB", one_band_equalization("hoehen", 6000, -6, 0.7), {}, 96000, 6000, -3.0},
      {"high-pass Q 0.7071", one_band_equalization("hochpass", 80, 0, 0.7071068), {}, 48000, 80, -3.0103},
      {"low-pass Q 2", one_band_equalization("tiefpass", 5000, 0, 2), {}, 48000, 5000, 6.0206},
      {"bell at 20 Hz, Q 30", one_band_equalization("glocke", 20, 10, 30), {}, 48000, 20, 10.0},
      {"output gain", "", {"--set", "Ausgang=-4.5 dB"}, 48000, 0, -4.5},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"curve", "--rate", std::to_string(c.rate), "--csv",
                                         path("curve.csv")};
        if (!c.equalization.empty())
            args.insert(args.end(), {"--eq", write_text("eq.json", c.equalization).string()});
        // The --set options follow --eq on the command line. A case uses only one of the two, so
        // an empty equalization leaves the plug-in's default bands.
        args.insert(args.end(), c.sets.begin(), c.sets.end());
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const auto rows = read_csv(file("curve.csv"));
        ASSERT_GT(rows.size(), 500u);
        EXPECT_NEAR(rows.front().hz, 20, 1e-3);
        EXPECT_NEAR(rows.back().hz, 20000, 1e-3);
        // A gain at the output has no frequency of its own, so each row must show it, and with a
        // tighter limit than a band gets.
        if (c.hz == 0) {
            for (const auto& r : rows) EXPECT_NEAR(r.db, c.db, 0.01) << r.hz << " Hz";
            continue;
        }
        const CsvRow* at = row_at(rows, c.hz);
        // The narrow bell with Q 30 shows why: a point only a little beside its frequency would
        // miss the peak.
        ASSERT_NE(at, nullptr) << "the band frequency is one of the points";
        EXPECT_NEAR(at->db, c.db, 0.1);
    }
}

// Every d="..." of the SVG's paths, and the root's viewBox; false if it is no XML.
struct SvgContent {
    // `root` is the first element's name, and `view_box` stays empty if the root has none.
    std::string root, view_box;
    std::vector<std::string> paths;
};

bool parse_svg(const std::string& text, SvgContent& svg) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &svg);
    // expat takes a C function pointer, so the lambda may capture nothing, and the SvgContent
    // reaches it through the user data set above. The attributes come as a list of names and
    // values in turn, ended by null, hence the step of 2.
    XML_SetStartElementHandler(
        parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto& s = *static_cast<SvgContent*>(data);
            // Elements are reported in document order, so the first one is the root, and later
            // ones find the string filled.
            if (s.root.empty()) s.root = name;
            for (int i = 0; attributes[i]; i += 2) {
                if (s.root == name && std::strcmp(attributes[i], "viewBox") == 0)
                    s.view_box = attributes[i + 1];
                if (std::strcmp(name, "path") == 0 && std::strcmp(attributes[i], "d") == 0)
                    s.paths.push_back(attributes[i + 1]);
            }
        });
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// The points of an open path made of M and L commands only; empty for any other path.
std::vector<std::pair<double, double>> polyline(const std::string& d) {
    // "M 10 20 L 30 40" gives (10, 20) and (30, 40). A closing "Z" or a curve "C" makes the result
    // empty, which is how callers sort out frames, circles and glyph shapes. Commands and numbers
    // must be separated by blanks.
    std::vector<std::pair<double, double>> points;
    std::istringstream in(d);
    std::string command;
    while (in >> command) {
        if (command != "M" && command != "L") return {};
        double x, y;
        if (!(in >> x >> y)) return {};
        points.emplace_back(x, y);
    }
    return points;
}

// The picture is checked without knowing its margins or scale. The test finds the curve in the
// SVG, derives the mapping from the data, and then demands that one straight mapping for x and one
// for y explain all points.
TEST_F(ToolTest, CurvePictureDrawsTheNumbersOfItsCsv) {
    // Four bands whose whole curve stays inside the drawn range (a notch would run off it).
    const fs::path eq = write_text("eq.json", R"({"art": "tanvik-entzerrung", "baender": [
    {"art": "hochpass", "f": 25, "q": 0.7}, {"art": "glocke", "f": 100, "db": 6, "q": 2},
    {"art": "hoehen", "f": 5000, "db": -4, "q": 0.7}, {"art": "glocke", "f": 700, "db": 3, "ein": false},
    {"art": "tiefpass", "f": 15000, "q": 0.7}]})");
    const ToolRun run =
        run_tool({"curve", "--eq", eq.string(), path("curve.svg"), "--csv", path("curve.csv")});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto rows = read_csv(file("curve.csv"));
    SvgContent svg;
    ASSERT_TRUE(parse_svg(slurp(file("curve.svg")), svg)) << "the SVG is well-formed XML";
    EXPECT_EQ(svg.root, "svg");
    EXPECT_EQ(svg.view_box, "0 0 1200 640");

    // The curve is the longest open polyline. cairo keeps its points in 1/256 px and
    // merges runs of collinear segments, so it holds a subset of the rows.
    std::vector<std::pair<double, double>> curve;
    for (const auto& d : svg.paths)
        if (auto points = polyline(d); points.size() > curve.size()) curve = points;
    // Guards the choice above: another line of the picture, such as one of the grid, would have
    // only a few points.
    ASSERT_GT(curve.size(), rows.size() / 2);

    // x follows log frequency: one straight mapping through the two ends.
    const double x_per_decade = (curve.back().first - curve.front().first) /
                                (std::log10(rows.back().hz) - std::log10(rows.front().hz));
    // Starts at the first point and moves by the logarithm of the frequency. From 20 Hz to 20000
    // Hz there are three decades, so 200 Hz lies a third of the way across.
    auto x_of = [&](double hz) {
        return curve.front().first + x_per_decade * (std::log10(hz) - std::log10(rows.front().hz));
    };
    // Every drawn point is a row; its y follows the level by one straight mapping too.
    std::vector<std::pair<double, double>> level_and_y;
    // Both the points and the rows run from low to high frequency, so this index only moves
    // forward and is kept from point to point.
    size_t r = 0;
    for (const auto& [x, y] : curve) {
        while (r < rows.size() && x_of(rows[r].hz) < x - 0.02) ++r;
        ASSERT_LT(r, rows.size()) << "no row at x = " << x;
        ASSERT_NEAR(x_of(rows[r].hz), x, 0.02);
        // The level comes from the CSV and the height from the picture; these pairs are the data
        // for the fit below.
        level_and_y.emplace_back(rows[r].db, y);
    }
    double n = 0, sl = 0, sy = 0, sll = 0, sly = 0;
    for (auto [l, y] : level_and_y) n += 1, sl += l, sy += y, sll += l * l, sly += l * y;
    // The slope of the least-squares line through all pairs, with the sums collected above. It
    // needs at least two different levels, which the filters in this equalization provide.
    const double y_per_db = (n * sly - sl * sy) / (n * sll - sl * sl);
    const double y_at_0db = (sy - y_per_db * sl) / n;
    // The y of an SVG grows downwards, so a higher level must have a smaller y.
    EXPECT_LT(y_per_db, 0) << "up is louder";
    for (auto [l, y] : level_and_y) EXPECT_NEAR(y_at_0db + y_per_db * l, y, 0.01) << l << " dB";
    // And the rows that cairo merged away lie on the drawn segments.
    size_t segment = 0;
    for (const auto& row : rows) {
        const double x = x_of(row.hz);
        while (segment + 2 < curve.size() && curve[segment + 1].first < x) ++segment;
        // The loop above stops at the segment that holds x and never goes past the last one, so
        // segment + 1 stays a valid index.
        const auto [x0, y0] = curve[segment];
        const auto [x1, y1] = curve[segment + 1];
        // The share of the way along the segment, limited to 0 to 1, because rounding can put the
        // first or last row slightly outside the curve's ends.
        const double t = std::clamp((x - x0) / (x1 - x0), 0.0, 1.0);
        EXPECT_NEAR(y0 + t * (y1 - y0), y_at_0db + y_per_db * row.db, 0.02) << row.hz << " Hz";
    }

    // Each band that is on is a point of its own.
    for (double hz : {25, 100, 5000, 15000}) EXPECT_NE(row_at(rows, hz), nullptr) << hz;
    // 700 Hz would be a row only if the program added points for bands that are switched off.
    EXPECT_EQ(row_at(rows, 700), nullptr) << "the band that is off";
}

// The level axis that the SVG draws, from the curve's two ends: the polyline's first and
// last points are the first and last rows, so two points give the mapping of dB to y.
std::pair<double, double> drawn_db_range(const std::string& svg_text,
                                         const std::vector<CsvRow>& rows) {
    SvgContent svg;
    EXPECT_TRUE(parse_svg(svg_text, svg));
    std::vector<std::pair<double, double>> curve;
    for (const auto& d : svg.paths)
        if (auto points = polyline(d); points.size() > curve.size()) curve = points;
    if (curve.size() < 2 || rows.size() < 2) return {0, 0};
    // Works only if the first and the last level differ and both ends are drawn inside the box.
    // The equalizations passed in have to see to that; what lies between the ends may run off the
    // picture.
    const double y_per_db =
        (curve.back().second - curve.front().second) / (rows.back().db - rows.front().db);
    const double y_at_0db = curve.front().second - y_per_db * rows.front().db;
    constexpr double kTop = 74, kBottom = 640 - 66;  // the plot box of a 1200x640 picture
    // Inverts the mapping at the edges of the box, bottom first. With 0 dB at y = 324 and -20.83
    // px per dB, the edges 574 and 74 give -12 and +12 dB.
    return {(kBottom - y_at_0db) / y_per_db, (kTop - y_at_0db) / y_per_db};
}

TEST_F(ToolTest, CurveLevelAxisFitsTheResponseUnlessFixed) {
    // Two cuts of 24 dB at one frequency add up to 48 dB. The low-pass lowers the curve at 20 kHz,
    // so that its two ends have different levels, which drawn_db_range needs.
    const std::string two_cuts = R"({"art": "tanvik-entzerrung", "baender": [
        {"art": "glocke", "f": 1000, "db": -24, "q": 12}, {"art": "glocke", "f": 1000, "db": -24, "q": 12},
        {"art": "tiefpass", "f": 19000, "q": 0.7}]})";
    const struct {
        const char* name;
        std::string equalization;
        std::vector<std::string> options;
        // Looked at only when `fixed` is true; the first case leaves them 0 and is judged by its
        // own rows.
        double bottom, top;  // expected, when fixed; else the curve must fit
        bool fixed;
    } cases[] = {
        // clang-format off
      {"two narrow cuts reach -48 dB", two_cuts, {}, 0, 0, false},
      {"the example, whose notch may run off", slurp(kExampleEqualization), {}, -12, 12, true},
      {"--db-range fixes it", two_cuts, {"--db-range", "-30:10"}, -30, 10, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {
            "curve",       "--eq",  write_text("eq.json", c.equalization).string(),
            path("c.svg"), "--csv", path("c.csv")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const auto rows = read_csv(file("c.csv"));
        const auto [bottom, top] = drawn_db_range(slurp(file("c.svg")), rows);
        if (c.fixed) {
            EXPECT_NEAR(bottom, c.bottom, 0.05);
            EXPECT_NEAR(top, c.top, 0.05);
            continue;
        }
        for (const auto& r : rows) {
            // The axis chosen by the program must hold the whole response, down to the deepest
            // point of the cuts.
            EXPECT_GE(r.db, bottom) << r.hz << " Hz";
            EXPECT_LE(r.db, top) << r.hz << " Hz";
        }
        // Confirms that the case really stretched the axis, and that the check above did not pass
        // with a curve too shallow to need it.
        EXPECT_LT(bottom, -44.0);
    }
    // A range whose lower end is above its upper end is an error of the command line.
    EXPECT_EQ(run_tool({"curve", "--db-range", "10:-10", path("c.svg")}).code, 2);
}

// Band markers are the drawn circles of the marker radius (10 px at 1200x640): paths of
// curves only whose box is 20 px wide and high. Their centres, one per circle.
std::vector<std::pair<double, double>> marker_centres(const std::string& svg_text) {
    SvgContent svg;
    EXPECT_TRUE(parse_svg(svg_text, svg));
    std::vector<std::pair<double, double>> centres;
    for (const auto& d : svg.paths) {
        // cairo draws a circle from Bézier curves, so its path has a "C". An "L" would mean
        // straight parts, as in rounded boxes and many letters.
        if (d.find('C') == std::string::npos || d.find('L') != std::string::npos) continue;
        std::istringstream in(d);
        // Starts with an inverted box far outside the picture, so the first point sets all four
        // sides. A path without numbers keeps it inverted and is sorted out by the size test.
        double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
        for (std::string word; in >> word;) {
            // Command letters are skipped and the numbers are taken in pairs, x then y. Control
            // points count as well; for a circle made of quarter arcs they lie on the sides of its
            // box and do not widen it. The cast is needed because isalpha is undefined for
            // negative values.
            if (std::isalpha(static_cast<unsigned char>(word[0]))) continue;
            const double x = std::stod(word);
            if (!(in >> word)) break;
            const double y = std::stod(word);
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        if (std::fabs(x1 - x0 - 20) > 0.5 || std::fabs(y1 - y0 - 20) > 0.5) continue;
        // Rounded to whole pixels so that the filling and the outline of one circle give the same
        // centre.
        const std::pair<double, double> centre{std::round((x0 + x1) / 2),
                                               std::round((y0 + y1) / 2)};
        // The same centre is listed once. Two markers drawn exactly on top of each other would
        // therefore count as one, and the caller sees that by the number of centres.
        if (std::find(centres.begin(), centres.end(), centre) == centres.end())
            centres.push_back(centre);
    }
    return centres;
}

TEST_F(ToolTest, CurveMarkersOfBandsAtOneFrequencyDoNotCoverEachOther) {
    // Three bands share 1000 Hz, one of them with a gain of 0 dB, so their markers would lie close
    // together or overlap if each were simply put at its frequency.
    const std::string two_at_one = R"({"art": "tanvik-entzerrung", "baender": [
        {"art": "glocke", "f": 1000, "db": 6, "q": 1}, {"art": "glocke", "f": 1000, "db": 3, "q": 4},
        {"art": "glocke", "f": 1000, "db": 0, "q": 2}, {"art": "hoehen", "f": 8000, "db": 3}]})";
    const ToolRun run =
        run_tool({"curve", "--eq", write_text("eq.json", two_at_one).string(), path("c.svg")});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto centres = marker_centres(slurp(file("c.svg")));
    ASSERT_EQ(centres.size(), 4u) << "one marker each, none on top of another";
    for (size_t i = 0; i < centres.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            EXPECT_GE(std::hypot(centres[i].first - centres[j].first,
                                 centres[i].second - centres[j].second),
                      20.0);
}

TEST_F(ToolTest, CurvePngDecodesAtTheAskedSize) {
    const ToolRun run =
        run_tool({"curve", "--eq", kExampleEqualization, "--size", "800x450", path("curve.png")});
    ASSERT_EQ(run.code, 0) << run.err;
    // cairo returns a surface in an error state and not a null pointer when the file cannot be
    // read, so the status is checked before anything else is asked of it.
    cairo_surface_t* png = cairo_image_surface_create_from_png(path("curve.png").c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 800);
    EXPECT_EQ(cairo_image_surface_get_height(png), 450);
    // Not a blank page: a good part of it is drawn in some colour.
    cairo_surface_flush(png);
    const unsigned char* data = cairo_image_surface_get_data(png);
    // Rows may be padded, so the step from row to row has to be the stride and not 4 * 800.
    const int stride = cairo_image_surface_get_stride(png);
    size_t coloured = 0;
    for (int y = 0; y < 450; ++y)
        for (int x = 0; x < 800; ++x) {
            const unsigned char* p = data + y * stride + 4 * x;
            // The bytes become int before the subtraction, so a negative difference is possible
            // and abs is needed. Which of the two bytes is red does not matter to the result.
            coloured += std::abs(p[0] - p[2]) > 40;  // blue and red differ: not grey, not white
        }
    // One pixel in a hundred, 3600 of the 360000, must be coloured.
    EXPECT_GT(coloured, 800u * 450u / 100u);
    cairo_surface_destroy(png);
    // The picture is the only file left: no temporary one remains beside it.
    EXPECT_EQ(listing(), std::vector<std::string>{"curve.png"});
}

}  // namespace
}  // namespace orvelkam::test
