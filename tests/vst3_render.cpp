// orvelkam_vst3_render: an audio file through ORVELKAM.vst3 as a DAW renders a saved project,
// with our VST3 host: the bundle's one audio class on a host context, the saved state restored
// (component, then controller), processing set up at the file's rate, and the file processed
// block by block. The output is 32-bit float WAV, so that nothing rounds what the plug-in did.
// A test-support program: the Ardour check compares Ardour's render with this one.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orvelkam_vst3_host.h"

namespace {

namespace vst3 = orvelkam::host::vst3;

// --help prints this text on stdout; a usage error prints it on stderr after the reason. The
// defaults it names are set in Options, so a new default must be changed in both places, and the
// render test assumes the 512 as well.
const char kUsage[] =
    R"(usage: orvelkam_vst3_render [options] IN OUT

Processes the audio file IN (mono or stereo, any format libsndfile reads) through
ORVELKAM.vst3 at IN's sample rate and writes OUT as 32-bit float WAV of IN's
length and channels. Mono runs as dual mono.

options:
  --plugin PATH            the ORVELKAM.vst3 bundle (default: the one of this build)
  --state FILE             restore this saved state: the component's setState, then
                           the controller's setComponentState and setState
  --controller-state FILE  the controller's own saved state (default: --state's)
  --block N                frames per process call (default 512)
  -q, --quiet              no summary line
)";

// The command line after parse. The two optionals tell "not given" from an empty path.
struct Options {
    std::string plugin = ORVELKAM_VST3_DEFAULT_PATH;
    std::optional<std::string> state, controller_state;
    int32_t block = 512;
    bool quiet = false;
    std::string in, out;
};

// Ends the program with code 1 for anything that goes wrong after parsing. std::exit does not
// unwind main, so main's locals are not destroyed: whatever must happen to the output first has to
// come before this call.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "orvelkam_vst3_render: %s\n", why.c_str());
    std::exit(1);
}

// Code 2 sets a wrong command line apart from a failed render, which gives 1.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "orvelkam_vst3_render: %s\n\n%s", why.c_str(), kUsage);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop's own ++i then
        // steps past it. With "--block 64 a b", i goes from 1 to 2 here and the loop goes on at 3,
        // the "a". A value that starts with '-' is taken as it stands.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--plugin") {
            o.plugin = value();
        } else if (arg == "--state") {
            o.state = value();
        } else if (arg == "--controller-state") {
            o.controller_state = value();
        } else if (arg == "--block") {
            const std::string text = value();
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            // *end catches trailing text such as "12x", text.empty() an empty argument, where
            // strtol stops at the terminator too. A number too large for long comes back as
            // LONG_MAX or LONG_MIN and falls to the range check, so the cast to int32_t cannot
            // lose anything.
            if (text.empty() || *end != '\0' || n < 1 || n > 65536)
                usage("--block takes a whole number from 1 to 65536, not \"" + text + "\"");
            o.block = static_cast<int32_t>(n);
        } else if (arg == "-q" || arg == "--quiet") {
            o.quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is no option and goes on to the positional arguments.
            usage("unknown option " + std::string(arg));
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() != 2) usage("needs IN and OUT");
    o.in = positional[0];
    o.out = positional[1];
    // Done after the loop, so the order of --state and --controller-state does not matter. Once
    // state is set, controller_state is set too; main relies on that when it dereferences it.
    if (o.state && !o.controller_state) o.controller_state = o.state;
    return o;
}

// Returns the file's bytes unchanged; binary mode keeps Windows from translating line ends. An
// empty file gives an empty string and is no failure here, since only the input stream is asked
// for errors.
std::string read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) fail("cannot read " + path);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) fail("cannot read " + path);
    return std::move(bytes).str();
}

// The factory's first audio effect class, as a DAW lists it.
bool audio_class(const vst3::Vst3Factory& factory, v3_tuid out) {
    for (int32_t i = 0; i < factory.class_count(); ++i) {
        v3_class_info info;
        // Cleared for each class, so that no text of the previous one can remain in the fields
        // compared below. A class whose info cannot be had is skipped and does not end the search.
        std::memset(&info, 0, sizeof info);
        if (factory.class_info(i, info) != vst3::kResultOk) continue;
        if (vst3::field_text(info.category) != vst3::kAudioEffectClass) continue;
        // The size comes from the type: as a parameter, out is only a pointer, and sizeof out
        // would give the pointer's size. out is written on a match only.
        std::memcpy(out, info.class_id, sizeof(v3_tuid));
        return true;
    }
    return false;
}

// Accepts kResultOk and nothing else. The name of the call goes into the message, which the render
// test searches for "setState".
void expect_ok(v3_result r, const char* call) {
    if (r != vst3::kResultOk) fail(std::string(call) + " gave " + vst3::result_name(r));
}

// Lets unique_ptr close the file on the ordinary ways out. It drops sf_close's result, so main
// closes the finished output by hand.
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    // libsndfile wants the format field zero when it opens a file for reading; it then fills in
    // rate, channels and format.
    SF_INFO in_info{};
    SndfilePtr in(sf_open(o.in.c_str(), SFM_READ, &in_info));
    if (!in) fail("cannot read " + o.in + ": " + sf_strerror(nullptr));
    const int channels = in_info.channels;
    if (channels < 1 || channels > 2)
        fail(o.in + " has " + std::to_string(channels) + " channels; ORVELKAM is stereo");

    std::string error;
    // Locals are destroyed in reverse order, so plugin goes before the host and the module, which
    // are declared ahead of it.
    auto module = vst3::Vst3Module::load(o.plugin, error);
    if (!module) fail("cannot load " + o.plugin + ": " + error);
    vst3::Vst3Factory& factory = module->factory();
    if (!factory) fail(o.plugin + ": GetPluginFactory gave null");
    v3_tuid cid{};
    if (!audio_class(factory, cid)) fail(o.plugin + " has no audio effect class");
    vst3::HostApplication host(vst3::HostApplication::Options{"orvelkam_vst3_render", true});
    auto plugin = vst3::Vst3Plugin::create(factory, cid, host, error);
    if (!plugin) fail(error);
    vst3::ComponentHandler handler;
    expect_ok(plugin->set_component_handler(&handler), "setComponentHandler");

    // A host restoring a project: the component's state, which the controller then mirrors,
    // and the controller's own. A plug-in whose controller keeps nothing apart may answer
    // setComponentState with kNotImplemented.
    if (o.state) {
        const std::string bytes = read_bytes(*o.state);
        vst3::MemoryStream component_stream(bytes);
        expect_ok(plugin->set_state(component_stream), "IComponent::setState");
        // A second stream over the same bytes, so that this call does not depend on how far
        // setState read the first one.
        vst3::MemoryStream mirror(bytes);
        const v3_result r = plugin->set_component_state(mirror);
        if (r != vst3::kResultOk && r != vst3::kNotImplemented)
            fail(std::string("IEditController::setComponentState gave ") + vst3::result_name(r));
        vst3::MemoryStream controller_stream(read_bytes(*o.controller_state));
        expect_ok(plugin->controller_set_state(controller_stream), "IEditController::setState");
    }

    // Stereo on both sides even for a mono file. The order matters: arrangement, buses and setup
    // belong to the inactive plug-in, then it is made active, and only then is processing switched
    // on. o.block is announced as the largest block, and no later call exceeds it.
    expect_ok(plugin->set_bus_arrangements({vst3::kStereo}, {vst3::kStereo}), "setBusArrangements");
    expect_ok(plugin->activate_bus(V3_AUDIO, V3_INPUT, 0, true), "activateBus (input)");
    expect_ok(plugin->activate_bus(V3_AUDIO, V3_OUTPUT, 0, true), "activateBus (output)");
    expect_ok(plugin->setup_processing(in_info.samplerate, o.block, V3_SAMPLE_32, V3_OFFLINE),
              "setupProcessing");
    expect_ok(plugin->set_active(true), "setActive");
    expect_ok(plugin->set_processing(true), "setProcessing");

    // The output is opened only now, so a plug-in that cannot be loaded, refuses the state or
    // refuses the setup creates no file and leaves an existing one untouched.
    SF_INFO out_info{};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = channels;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SndfilePtr out(sf_open(o.out.c_str(), SFM_WRITE, &out_info));
    if (!out) fail("cannot write " + o.out + ": " + sf_strerror(nullptr));
    // A failed render leaves no file that could pass for one.
    auto failed_output = [&](const std::string& why) {
        // Closed before it is removed, because Windows does not delete an open file. The caller
        // has built its message by then, so a text taken from out is already copied. After
        // out.release() the reset does nothing.
        out.reset();
        std::remove(o.out.c_str());
        fail(why);
    };

    vst3::ProcessBuffers buffers(static_cast<uint32_t>(o.block));
    const size_t block = static_cast<size_t>(o.block);
    std::vector<float> interleaved(block * channels);
    sf_count_t frames_done = 0;
    // A read may be shorter than a block, and the plug-in then gets just those frames: 1500 frames
    // in blocks of 512 make 512, 512 and 476. Nothing is padded and no tail is added, so OUT is as
    // long as IN. Zero ends the loop both at the end of the file and on a read error.
    while (const sf_count_t got = sf_readf_float(in.get(), interleaved.data(), o.block)) {
        const size_t n = static_cast<size_t>(got);
        for (int ch = 0; ch < 2; ++ch) {
            const int from = channels == 1 ? 0 : ch;
            const std::span<float> dst = buffers.input(ch);
            // Splits the interleaved frames into one buffer per channel: in a stereo file the
            // right sample of frame 3 is at 3 * 2 + 1 = 7. For mono, from stays 0 and both inputs
            // get the same samples.
            for (size_t i = 0; i < n; ++i) dst[i] = interleaved[i * channels + from];
        }
        vst3::ParameterChanges changes_in, changes_out;  // a DAW passes both, empty or not
        const v3_result r =
            plugin->process(buffers, static_cast<int32_t>(got), &changes_in, &changes_out);
        if (r != vst3::kResultOk)
            failed_output(std::string("process gave ") + vst3::result_name(r));
        // Only as many outputs as the file has channels: for mono the left one is kept and the
        // right one dropped. The input was copied out above, so interleaved can be overwritten.
        for (int ch = 0; ch < channels; ++ch) {
            const std::span<float> src = buffers.output(ch);
            for (size_t i = 0; i < n; ++i) interleaved[i * channels + ch] = src[i];
        }
        // Fewer frames written than asked for, as on a full disk, counts as a failure.
        if (sf_writef_float(out.get(), interleaved.data(), got) != got)
            failed_output("cannot write " + o.out + ": " + sf_strerror(out.get()));
        frames_done += got;
    }
    // Tells a read error from the end of the file; without it a broken input would give a
    // shortened output and exit code 0.
    if (sf_error(in.get()) != SF_ERR_NO_ERROR)
        failed_output("cannot read " + o.in + ": " + sf_strerror(in.get()));
    // Stopped in the reverse order of the start.
    plugin->set_processing(false);
    plugin->set_active(false);
    // Closing can still write data and the header, so its result counts. release() gives up
    // ownership first, otherwise the deleter would close the same handle again.
    if (sf_close(out.release()) != 0) failed_output("cannot finish " + o.out);

    // The temporary string behind c_str() lives until the whole printf call is over.
    if (!o.quiet)
        std::printf("%s: %lld frames at %d Hz, %d channel%s, %d-frame blocks%s\n", o.out.c_str(),
                    static_cast<long long>(frames_done), in_info.samplerate, channels,
                    channels == 1 ? "" : "s", o.block,
                    o.state ? (", state from " + *o.state).c_str() : "");
    return 0;
}
