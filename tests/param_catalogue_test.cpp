// The 42 parameters as a host lists them: ids, names, modules, ranges, defaults,
// flags, and the current values of a new instance.
#include <cstring>
#include <map>
#include <string>

#include "test_host.h"

namespace orvelkam::test {
namespace {

constexpr uint32_t kAutomatable = CLAP_PARAM_IS_AUTOMATABLE;  // 32
constexpr uint32_t kStepped = CLAP_PARAM_IS_STEPPED;          // 1

// What the parameters of one kind share across the bands. The position in kKinds is the kind's
// number, which also enters the index and the id, so the order of the rows matters. Defaults are
// kept apart because the frequency's depends on the band.
struct KindRow {
    const char* name;
    double min, max;
    uint32_t flags;
};
// "Verstärkung" and "Güte" in UTF-8.
const KindRow kKinds[5] = {
    {"Art", 0, 5, kAutomatable | kStepped},        {"Frequenz", 20, 20000, kAutomatable},
    {"Verst\xC3\xA4rkung", -24, 24, kAutomatable}, {"G\xC3\xBCte", 0.1, 30, kAutomatable},
    {"ein", 0, 1, kAutomatable | kStepped},
};
const double kBandFrequency[8] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};

// Kinds 0 and 2 fall to the default branch and start at 0. Only kind 1 uses the band: band 4 gives
// 1000.
double kind_default(int band, int kind) {
    switch (kind) {
    case 1: return kBandFrequency[band];
    case 3: return 1;
    case 4: return 1;
    default: return 0;
    }
}

using ParamCatalogue = PluginTest;

TEST_F(ParamCatalogue, CountIs42) { EXPECT_EQ(plugin->param_count(), 42u); }

// Indexes are dense, 5 to a band, while ids leave room for 16 to a band. Band 1, kind 2 has index
// 1 * 5 + 2 = 7 but id 1 * 16 + 2 = 18. The names count bands from 1, so this one is "Band 2".
TEST_F(ParamCatalogue, EveryBandRow) {
    for (int band = 0; band < 8; ++band) {
        for (int kind = 0; kind < 5; ++kind) {
            const uint32_t index = uint32_t(band * 5 + kind);
            SCOPED_TRACE("index " + std::to_string(index));
            std::optional<ParamInfo> info = plugin->param_info(index);
            ASSERT_TRUE(info.has_value());
            const KindRow& row = kKinds[kind];
            EXPECT_EQ(info->id, clap_id(band * 16 + kind));
            EXPECT_EQ(info->name, "Band " + std::to_string(band + 1) + " " + row.name);
            EXPECT_EQ(info->module, "Band " + std::to_string(band + 1));
            EXPECT_EQ(info->min_value, row.min);
            EXPECT_EQ(info->max_value, row.max);
            EXPECT_EQ(info->default_value, kind_default(band, kind));
            EXPECT_EQ(info->flags, row.flags);
            EXPECT_EQ(info->cookie, nullptr);
        }
    }
}

// The two parameters outside the bands follow directly after the 8 * 5 = 40 band rows, at indexes
// 40 and 41.
TEST_F(ParamCatalogue, OutputGainAndLoadSwitchRows) {
    std::optional<ParamInfo> out = plugin->param_info(40);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->id, 1000u);
    EXPECT_EQ(out->name, "Ausgang");
    EXPECT_EQ(out->module, "Summe");
    EXPECT_EQ(out->min_value, -24.0);
    EXPECT_EQ(out->max_value, 12.0);
    EXPECT_EQ(out->default_value, 0.0);
    EXPECT_EQ(out->flags, kAutomatable);
    EXPECT_EQ(out->cookie, nullptr);

    std::optional<ParamInfo> load = plugin->param_info(41);
    ASSERT_TRUE(load.has_value());
    EXPECT_EQ(load->id, 1001u);
    EXPECT_EQ(load->name, "Datei laden");
    EXPECT_EQ(load->module, "Summe");
    EXPECT_EQ(load->min_value, 0.0);
    EXPECT_EQ(load->max_value, 1.0);
    EXPECT_EQ(load->default_value, 0.0);
    EXPECT_EQ(load->flags, kStepped) << "stepped, not automatable";
    EXPECT_EQ(load->cookie, nullptr);
}

// Written out as plain numbers, so that a mistake in the formulas of EveryBandRow cannot hide
// here. Index 39 is band 7, kind 4: id 7 * 16 + 4 = 116, with flags 32 + 1 = 33.
TEST_F(ParamCatalogue, SpotChecksByIndex) {
    struct Row {
        uint32_t index;
        clap_id id;
        const char* name;
        double def;
        uint32_t flags;
    };
    const Row rows[] = {
        {7, 18, "Band 2 Verst\xC3\xA4rkung", 0, 32}, {39, 116, "Band 8 ein", 1, 33},
        {21, 65, "Band 5 Frequenz", 1000, 32},       {0, 0, "Band 1 Art", 0, 33},
        {18, 51, "Band 4 G\xC3\xBCte", 1, 32},
    };
    for (const Row& row : rows) {
        std::optional<ParamInfo> info = plugin->param_info(row.index);
        ASSERT_TRUE(info.has_value()) << row.index;
        EXPECT_EQ(info->id, row.id) << row.index;
        EXPECT_EQ(info->name, row.name) << row.index;
        EXPECT_EQ(info->default_value, row.def) << row.index;
        EXPECT_EQ(info->flags, row.flags) << row.index;
    }
}

// A host may show the whole fixed-size fields; nothing of an earlier content may remain.
TEST_F(ParamCatalogue, InfoRecordIsClearedBeforeItIsFilled) {
    // Calls the plug-in's own function on a raw record, because the bytes behind each terminator
    // are what is tested.
    const clap_plugin_params_t* params = plugin->params();
    for (uint32_t index : {0u, 7u, 40u, 41u}) {
        clap_param_info_t info;
        // Filled with a nonzero pattern first, so that any byte the plug-in leaves untouched shows
        // up.
        std::memset(&info, 0x5A, sizeof(info));
        ASSERT_TRUE(params->get_info(plugin->clap(), index, &info)) << index;
        // Without a terminator strnlen returns the full field size, which the next line rejects.
        size_t name_length = strnlen(info.name, sizeof(info.name));
        ASSERT_LT(name_length, sizeof(info.name));
        for (size_t i = name_length; i < sizeof(info.name); ++i)
            ASSERT_EQ(info.name[i], '\0') << "index " << index << ", name byte " << i;
        size_t module_length = strnlen(info.module, sizeof(info.module));
        ASSERT_LT(module_length, sizeof(info.module));
        for (size_t i = module_length; i < sizeof(info.module); ++i)
            ASSERT_EQ(info.module[i], '\0') << "index " << index << ", module byte " << i;
        EXPECT_EQ(info.cookie, nullptr);
    }
}

TEST_F(ParamCatalogue, IndexesPastTheLastAreRefusedWithTheRecordCleared) {
    const clap_plugin_params_t* params = plugin->params();
    // 42 is the first index past the end; the largest 32-bit value would show a check that
    // overflows or treats the index as signed.
    for (uint32_t index : {42u, 43u, 100u, 1000u, 0xFFFFFFFFu}) {
        clap_param_info_t info;
        std::memset(&info, 0x5A, sizeof(info));
        EXPECT_FALSE(params->get_info(plugin->clap(), index, &info)) << index;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
        size_t nonzero = 0;
        // Counts over the whole record, padding included, so the plug-in has to clear it as a
        // block; setting each member to zero need not be enough.
        for (size_t i = 0; i < sizeof(info); ++i) nonzero += bytes[i] != 0;
        EXPECT_EQ(nonzero, 0u) << "index " << index;
    }
}

// The id header of the tools, tests and benchmarks names what the plug-in reports, and reads
// each reported id back as the band and kind it was made from.
TEST_F(ParamCatalogue, IdHeaderNamesEveryParameterThePluginReports) {
    // Keyed by id, so the comparison finds missing, additional and misnamed parameters at once.
    // Two parameters with the same id and name would merge into one entry, which is why the count
    // is compared separately.
    std::map<clap_id, std::string> expected;
    for (int band = 0; band < kBandCount; ++band)
        for (ParamKind kind : kParamKinds)
            expected[band_param_id(band, kind)] =
                "Band " + std::to_string(band + 1) + " " + kKinds[int(kind)].name;
    expected[kOutputGainId] = "Ausgang";
    expected[kLoadSwitchId] = "Datei laden";

    std::map<clap_id, std::string> reported;
    for (const ParamInfo& info : plugin->param_infos()) reported[info.id] = info.name;
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(plugin->param_count(), uint32_t(kParamCount));

    for (int band = 0; band < kBandCount; ++band)
        for (ParamKind kind : kParamKinds)
            EXPECT_EQ(band_param_of(band_param_id(band, kind)), (BandParam{band, kind}))
                << "band " << band << ", kind " << int(kind);
    // Ids at the edges: 5 and 15 lie in the gap after band 0's five kinds, 127 ends the gap of
    // band 7, 128 = 8 * 16 would start a ninth band, and 999 and 1002 stand next to the two single
    // parameters.
    for (clap_id id : {kOutputGainId, kLoadSwitchId, 5u, 15u, 127u, 128u, 999u, 1002u})
        EXPECT_EQ(band_param_of(id), std::nullopt) << id;
}

TEST_F(ParamCatalogue, IdsAreUniqueAndInCatalogueOrder) {
    std::vector<clap_id> ids;
    for (const ParamInfo& info : plugin->param_infos()) ids.push_back(info.id);
    // Comparing vectors also checks the order and repeated ids, both of which a map would hide.
    EXPECT_EQ(ids, all_param_ids());
}

// ---------------------------------------------------------------------------
// Current values

using ParamValues = PluginTest;

TEST_F(ParamValues, NewInstanceReportsTheDefaults) {
    for (const ParamInfo& info : plugin->param_infos())
        EXPECT_EQ(value(info.id), info.default_value) << info.name;
    // The loop above only shows that value and catalogue agree; fixed numbers also catch a default
    // that is wrong in both.
    for (int band = 0; band < 8; ++band) {
        EXPECT_EQ(value(band_param_id(band, kType)), 0.0);
        EXPECT_EQ(value(band_param_id(band, kFrequency)), kBandFrequency[band]);
        EXPECT_EQ(value(band_param_id(band, kGain)), 0.0);
        EXPECT_EQ(value(band_param_id(band, kQ)), 1.0);
        EXPECT_EQ(value(band_param_id(band, kOn)), 1.0);
    }
    EXPECT_EQ(value(kOutputGainId), 0.0);
    EXPECT_EQ(value(kLoadSwitchId), 0.0);
}

TEST_F(ParamValues, IdsThatNameNoParameterAreRefused) {
    // 21 and 31 bound the gap of band 1, and 133 = 8 * 16 + 5 lies past the last band.
    for (clap_id id : {5u, 15u, 21u, 31u, 127u, 128u, 133u, 999u, 1002u, 2000u, 0xFFFFFFFFu})
        EXPECT_FALSE(plugin->param_value(id).has_value()) << id;
}

// The parameter is flagged as stepped, yet 0.7 must come back unrounded. The second, lower value
// shows that each one sent replaces the one before.
TEST_F(ParamValues, LoadSwitchReportsTheLastValueSent) {
    flush(kLoadSwitchId, 0.7);
    EXPECT_EQ(value(kLoadSwitchId), 0.7);
    flush(kLoadSwitchId, 0.2);
    EXPECT_EQ(value(kLoadSwitchId), 0.2);
}

}  // namespace
}  // namespace orvelkam::test
