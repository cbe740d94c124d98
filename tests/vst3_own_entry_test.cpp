// ORVELKAM.vst3 binds the core through its own module's clap_entry, even when the process
// already offers another one in its global scope, and takes no reference on itself: once
// the host has let it go, it is unloaded. A program of its own, so that the foreign module
// comes first.
#include <dlfcn.h>

#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kResultOk;

TEST(Vst3OwnEntry, TakesItsOwnClapEntryAndUnloadsWithTheHost) {
    use_empty_profile();
    void* foreign = dlopen(ORVELKAM_FOREIGN_ENTRY_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(foreign, nullptr) << dlerror();
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "clap_entry"), dlsym(foreign, "clap_entry"))
        << "the foreign entry is not the first in the global scope: the test shows nothing";

    const std::string binary = vst3::Vst3Module::binary_path(ORVELKAM_VST3_PATH);
    {
        std::string error;
        auto module = vst3::Vst3Module::load(ORVELKAM_VST3_PATH, error);
        ASSERT_NE(module, nullptr) << error;
        vst3::Vst3Factory& factory = module->factory();
        ASSERT_TRUE(factory);
        v3_class_info_2 info{};
        ASSERT_EQ(factory.class_info2(0, info), kResultOk);
        EXPECT_EQ(vst3::field_text(info.name), "ORVELKAM");
        EXPECT_EQ(vst3::field_text(info.vendor), "Tanvik");
        EXPECT_EQ(vst3::field_text(info.version), "0.1.0");
        vst3::HostApplication host;
        auto plugin = vst3::Vst3Plugin::create(factory, info.class_id, host, error);
        ASSERT_NE(plugin, nullptr) << error;
        EXPECT_EQ(plugin->param_count(), 42);
    }
    void* still = dlopen(binary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "ORVELKAM.vst3 is still loaded after the host let it go";
    if (still) dlclose(still);
    dlclose(foreign);
}

}  // namespace
}  // namespace orvelkam::test
