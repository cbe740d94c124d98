// Shared by the VST3 test programs: the built ORVELKAM.vst3, loaded once per program with
// its module entry called, its one class, a fixture with one initialised instance, and what
// the host should see of the 42 parameters.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvelkam_vst3_host.h"
#include "test_host.h"

namespace orvelkam::test {

namespace vst3 = orvelkam::host::vst3;

// uuid.uuid5(NAMESPACE_DNS, the plug-in id) as Python printed it when the build was configured.
inline constexpr char kPythonClassUuid[] = ORVELKAM_VST3_CLASS_UUID;

struct Vst3Load {
    std::unique_ptr<vst3::Vst3Module> module;
    std::string error;
};

inline Vst3Load& vst3_load() {
    static Vst3Load load = [] {
        use_empty_profile();
        Vst3Load l;
        l.module = vst3::Vst3Module::load(ORVELKAM_VST3_PATH, l.error);
        return l;
    }();
    return load;
}

// The factory of the program's module; null (with a test failure) when it cannot be loaded.
inline const vst3::Vst3Factory* vst3_factory() {
    Vst3Load& load = vst3_load();
    if (!load.module) {
        ADD_FAILURE() << "cannot load " << ORVELKAM_VST3_PATH << ": " << load.error;
        return nullptr;
    }
    vst3::Vst3Factory& factory = load.module->factory();
    if (!factory) {
        ADD_FAILURE() << "GetPluginFactory gave null";
        return nullptr;
    }
    return &factory;
}

// The class id the plug-in must have, from Python's digits; all zero if they are missing.
struct ClassId {
    v3_tuid tuid{};
};
inline ClassId expected_class_id() {
    ClassId id;
    if (!vst3::tuid_from_string(kPythonClassUuid, id.tuid))
        ADD_FAILURE() << "python3 gave no class id at configure time: \"" << kPythonClassUuid
                      << "\"";
    return id;
}

// A new instance of the class on `host`; null (with a test failure) on refusal.
inline std::unique_ptr<vst3::Vst3Plugin> new_vst3_instance(vst3::HostApplication& host) {
    const vst3::Vst3Factory* factory = vst3_factory();
    if (!factory) return nullptr;
    std::string error;
    auto plugin = vst3::Vst3Plugin::create(*factory, expected_class_id().tuid, host, error);
    if (!plugin) ADD_FAILURE() << error;
    return plugin;
}

// Set up for `rate` and `max_block`, active and processing: where a host's first block finds
// the instance. Stops at the first call that fails and names it.
inline ::testing::AssertionResult start_processing(vst3::Vst3Plugin& plugin, double rate,
                                                   int32_t max_block) {
    if (const v3_result r = plugin.setup_processing(rate, max_block); r != vst3::kResultOk)
        return ::testing::AssertionFailure() << "setupProcessing gave " << vst3::result_name(r);
    if (const v3_result r = plugin.set_active(true); r != vst3::kResultOk)
        return ::testing::AssertionFailure() << "setActive(true) gave " << vst3::result_name(r);
    if (const v3_result r = plugin.set_processing(true); r != vst3::kResultOk)
        return ::testing::AssertionFailure() << "setProcessing(true) gave " << vst3::result_name(r);
    return ::testing::AssertionSuccess();
}

// What the host should see of one parameter, and the plain range behind its values.
struct Vst3Param {
    v3_param_id id;
    std::string title;
    int32_t unit_id;
    int32_t step_count;
    double default_normalized;
    int32_t flags;
    double min, max;
};

inline const std::vector<Vst3Param>& expected_params() {
    static const std::vector<Vst3Param> params = [] {
        const double frequency[8] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};
        std::vector<Vst3Param> p;
        for (int b = 0; b < kBandCount; ++b) {
            const std::string band = "Band " + std::to_string(b + 1) + " ";
            const auto id = [b](ParamKind kind) { return band_param_id(b, kind); };
            const int32_t unit = 1 + b;
            const int32_t automate = V3_PARAM_CAN_AUTOMATE;
            p.push_back({id(kType), band + "Art", unit, 5, 0.0, automate, 0, 5});
            p.push_back({id(kFrequency), band + "Frequenz", unit, 0, (frequency[b] - 20) / 19980,
                         automate, 20, 20000});
            p.push_back({id(kGain), band + "Verst\xC3\xA4rkung", unit, 0, 0.5, automate, -24, 24});
            p.push_back({id(kQ), band + "G\xC3\xBCte", unit, 0, 0.9 / 29.9, automate, 0.1, 30});
            p.push_back({id(kOn), band + "ein", unit, 1, 1.0, automate, 0, 1});
        }
        p.push_back({kOutputGainId, "Ausgang", 9, 0, 24.0 / 36, V3_PARAM_CAN_AUTOMATE, -24, 12});
        p.push_back({kLoadSwitchId, "Datei laden", 9, 1, 0.0, 0, 0, 1});
        return p;
    }();
    return params;
}

inline const Vst3Param* find_param(v3_param_id id) {
    for (const Vst3Param& p : expected_params())
        if (p.id == id) return &p;
    return nullptr;
}

// Normalized to plain as the layer converts: stepped v·steps + min, unrounded; continuous
// v·(max − min) + min.
inline double plain_of(v3_param_id id, double normalized) {
    const Vst3Param* p = find_param(id);
    if (!p) return 0;
    if (p->step_count > 0) return normalized * p->step_count + p->min;
    return normalized * (p->max - p->min) + p->min;
}

// Ids that name no parameter.
inline const std::vector<v3_param_id>& unknown_ids() {
    static const std::vector<v3_param_id> ids = {5,    15,         117,         128,        999,
                                                 1002, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    return ids;
}

// A copy of the built module's binary in `folder` (made if need be), under its own name. Loaded
// from there it is a module of its own, with its own entry count, timer and core binding, even
// in a program that has loaded the built one. The copy's path, in UTF-8.
inline std::string copy_of_module(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const std::string built = vst3::Vst3Module::binary_path(ORVELKAM_VST3_PATH);
    const fs::path from(std::u8string(built.begin(), built.end()));
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path to = folder / from.filename();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) ADD_FAILURE() << "cannot copy " << built << ": " << ec.message();
    const std::u8string text = to.u8string();
    return std::string(text.begin(), text.end());
}

// One initialised instance on a host application of its own.
class Vst3Test : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = new_vst3_instance(host);
        ASSERT_NE(plugin, nullptr);
    }

    // Set up, activate and start processing, as a host does before the first block.
    void start(double rate = 48000, int32_t max_block = 512) {
        ASSERT_EQ(plugin->setup_processing(rate, max_block), vst3::kResultOk);
        ASSERT_EQ(plugin->set_active(true), vst3::kResultOk);
        ASSERT_EQ(plugin->set_processing(true), vst3::kResultOk);
    }

    vst3::HostApplication host;
    std::unique_ptr<vst3::Vst3Plugin> plugin;
};

}  // namespace orvelkam::test
