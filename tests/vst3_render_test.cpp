// orvelkam_vst3_render, the Ardour check's render through ORVELKAM.vst3: the built program
// on small generated files equals ORVELKAM.clap given the same state and the same blocks, bit
// for bit; and a state the plug-in refuses leaves no output.
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio_blocks.h"
#include "test_host.h"

// POSIX leaves this declaration to the program. Handed to posix_spawn, it gives the child the
// test's own environment.
extern char** environ;

namespace orvelkam::test {
namespace {

namespace fs = std::filesystem;

// code keeps its -1 when the program could not be started or did not exit by itself, for instance
// after a signal, so a crash matches neither 0 nor 1.
struct RenderRun {
    int code = -1;
    std::string err;
};

// Runs the built program on the built bundle, waits for it and returns its exit code and what it
// wrote to stderr. Stderr goes to a file in folder, not to a pipe, so the child cannot block on a
// reader that is only waiting for it.
RenderRun run_render(const std::vector<std::string>& args, const fs::path& folder) {
    std::vector<std::string> text = {ORVELKAM_VST3_RENDER_PATH, "--plugin", ORVELKAM_VST3_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of text, so text must not change from here until the spawn.
    // posix_spawn takes non-const char pointers and a null at the end.
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err_path = (folder / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, ORVELKAM_VST3_RENDER_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RenderRun run;
    int status = 0;
    // The order matters: pid means something only after a successful spawn, and status only after
    // waitpid returned that pid.
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.code = WEXITSTATUS(status);
    std::ifstream err(err_path);
    std::ostringstream bytes;
    bytes << err.rdbuf();
    run.err = bytes.str();
    return run;
}

// A whole file in memory. samples.size() is frames times channels; format is filled by read_audio
// and ignored by write_float_wav.
struct Audio {
    int rate = 0, channels = 0, format = 0;
    std::vector<float> samples;  // interleaved
};

// Writes 32-bit float, so the program reads exactly the samples that clap_render gets straight
// from memory. a.channels must not be zero: 3000 samples on 2 channels make 1500 frames. The
// ASSERT leaves only this function; the calling test goes on.
void write_float_wav(const fs::path& path, const Audio& a) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = a.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const sf_count_t frames = static_cast<sf_count_t>(a.samples.size()) / a.channels;
    EXPECT_EQ(sf_writef_float(f, a.samples.data(), frames), frames);
    sf_close(f);
}

Audio read_audio(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (!f) {
        // ASSERT_* needs a void function, so the failure is recorded by hand and an empty Audio
        // returned, whose zero rate and channels then fail the caller's comparisons too.
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return a;
    }
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.format = info.format;
    a.samples.resize(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, a.samples.data(), info.frames), info.frames);
    sf_close(f);
    return a;
}

// Bands of several types away from their defaults, one switched off, and the output gain.
std::string saved_state() {
    // Returns an empty string if there is no instance or it cannot save; the test checks for that
    // before it uses the state. The values are set by flush alone, without activation or audio.
    host::Host clap_host;
    auto clap = new_instance(clap_host);
    if (!clap) return {};
    clap->flush(host::EventList{{0, band_param_id(0, kType), 3},
                                {0, band_param_id(0, kFrequency), 90},
                                {0, band_param_id(1, kType), 1},
                                {0, band_param_id(1, kGain), 5},
                                {0, band_param_id(3, kGain), -7},
                                {0, band_param_id(3, kQ), 3},
                                {0, band_param_id(4, kGain), 9},
                                {0, band_param_id(4, kOn), 0},
                                {0, band_param_id(6, kType), 2},
                                {0, band_param_id(6, kGain), 4},
                                {0, kOutputGainId, -3}});
    return clap->save_state().value_or("");
}

// ORVELKAM.clap on the same audio: `state` loaded, the same blocks, mono as dual mono.
std::vector<float> clap_render(const Audio& in, const std::string& state, uint32_t block) {
    host::Host clap_host;
    auto clap = new_instance(clap_host);
    if (!clap) return {};
    // An empty state stands for "none given": the instance keeps its defaults, as the program's
    // does without --state.
    if (!state.empty()) EXPECT_TRUE(clap->load_state(state));
    // From 1 to block frames per call, so the shorter last block is allowed.
    EXPECT_TRUE(clap->activate(in.rate, 1, block));
    EXPECT_TRUE(clap->start_processing());
    const size_t channels = static_cast<size_t>(in.channels);
    const size_t frames = in.samples.size() / channels;
    std::vector<float> out(in.samples.size());
    for (size_t at = 0; at < frames; at += block) {
        // Must cut the audio where the program does, since the comparison is bit for bit: 700
        // frames in blocks of 128 make five full ones and one of 60.
        const size_t n = std::min<size_t>(block, frames - at);
        Stereo input(static_cast<uint32_t>(n));
        // std::min(c, channels - 1) picks the source channel: 0 and 1 for stereo, 0 twice for
        // mono.
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < n; ++i)
                input.ch[c][i] = in.samples[(at + i) * channels + std::min(c, channels - 1)];
        const Stereo output = process_block(*clap, input);
        // Mono keeps the first output only, as the program does.
        for (size_t c = 0; c < channels; ++c)
            for (size_t i = 0; i < n; ++i) out[(at + i) * channels + c] = output.ch[c][i];
    }
    return out;
}

struct RenderCase {
    const char* name;
    int rate;
    int channels;
    uint32_t frames;
    uint32_t block;  // 0: the program's default, 512
    bool with_state;
};

// Between them: a remainder (1500 = 512 + 512 + 476), mono with its own block size, the smallest
// block, and a file that fits into a single call. The one without a state runs on the defaults.
const RenderCase kCases[] = {
    {"stereo in blocks of 512 and a shorter last one", 48000, 2, 1500, 0, true},
    {"mono runs as dual mono and stays mono", 44100, 1, 700, 128, true},
    {"blocks of one frame", 48000, 2, 50, 1, true},
    {"a file shorter than a block, without a state", 96000, 2, 300, 512, false},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in RenderCase's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// Gives each test a folder of its own and removes it afterwards, even when the test failed. It
// serves TEST_P and TEST_F alike, but a TEST_F has no parameter and must not call GetParam.
class Vst3Render : public ::testing::TestWithParam<RenderCase> {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The slash would otherwise split the name into two nested folders, and TearDown would
        // leave the outer one behind. The process id keeps runs at the same time apart.
        std::replace(name.begin(), name.end(), '/', '-');  // a parameterized test's name
        folder = fs::temp_directory_path() /
                 ("orvelkam-vst3-render-test-" + std::to_string(getpid()) + "-" + name);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_P(Vst3Render, EqualsTheClapPluginWithTheSameState) {
    const RenderCase& c = GetParam();
    Audio in;
    in.rate = c.rate;
    in.channels = c.channels;
    const Stereo signal = noise(c.frames, 11, 0.5f);
    // Interleaves the noise; a mono case takes its first channel only.
    for (uint32_t i = 0; i < c.frames; ++i)
        for (int ch = 0; ch < c.channels; ++ch) in.samples.push_back(signal.ch[ch][i]);
    write_float_wav(folder / "in.wav", in);
    const std::string state = c.with_state ? saved_state() : "";
    // Catches a saved_state that failed: with an empty state both renders would run on the
    // defaults and could agree without showing anything.
    ASSERT_EQ(state.empty(), !c.with_state);
    std::vector<std::string> args;
    if (c.with_state) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the program starts.
        std::ofstream(folder / "state.txt", std::ios::binary) << state;
        args = {"--state", (folder / "state.txt").string()};
    }
    // Block 0 leaves the option out, so the program's own default is what runs; the expected
    // render below then uses 512.
    if (c.block) args.insert(args.end(), {"--block", std::to_string(c.block)});
    args.insert(args.end(), {(folder / "in.wav").string(), (folder / "out.wav").string()});

    const RenderRun run = run_render(args, folder);
    // Stops here with the program's own message; without a successful run there is no output worth
    // reading.
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio out = read_audio(folder / "out.wav");
    EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(out.rate, c.rate);
    EXPECT_EQ(out.channels, c.channels);
    const std::vector<float> expected = clap_render(in, state, c.block ? c.block : 512);
    EXPECT_EQ(first_difference(out.samples, expected), -1);
    EXPECT_EQ(out.samples.size(), expected.size());
    // The defaults are flat: only a state shows that the plug-in was heard at all.
    if (c.with_state) EXPECT_FALSE(same_bits(out.samples, in.samples)) << "the plug-in did nothing";
}

// The names must be unique and hold only letters, digits and underscores, so the sentences in
// kCases go through test_name first.
INSTANTIATE_TEST_SUITE_P(Cases, Vst3Render, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return test_name(info.param.name); });

// Two channels of 0.25, 100 frames: the audio is valid, so the state is the only thing the program
// can refuse.
TEST_F(Vst3Render, ARefusedStateLeavesNoOutput) {
    Audio in{48000, 2, 0, std::vector<float>(200, 0.25f)};
    write_float_wav(folder / "in.wav", in);
    std::ofstream(folder / "state.txt") << "no state of ORVELKAM\n";
    const RenderRun run = run_render({"--state", (folder / "state.txt").string(),
                                      (folder / "in.wav").string(), (folder / "out.wav").string()},
                                     folder);
    // 1 is the program's code for a failed render; 2 would mean that the arguments were wrong, -1
    // that it did not exit by itself.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("setState"), std::string::npos) << run.err;
    // Holds because the program opens its output only after the state has been restored.
    EXPECT_FALSE(fs::exists(folder / "out.wav"));
}

}  // namespace
}  // namespace orvelkam::test
