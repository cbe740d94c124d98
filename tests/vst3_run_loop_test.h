// Shared by the VST3 run-loop tests: a profile folder of its own with an equalization in it,
// and instances that find the host's run loop where a host offers it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "orvelkam_message_pump.h"
#include "orvelkam_vst3_run_loop.h"
#include "vst3_test_host.h"

namespace orvelkam::test {

namespace fs = std::filesystem;

// Three bands; the other five are then left out (switched off).
inline const char kEqualization[] = R"({
  "art": "tanvik-entzerrung",
  "name": "drei",
  "baender": [
    {"art": "hochpass", "f": 40, "db": 0, "q": 0.707, "ein": true},
    {"art": "glocke", "f": 2500, "db": -4, "q": 2, "ein": true},
    {"art": "hoehen", "f": 9000, "db": 3.5, "q": 0.7, "ein": true}
  ]
})";

// Normalized values the import gives, as the controller shows them.
struct ImportedValue {
    v3_param_id id;
    double normalized;
};
inline const ImportedValue kImported[] = {
    {band_param_id(0, kType), 3.0 / 5},                   // band 1 Art: Hochpass
    {band_param_id(0, kFrequency), (40.0 - 20) / 19980},  // band 1 Frequenz
    {band_param_id(1, kGain), (-4.0 + 24) / 48},          // band 2 Verstärkung
    {band_param_id(3, kOn), 0.0},                         // band 4 ein: left out, so off
};

// The values a new instance shows for the same ids.
inline double default_normalized(v3_param_id id) {
    const Vst3Param* p = find_param(id);
    return p ? p->default_normalized : -1;
}

// Where the host offers its run loop.
enum class LoopSource { initialize_context, component_handler, factory_context, none };

inline const char* name_of(LoopSource s) {
    switch (s) {
    case LoopSource::initialize_context: return "initialize context";
    case LoopSource::component_handler: return "component handler";
    case LoopSource::factory_context: return "factory context";
    case LoopSource::none: return "none";
    }
    return "?";
}

// The host side of one instance: application, run loop, the objects that carry it, and the
// instance itself, made as the source says.
struct LoopHost {
    explicit LoopHost(LoopSource source, vst3::RunLoop::Options options = {})
        : source(source),
          loop(options),
          context(app.context(), loop),
          handler({.loop = source == LoopSource::component_handler ? &loop : nullptr}) {}

    ~LoopHost() {
        plugin.reset();
        forget_factory_context();
    }

    // The factory keeps its host context's run loop until told otherwise.
    void forget_factory_context() {
        if (source == LoopSource::factory_context)
            if (const vst3::Vst3Factory* f = vst3_factory()) f->set_host_context(nullptr);
    }

    // Creates and initialises the instance and sets the component handler.
    bool create() {
        const vst3::Vst3Factory* factory = factory_override ? factory_override : vst3_factory();
        if (!factory) return false;
        if (source == LoopSource::factory_context &&
            factory->set_host_context(context.context()) != vst3::kResultOk)
            return false;
        std::string error;
        v3_funknown** init_context =
            source == LoopSource::initialize_context ? context.context() : app.context();
        plugin = vst3::Vst3Plugin::create(*factory, expected_class_id().tuid, init_context, error);
        if (!plugin) {
            ADD_FAILURE() << error;
            return false;
        }
        const auto& controller = plugin->controller();
        return controller->controller.set_component_handler(controller.get(), handler.handler()) ==
               vst3::kResultTrue;
    }

    ::testing::AssertionResult start(int32_t block = 64) {
        return start_processing(*plugin, 48000, block);
    }

    // One block in which "Datei laden" rises.
    v3_result switch_on(int32_t frames = 64) {
        vst3::ProcessBuffers buffers(static_cast<uint32_t>(frames));
        vst3::ParameterChanges changes{{kLoadSwitchId, {{0, 0.0}, {frames / 2, 1.0}}}};
        return plugin->process(buffers, frames, &changes);
    }

    // One tick of the timer that serves the instance: the host's run loop fires; on Windows
    // this thread, which called InitDll, dispatches messages until the module's window ticks.
    void tick() {
#ifdef _WIN32
        host::pump_timer_ticks(1);
#else
        loop.fire();
#endif
    }

    bool shows_import() const {
        for (const ImportedValue& v : kImported)
            if (plugin->normalized(v.id) != v.normalized) return false;
        return true;
    }

    LoopSource source;
    // Another module's factory, instead of the program's.
    const vst3::Vst3Factory* factory_override = nullptr;
    vst3::HostApplication app;
    vst3::RunLoop loop;
    vst3::ContextWithRunLoop context;
    vst3::ComponentHandler handler;
    std::unique_ptr<vst3::Vst3Plugin> plugin;
};

// A profile folder with the equalization file, for the length of a test.
class ProfileWithEqualization : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(vst3_factory(), nullptr);  // loads the module first: it sets its own profile
        saved_profile_ = get_env("USERPROFILE");
        root_ = fs::temp_directory_path() /
                ("orvelkam-vst3-loop-" + std::to_string(std::random_device{}()));
        const fs::path file = root_ / "Documents" / "Tanvik" / "entzerrung.json";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << kEqualization;
        set_env("USERPROFILE", root_.string());
    }

    void TearDown() override {
        set_env("USERPROFILE", saved_profile_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path root_;
    std::optional<std::string> saved_profile_;
};

}  // namespace orvelkam::test
