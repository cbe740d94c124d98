// libFuzzer target: arbitrary bytes, delivered in arbitrary read sizes, as a state for
// a live instance of the built ORVELKAM.clap. Whatever the bytes, the load is either
// refused and changes nothing, or accepted and leaves every parameter finite and in
// its range; the saved text of the result loads again and saves the same; and the
// next block of audio is finite.
//
// Input: when the first byte is below 8 it is a header, so texts stay texts:
//   bits 0-1: 1 ... 4 read-size bytes follow (0 means "as much as asked");
//   bit 2: one more byte follows, the read fails with -1 after that share of the text.
// Otherwise the whole input is the text, read in pieces that its length chooses.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvelkam_host.h"

using namespace orvelkam::host;

namespace {

[[noreturn]] void fail(const char* what, double detail = 0) {
    std::fprintf(stderr, "state_fuzz: %s (%g)\n", what, detail);
    std::abort();
}

struct Setup {
    Host host;
    std::unique_ptr<ClapModule> module;
    const clap_plugin_factory_t* factory = nullptr;
    std::vector<ParamInfo> params;
};

Setup& setup() {
    static Setup* s = [] {
        auto* s = new Setup;
        const char* path = std::getenv("ORVELKAM_CLAP");
        std::string error;
        s->module = ClapModule::load(path ? path : ORVELKAM_CLAP_PATH, error);
        if (!s->module || !s->module->init()) fail(("cannot load the module: " + error).c_str());
        s->factory = s->module->plugin_factory();
        if (!s->factory) fail("no plug-in factory");
        return s;
    }();
    return *s;
}

struct PieceStream {
    const uint8_t* data;
    size_t size;
    size_t position = 0;
    std::vector<uint64_t> pieces;
    size_t next = 0;
    size_t fail_after = SIZE_MAX;
    bool failed = false;
    clap_istream_t record{this, &PieceStream::read};

    static int64_t CLAP_ABI read(const clap_istream_t* stream, void* buffer, uint64_t size) {
        auto& self = *static_cast<PieceStream*>(stream->ctx);
        if (self.position >= self.fail_after) {
            self.failed = true;
            return -1;
        }
        const uint64_t piece = self.pieces[self.next++ % self.pieces.size()];
        uint64_t n = std::min<uint64_t>(size, self.size - self.position);
        n = std::min<uint64_t>(n, self.fail_after - self.position);
        if (piece) n = std::min<uint64_t>(n, piece);
        std::memcpy(buffer, self.data + self.position, size_t(n));
        self.position += size_t(n);
        return int64_t(n);
    }
};

std::vector<double> values(const ClapPlugin& plugin, const std::vector<ParamInfo>& params) {
    std::vector<double> out;
    for (const ParamInfo& info : params) {
        const std::optional<double> v = plugin.param_value(info.id);
        if (!v) fail("get_value refused a listed parameter", info.id);
        out.push_back(*v);
    }
    return out;
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void check_ranges(const std::vector<double>& v, const std::vector<ParamInfo>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        const ParamInfo& info = params[i];
        if (!std::isfinite(v[i])) fail("a parameter is not finite after a load", info.id);
        if (v[i] < info.min_value || v[i] > info.max_value)
            fail("a parameter left its range", info.id);
        if ((info.flags & CLAP_PARAM_IS_STEPPED) && v[i] != std::floor(v[i]))
            fail("a stepped parameter holds a fraction", info.id);
    }
}

std::string save(const ClapPlugin& plugin) {
    std::optional<std::string> text = plugin.save_state();
    if (!text) fail("save failed");
    return *text;
}

}  // namespace

// The module is loaded before fuzzing starts, so that its coverage counts from the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    PieceStream stream{data, size};
    if (size > 0 && data[0] < 8) {
        const size_t count = (data[0] & 3) + 1;
        const bool failing = data[0] & 4;
        const size_t header = 1 + count + (failing ? 1 : 0);
        if (size < header) return -1;  // not worth keeping
        for (size_t i = 0; i < count; ++i) stream.pieces.push_back(data[1 + i]);
        stream.data = data + header;
        stream.size = size - header;
        if (failing) stream.fail_after = stream.size * data[1 + count] / 255;
    } else {
        stream.pieces = {1 + size % 29, 0};
    }

    std::unique_ptr<ClapPlugin> plugin =
        ClapPlugin::create(*s.factory, s.host, "de.tanvik.orvelkam");
    if (!plugin || !plugin->init()) fail("cannot create an instance");
    if (s.params.empty()) s.params = plugin->param_infos();
    if (s.params.size() != 42)
        fail("the catalogue does not hold 42 parameters", double(s.params.size()));
    if (!plugin->activate(48000, 1, 256) || !plugin->start_processing())
        fail("cannot start processing");
    AudioBuffers buffers(256);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t j = 0; j < 256; ++j)
            buffers.input(c)[j] = float(std::sin(0.05 * j + c) * 0.5);
    plugin->process(buffers, 256);

    const std::vector<double> before = values(*plugin, s.params);
    const bool loaded = plugin->state()->load(plugin->clap(), &stream.record);
    const std::vector<double> after = values(*plugin, s.params);
    if (stream.failed && loaded) fail("a load succeeded although its read failed");
    if (!loaded && !same(before, after)) fail("a refused load changed a parameter");
    if (loaded) check_ranges(after, s.params);

    // The saved form of whatever was loaded is itself a state that reads back the same.
    const std::string text = save(*plugin);
    if (!plugin->load_state(text)) fail("the saved text was refused");
    check_ranges(values(*plugin, s.params), s.params);
    // Six significant digits are a fixed point: the second save gives the same text.
    if (save(*plugin) != text) fail("save, load, save does not give the same text");

    plugin->process(buffers, 256);
    for (uint32_t c = 0; c < 2; ++c)
        for (float x : buffers.output(c))
            if (!std::isfinite(x)) fail("the block after the load is not finite", x);
    s.host.forget_calls();
    return 0;
}
