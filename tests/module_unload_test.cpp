// A host that scans plug-ins loads and unloads each module again and again: every load must
// give back all it took. Built with LeakSanitizer (alone, or within AddressSanitizer), so that
// memory held only by an unloaded module counts as lost.
#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>

#include <string>

#include "orvelkam_vst3_host.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

constexpr int kRounds = 20;

// True while the system still has the file loaded.
bool still_loaded(const std::string& file) {
    void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

void load_and_use_clap() {
    std::string error;
    auto module = ClapModule::load(ORVELKAM_CLAP_PATH, error);
    ASSERT_NE(module, nullptr) << error;
    ASSERT_TRUE(module->init());
    ASSERT_NE(module->plugin_factory(), nullptr);
    Host host;
    auto plugin = ClapPlugin::create(*module->plugin_factory(), host, kPluginId);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->init());
    ASSERT_TRUE(plugin->activate(48000));
    EXPECT_EQ(plugin->param_count(), 42u);
}

void load_and_use_vst3() {
    std::string error;
    auto module = vst3::Vst3Module::load(ORVELKAM_VST3_PATH, error);
    ASSERT_NE(module, nullptr) << error;
    vst3::Vst3Factory& factory = module->factory();
    ASSERT_TRUE(factory);
    v3_class_info info{};
    ASSERT_EQ(factory.class_info(0, info), vst3::kResultOk);
    vst3::HostApplication host;
    auto plugin = vst3::Vst3Plugin::create(factory, info.class_id, host, error);
    ASSERT_NE(plugin, nullptr) << error;
}

struct Case {
    const char* name;
    std::string file;
    void (*load_and_use)();
};

TEST(ModuleUnload, EveryLoadGivesBackAllItTook) {
    use_empty_profile();
    const Case cases[] = {
        {"ORVELKAM.clap", ORVELKAM_CLAP_PATH, load_and_use_clap},
        {"ORVELKAM.vst3", vst3::Vst3Module::binary_path(ORVELKAM_VST3_PATH), load_and_use_vst3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            c.load_and_use();
            if (testing::Test::HasFatalFailure()) return;
            // Otherwise nothing was unloaded and nothing could be lost.
            ASSERT_FALSE(still_loaded(c.file)) << "round " << round;
        }
        // Non-zero when memory is unreachable, with a report of where it was taken.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    }
}

}  // namespace
}  // namespace orvelkam::test
