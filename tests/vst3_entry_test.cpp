// A host that never calls ModuleEntry (some do not on Linux) still gets a working factory
// and a working plug-in. A program of its own, so that nothing else entered the module first.
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kResultOk;

TEST(Vst3WithoutModuleEntry, FactoryAndPluginWork) {
    use_empty_profile();
    std::string error;
    auto module = vst3::Vst3Module::load(ORVELKAM_VST3_PATH, error, /*call_entry=*/false);
    ASSERT_NE(module, nullptr) << error;
    vst3::Vst3Factory& factory = module->factory();
    ASSERT_TRUE(factory) << "GetPluginFactory gave null without ModuleEntry";
    ASSERT_EQ(factory.class_count(), 1);
    v3_class_info_2 info{};
    ASSERT_EQ(factory.class_info2(0, info), kResultOk);
    EXPECT_EQ(vst3::tuid_string(info.class_id), kPythonClassUuid);
    EXPECT_EQ(vst3::field_text(info.name), "ORVELKAM");

    vst3::HostApplication host;
    auto plugin = vst3::Vst3Plugin::create(factory, info.class_id, host, error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_EQ(plugin->param_count(), 42);
    ASSERT_TRUE(start_processing(*plugin, 48000, 128));
    vst3::ProcessBuffers buffers(128);
    buffers.input(0)[0] = 1;
    vst3::ParameterChanges changes{{band_param_id(0, kGain), {{0, 0.75}}}};
    ASSERT_EQ(plugin->process(buffers, 128, &changes), kResultOk);
    EXPECT_NE(buffers.output(0)[0], 0.0f);
    plugin.reset();
    EXPECT_EQ(host.references(), 1u);
}

// Two host threads that call GetPluginFactory first at the same moment, each round on a new
// copy of the module: the core is bound once and both get the one factory. ThreadSanitizer
// checks the binding in CI (suites named Concurrency*).
TEST(ConcurrencyVst3Entry, FirstGetPluginFactoryOnTwoThreadsAtOnce) {
    use_empty_profile();
    const auto folder = std::filesystem::temp_directory_path() /
                        ("orvelkam-vst3-first-call-" + std::to_string(std::random_device{}()));
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::string error;
        auto module = vst3::Vst3Module::load(copy_of_module(folder / std::to_string(round)), error,
                                             /*call_entry=*/false);
        ASSERT_NE(module, nullptr) << error;
        std::atomic<int> waiting{2};
        vst3::Ptr<vst3::Factory1Vtbl> got[2];
        auto first_call = [&](int i) {
            for (--waiting; waiting.load() > 0;) std::this_thread::yield();
            got[i] = module->get_plugin_factory();
        };
        std::thread a(first_call, 0), b(first_call, 1);
        a.join();
        b.join();
        ASSERT_TRUE(got[0]);
        ASSERT_TRUE(got[1]);
        EXPECT_EQ(got[0].get(), got[1].get());
        EXPECT_EQ(got[0]->factory.num_classes(got[0].get()), 1);
        got[0].reset();
        got[1].reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace orvelkam::test
