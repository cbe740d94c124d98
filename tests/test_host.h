// Shared by the test programs: the built module, loaded once per program, and a
// fixture with one initialised instance on a host that records its calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelkam_host.h"
#include "param_ids.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace orvelkam::test {

using namespace orvelkam::host;
using enum orvelkam::host::ParamKind;

inline constexpr char kPluginId[] = "de.tanvik.orvelkam";

// Band 1's ids, for tables whose rows stand for a kind; rows of other bands, and of ids that
// name no parameter, show that the kind alone decides.
inline constexpr clap_id kTypeId = band_param_id(0, kType);
inline constexpr clap_id kFrequencyId = band_param_id(0, kFrequency);
inline constexpr clap_id kGainId = band_param_id(0, kGain);
inline constexpr clap_id kQId = band_param_id(0, kQ);
inline constexpr clap_id kOnId = band_param_id(0, kOn);

// An environment variable, nullopt where it is not set.
inline std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Sets the variable, or removes it for nullopt: what get_env gave can be put back.
inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(name, value ? value->c_str() : "");
#else
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
#endif
}

// The import reads a file below USERPROFILE; point it at a folder that does not
// exist, so that no test ever picks up a real user's equalization.
inline void use_empty_profile() {
#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    auto folder =
        std::filesystem::temp_directory_path() / ("orvelkam-no-profile-" + std::to_string(pid));
    set_env("USERPROFILE", folder.string());
}

struct ModuleLoad {
    std::unique_ptr<ClapModule> module;
    std::string error;
};

inline ModuleLoad& module_load() {
    static ModuleLoad load = [] {
        use_empty_profile();
        ModuleLoad l;
        l.module = ClapModule::load(ORVELKAM_CLAP_PATH, l.error);
        if (l.module && !l.module->init()) l.error = "clap_entry.init returned false";
        return l;
    }();
    return load;
}

// Null (with a test failure) when the file cannot be loaded.
inline const clap_plugin_factory_t* plugin_factory() {
    ModuleLoad& load = module_load();
    if (!load.module) {
        ADD_FAILURE() << "cannot load " << ORVELKAM_CLAP_PATH << ": " << load.error;
        return nullptr;
    }
    const clap_plugin_factory_t* factory = load.module->plugin_factory();
    if (!factory) ADD_FAILURE() << "get_factory(\"clap.plugin-factory\") gave null";
    return factory;
}

// The 42 parameter ids in catalogue order.
inline std::vector<clap_id> all_param_ids() {
    std::vector<clap_id> ids;
    for (int band = 0; band < kBandCount; ++band)
        for (ParamKind kind : kParamKinds) ids.push_back(band_param_id(band, kind));
    ids.push_back(kOutputGainId);
    ids.push_back(kLoadSwitchId);
    return ids;
}

// An initialised instance on `host`, for tests that need several or a host of their own; null
// (with a test failure) when the module cannot be loaded.
inline std::unique_ptr<ClapPlugin> new_instance(const Host& host) {
    const clap_plugin_factory_t* factory = plugin_factory();
    if (!factory) return nullptr;
    auto plugin = ClapPlugin::create(*factory, host, kPluginId);
    if (plugin && !plugin->init()) ADD_FAILURE() << "init failed";
    return plugin;
}

class PluginTest : public ::testing::Test {
protected:
    PluginTest() = default;
    explicit PluginTest(HostOptions options) : host(options) {}

    void SetUp() override {
        const clap_plugin_factory_t* factory = plugin_factory();
        ASSERT_NE(factory, nullptr);
        plugin = ClapPlugin::create(*factory, host, kPluginId);
        ASSERT_NE(plugin, nullptr) << "create_plugin refused " << kPluginId;
        ASSERT_TRUE(plugin->init());
        ASSERT_NE(plugin->params(), nullptr);
    }

    void flush(clap_id id, double value) { plugin->flush(EventList{{0, id, value}}); }

    double value(clap_id id) {
        std::optional<double> v = plugin->param_value(id);
        EXPECT_TRUE(v.has_value()) << "get_value(" << id << ") returned false";
        return v.value_or(-12345.0);
    }

    // Every current parameter value, to show that an event changed nothing.
    std::map<clap_id, double> all_values() {
        std::map<clap_id, double> values;
        for (clap_id id : all_param_ids()) values[id] = value(id);
        return values;
    }

    Host host;
    std::unique_ptr<ClapPlugin> plugin;
};

}  // namespace orvelkam::test
