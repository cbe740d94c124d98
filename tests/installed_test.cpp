// The plug-ins as a user gets them, from an install prefix or an unpacked release archive:
// ORVELKAM.clap and the ORVELKAM.vst3 bundle load from where they were put, need nothing
// beside them, and equalize. The places come from the environment, so that one program checks
// every layout: ORVELKAM_INSTALLED_CLAP (the .clap file), ORVELKAM_INSTALLED_VST3 (the bundle);
// without them, the temporary prefix that the install test fills.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvelkam_host.h"
#include "orvelkam_vst3_host.h"
#include "param_ids.h"

namespace orvelkam::test {
namespace {

namespace vst3 = orvelkam::host::vst3;

#ifndef ORVELKAM_INSTALL_TEST_CLAP
#define ORVELKAM_INSTALL_TEST_CLAP ""
#define ORVELKAM_INSTALL_TEST_VST3 ""
#endif

std::string place(const char* variable, const char* otherwise) {
    const char* value = std::getenv(variable);
    return value && *value ? value : otherwise;
}

TEST(Installed, ClapLoadsAndEqualizes) {
    const std::string path = place("ORVELKAM_INSTALLED_CLAP", ORVELKAM_INSTALL_TEST_CLAP);
    ASSERT_FALSE(path.empty()) << "ORVELKAM_INSTALLED_CLAP is not set";
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
    host::Host host;
    std::string error;
    auto loaded = host::load_plugin(path, host, nullptr, error);
    ASSERT_TRUE(loaded.has_value()) << error;
    const clap_plugin_descriptor_t* d = loaded->plugin->clap()->desc;
    EXPECT_STREQ(d->name, "ORVELKAM");
    EXPECT_STREQ(d->vendor, "Tanvik");
    host::ClapPlugin& plugin = *loaded->plugin;
    ASSERT_TRUE(plugin.activate(48000, 1, 64));
    ASSERT_TRUE(plugin.start_processing());
    host::AudioBuffers buffers(64);
    buffers.input(0)[0] = 1;
    plugin.process(buffers, 64,
                   host::EventList{{0, host::band_param_id(0, host::ParamKind::kGain), 12.0}});
    EXPECT_NE(buffers.output(0)[0], 1.0f) << "band 1 at +12 dB changes the impulse";
}

TEST(Installed, Vst3BundleLoadsAndEqualizes) {
    const std::string path = place("ORVELKAM_INSTALLED_VST3", ORVELKAM_INSTALL_TEST_VST3);
    ASSERT_FALSE(path.empty()) << "ORVELKAM_INSTALLED_VST3 is not set";
    ASSERT_TRUE(std::filesystem::is_directory(path)) << path << " is no bundle folder";
    std::string error;
    auto module = vst3::Vst3Module::load(path, error);
    ASSERT_NE(module, nullptr) << error;
    vst3::Vst3Factory& factory = module->factory();
    ASSERT_TRUE(factory);
    ASSERT_EQ(factory.class_count(), 1);
    v3_class_info_2 info{};
    ASSERT_EQ(factory.class_info2(0, info), vst3::kResultOk);
    EXPECT_EQ(vst3::field_text(info.name), "ORVELKAM");
    EXPECT_EQ(vst3::field_text(info.vendor), "Tanvik");
    vst3::HostApplication app;
    auto plugin = vst3::Vst3Plugin::create(factory, info.class_id, app, error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(plugin->setup_processing(48000, 64), vst3::kResultOk);
    ASSERT_EQ(plugin->set_active(true), vst3::kResultOk);
    ASSERT_EQ(plugin->set_processing(true), vst3::kResultOk);
    vst3::ProcessBuffers buffers(64);
    buffers.input(0)[0] = 1;
    vst3::ParameterChanges changes{{2, {{0, 0.75}}}};
    ASSERT_EQ(plugin->process(buffers, 64, &changes), vst3::kResultOk);
    EXPECT_NE(buffers.output(0)[0], 1.0f) << "band 1 at +12 dB changes the impulse";
}

}  // namespace
}  // namespace orvelkam::test
