// What a host finds in ORVELKAM.clap before and around an instance: the entry, the
// factory and its descriptor, create_plugin's refusals, the extensions, the ports,
// latency, tail and the lifecycle callbacks.
#include <cmath>
#include <cstring>

#include "test_host.h"

namespace orvelkam::test {
namespace {

// Compares the three numbers one by one: clap_version_t is a plain C struct, which has no == of
// its own. The order of the arguments is major, minor, revision.
bool same_version(clap_version_t v, uint32_t major, uint32_t minor, uint32_t revision) {
    return v.major == major && v.minor == minor && v.revision == revision;
}

// Gives null both when the module offers no factory and when the factory refuses index 0. Each
// test that calls it therefore asserts on the pointer before it reads a field.
const clap_plugin_descriptor_t* descriptor() {
    const clap_plugin_factory_t* factory = plugin_factory();
    return factory ? factory->get_plugin_descriptor(factory, 0) : nullptr;
}

// ---------------------------------------------------------------------------
// Entry

TEST(Entry, StatesClap126AndFillsEverySlot) {
    ModuleLoad& load = module_load();
    // An ASSERT, since the next line dereferences the module; the streamed error then says why
    // loading failed. The slots further down get EXPECT because they are only compared, not
    // called, so one run reports each missing one.
    ASSERT_NE(load.module, nullptr) << load.error;
    const clap_plugin_entry_t& entry = load.module->entry();
    EXPECT_TRUE(same_version(entry.clap_version, 1, 2, 6))
        << entry.clap_version.major << "." << entry.clap_version.minor << "."
        << entry.clap_version.revision;
    EXPECT_NE(entry.init, nullptr);
    EXPECT_NE(entry.deinit, nullptr);
    EXPECT_NE(entry.get_factory, nullptr);
}

TEST(Entry, InitAcceptsAnyPathAndInitDeinitRepeatInAnyOrder) {
    std::string error;
    // Loads through ClapModule::load rather than module_load(), so the init and deinit calls below
    // go through an object local to this test.
    auto module = ClapModule::load(ORVELKAM_CLAP_PATH, error);
    ASSERT_NE(module, nullptr) << error;
    // Three inits in a row with no deinit between them: an empty path, a folder that does not
    // exist, and the default argument. Each must report success, so init may neither depend on the
    // path nor refuse to be repeated. The three deinits after them match these three calls.
    EXPECT_TRUE(module->init(""));
    EXPECT_TRUE(module->init("/no/such/folder/ORVELKAM.clap"));
    EXPECT_TRUE(module->init());
    module->deinit();
    module->deinit();
    module->deinit();
    // The module keeps no state: the factory still answers after deinit.
    const clap_plugin_factory_t* factory = module->plugin_factory();
    ASSERT_NE(factory, nullptr);
    // Declared before the plugin is created, so the host outlives the temporary that create
    // returns, which is gone at the end of the next statement.
    Host host;
    EXPECT_NE(ClapPlugin::create(*factory, host, kPluginId), nullptr);
}

TEST(Entry, GetFactoryAnswersOnlyThePluginFactoryId) {
    ModuleLoad& load = module_load();
    ASSERT_NE(load.module, nullptr) << load.error;
    const void* factory = load.module->get_factory("clap.plugin-factory");
    ASSERT_NE(factory, nullptr);
    // Asking twice must give the same address, not a new object for each query.
    EXPECT_EQ(load.module->get_factory("clap.plugin-factory"), factory);

    // Near misses come first, each catching a different sloppy comparison: one that ignores case,
    // one that stops at the length of the real id ("clap.plugin-factoryx"), and one that stops at
    // the length of the query ("clap.plugin-factor", and "" which would match anything). The last
    // four are ids of other kinds of CLAP factory.
    const char* refused[] = {
        "CLAP.PLUGIN-FACTORY",
        "Clap.plugin-factory",
        "clap.plugin-factory ",
        "clap.plugin-factoryx",
        "clap.plugin-factor",
        "",
        "clap.plugin-invalidation-factory/1",
        "clap.preset-discovery-factory/2",
        "clap.preset-discovery-factory/draft-2",
        "clap.plugin-state-converter-factory/1",
    };
    for (const char* id : refused)
        EXPECT_EQ(load.module->get_factory(id), nullptr) << "factory id \"" << id << "\"";
}

// ---------------------------------------------------------------------------
// Factory and descriptor

TEST(Factory, OffersExactlyOneDescriptor) {
    const clap_plugin_factory_t* factory = plugin_factory();
    ASSERT_NE(factory, nullptr);
    // The three slots are asserted because the test calls through this table straight afterwards,
    // and a null slot would crash the whole run instead of failing one test.
    ASSERT_NE(factory->get_plugin_count, nullptr);
    ASSERT_NE(factory->get_plugin_descriptor, nullptr);
    ASSERT_NE(factory->create_plugin, nullptr);
    EXPECT_EQ(factory->get_plugin_count(factory), 1u);
    const clap_plugin_descriptor_t* first = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(first, nullptr);
    // The address itself must be stable, not just the contents;
    // FillsTheRecordAndAsksNothingOfTheHost compares a plugin's desc with this pointer.
    EXPECT_EQ(factory->get_plugin_descriptor(factory, 0), first);
    // 1 is the first index past the end. The two large values turn negative when read as signed
    // 32-bit numbers (0xFFFFFFFF becomes -1), so a signed "index < 1" would let them through.
    for (uint32_t index : {1u, 2u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(factory->get_plugin_descriptor(factory, index), nullptr) << "index " << index;
}

TEST(Factory, DescriptorFields) {
    const clap_plugin_descriptor_t* desc = descriptor();
    ASSERT_NE(desc, nullptr);
    EXPECT_TRUE(same_version(desc->clap_version, 1, 2, 6));
    // The field name serves only the failure message, since the loop would otherwise not tell
    // which row went wrong.
    struct Row {
        const char* field;
        const char* got;
        const char* expected;
    };
    const Row rows[] = {
        {"id", desc->id, "de.tanvik.orvelkam"},
        {"name", desc->name, "ORVELKAM"},
        {"vendor", desc->vendor, "Tanvik"},
        {"url", desc->url, "https://tanvik.de/werkzeug/orvelkam.html"},
        {"manual_url", desc->manual_url, "https://tanvik.de/produkte.html"},
        {"support_url", desc->support_url, "https://tanvik.de/hilfe.html"},
        {"version", desc->version, "0.1.0"},
    };
    for (const Row& row : rows) {
        // A null field ends the whole test here, so the rows after it are not checked in that run.
        ASSERT_NE(row.got, nullptr) << row.field;
        EXPECT_STREQ(row.got, row.expected) << row.field;
    }
}

TEST(Factory, DescriptionIsUtf8ByteForByte) {
    const clap_plugin_descriptor_t* desc = descriptor();
    ASSERT_NE(desc, nullptr);
    ASSERT_NE(desc->description, nullptr);
    // ä = C3 A4, em dash = E2 80 94 with one blank on each side, ü = C3 BC.
    const std::string expected =
        "Parametrischer Entzerrer mit 8 B\xC3\xA4ndern \xE2\x80\x94 dieselben Filter wie "
        "ORVELKAM im Browser, Entzerrungen \xC3\xBC"
        "bernehmbar";
    // The expected literal is split after \xBC because a hex escape takes in every hex digit that
    // follows, and the b of "bernehmbar" is one: unsplit, it would read \xBCbe. \xA4 needs no
    // split, as n is no hex digit.
    const std::string got = desc->description;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_NE(got.find("n \xE2\x80\x94 d"), std::string::npos)
        << "em dash, not a hyphen or en dash";
}

TEST(Factory, FeaturesAreAudioEffectEqualizerStereo) {
    const clap_plugin_descriptor_t* desc = descriptor();
    ASSERT_NE(desc, nullptr);
    ASSERT_NE(desc->features, nullptr);
    std::vector<std::string> features;
    // The list ends with a null pointer. The limit of 16 ends the loop if that terminator does not
    // turn up; the vector then holds 16 entries and fails the comparison below, which also fixes
    // the order of the features.
    for (const char** f = desc->features; *f && features.size() < 16; ++f) features.push_back(*f);
    EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "equalizer", "stereo"}));
}

// ---------------------------------------------------------------------------
// create_plugin

TEST(CreatePlugin, RefusesHostsOfClapMajorVersionZero) {
    const clap_plugin_factory_t* factory = plugin_factory();
    ASSERT_NE(factory, nullptr);
    struct Row {
        clap_version_t version;
        bool created;
    };
    // Only the major number decides: 0.99.99 is refused although its other parts are high, 1.0.0
    // is accepted although they are zero, and 2.0.0 shows that there is no upper limit.
    const Row rows[] = {
        {{0, 0, 0}, false}, {{0, 9, 0}, false}, {{0, 99, 99}, false}, {{1, 0, 0}, true},
        {{1, 1, 1}, true},  {{1, 2, 6}, true},  {{2, 0, 0}, true},    {{1, 99, 0}, true},
    };
    for (const Row& row : rows) {
        HostOptions options;
        // The version goes into the options before the Host is built from them, so each row gets a
        // host of its own.
        options.clap_version = row.version;
        Host host(options);
        auto plugin = ClapPlugin::create(*factory, host, kPluginId);
        EXPECT_EQ(plugin != nullptr, row.created)
            << "host CLAP " << row.version.major << "." << row.version.minor << "."
            << row.version.revision;
    }
}

TEST(CreatePlugin, AcceptsOnlyTheExactId) {
    const clap_plugin_factory_t* factory = plugin_factory();
    ASSERT_NE(factory, nullptr);
    Host host;
    const char* refused[] = {
        "DE.TANVIK.ORVELKAM",
        "de.tanvik.Orvelkam",
        "de.tanvik.orvelkam ",
        "de.tanvik.orvelkamx",
        "de.tanvik.orvelka",
        " de.tanvik.orvelkam",
        "ORVELKAM",
        "",
    };
    for (const char* id : refused)
        EXPECT_EQ(factory->create_plugin(factory, host.clap(), id), nullptr)
            << "id \"" << id << "\"";
    // The same factory and host succeed with the right id, which shows that the refusals above
    // came from the id and not from the host.
    EXPECT_NE(ClapPlugin::create(*factory, host, kPluginId), nullptr);
}

TEST(CreatePlugin, NullHostOrNullIdGivesNull) {
    const clap_plugin_factory_t* factory = plugin_factory();
    ASSERT_NE(factory, nullptr);
    Host host;
    // Each null is tried alone and then both together, so a check on just one of the two arguments
    // does not pass.
    EXPECT_EQ(factory->create_plugin(factory, nullptr, kPluginId), nullptr);
    EXPECT_EQ(factory->create_plugin(factory, host.clap(), nullptr), nullptr);
    EXPECT_EQ(factory->create_plugin(factory, nullptr, nullptr), nullptr);
}

TEST(CreatePlugin, FillsTheRecordAndAsksNothingOfTheHost) {
    const clap_plugin_factory_t* factory = plugin_factory();
    ASSERT_NE(factory, nullptr);
    Host host;
    auto plugin = ClapPlugin::create(*factory, host, kPluginId);
    ASSERT_NE(plugin, nullptr);
    // The record is examined before init, so every slot has to be filled by create_plugin itself.
    const clap_plugin_t* record = plugin->clap();
    EXPECT_EQ(record->desc, factory->get_plugin_descriptor(factory, 0));
    EXPECT_NE(record->plugin_data, nullptr);
    EXPECT_NE(record->init, nullptr);
    EXPECT_NE(record->destroy, nullptr);
    EXPECT_NE(record->activate, nullptr);
    EXPECT_NE(record->deactivate, nullptr);
    EXPECT_NE(record->start_processing, nullptr);
    EXPECT_NE(record->stop_processing, nullptr);
    EXPECT_NE(record->reset, nullptr);
    EXPECT_NE(record->process, nullptr);
    EXPECT_NE(record->get_extension, nullptr);
    EXPECT_NE(record->on_main_thread, nullptr);

    EXPECT_TRUE(plugin->init());
    // The host is local to this test, so its records cover exactly creation and init: neither may
    // query an extension or request a callback, a restart or processing.
    EXPECT_TRUE(host.extension_queries().empty());
    EXPECT_EQ(host.request_callback_count(), 0);
    EXPECT_EQ(host.request_restart_count(), 0);
    EXPECT_EQ(host.request_process_count(), 0);
}

TEST(CreatePlugin, TwoInstancesAreIndependent) {
    const clap_plugin_factory_t* factory = plugin_factory();
    ASSERT_NE(factory, nullptr);
    Host host;
    // Both instances share one host and one factory, so any difference between them has to come
    // from their own data.
    auto a = ClapPlugin::create(*factory, host, kPluginId);
    auto b = ClapPlugin::create(*factory, host, kPluginId);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(a->init());
    ASSERT_TRUE(b->init());
    EXPECT_NE(a->clap(), b->clap());
    EXPECT_NE(a->clap()->plugin_data, b->clap()->plugin_data);

    // One flush carries two events, each written as time, parameter id, value. If the instances
    // shared their values, b would read 6.0 and -6.0 below instead of 0.0. These numbers are exact
    // in binary, so plain equality is enough.
    a->flush(EventList{{0, band_param_id(2, kGain), 6.0}, {0, kOutputGainId, -6.0}});
    EXPECT_EQ(a->param_value(band_param_id(2, kGain)), 6.0);
    EXPECT_EQ(a->param_value(kOutputGainId), -6.0);
    EXPECT_EQ(b->param_value(band_param_id(2, kGain)), 0.0);
    EXPECT_EQ(b->param_value(kOutputGainId), 0.0);
}

TEST(CreatePlugin, DestroyRightAfterCreateIsClean) {
    const clap_plugin_factory_t* factory = plugin_factory();
    ASSERT_NE(factory, nullptr);
    Host host;
    for (int i = 0; i < 3; ++i) {
        // Goes to the factory directly instead of through ClapPlugin, so that the test calls
        // destroy itself, with no init before it. Three rounds show that one destroy does not
        // spoil the next create.
        const clap_plugin_t* plugin = factory->create_plugin(factory, host.clap(), kPluginId);
        ASSERT_NE(plugin, nullptr);
        plugin->destroy(plugin);
    }
    EXPECT_TRUE(host.extension_queries().empty());
}

// ---------------------------------------------------------------------------
// Extensions

using Extensions = PluginTest;

TEST_F(Extensions, OffersTheFiveWithEverySlotFilled) {
    // Each extension table is asserted before its slots are read, since the slots are reached
    // through that pointer.
    const clap_plugin_params_t* params = plugin->params();
    ASSERT_NE(params, nullptr);
    EXPECT_NE(params->count, nullptr);
    EXPECT_NE(params->get_info, nullptr);
    EXPECT_NE(params->get_value, nullptr);
    EXPECT_NE(params->value_to_text, nullptr);
    EXPECT_NE(params->text_to_value, nullptr);
    EXPECT_NE(params->flush, nullptr);

    const clap_plugin_state_t* state = plugin->state();
    ASSERT_NE(state, nullptr);
    EXPECT_NE(state->save, nullptr);
    EXPECT_NE(state->load, nullptr);

    const clap_plugin_audio_ports_t* ports = plugin->audio_ports();
    ASSERT_NE(ports, nullptr);
    EXPECT_NE(ports->count, nullptr);
    EXPECT_NE(ports->get, nullptr);

    ASSERT_NE(plugin->latency(), nullptr);
    EXPECT_NE(plugin->latency()->get, nullptr);
    ASSERT_NE(plugin->tail(), nullptr);
    EXPECT_NE(plugin->tail()->get, nullptr);
}

TEST_F(Extensions, AnswersNullForEveryOtherId) {
    // The first part lists real CLAP extension ids that the plugin does not offer, among them
    // "clap.log" and "clap.thread-check", which belong to the host's side. The rest are near
    // misses of offered ids: other case, added blanks or a newline, one character too few or too
    // many, and a version suffix.
    const char* refused[] = {
        "clap.gui",
        "clap.note-ports",
        "clap.audio-ports-config",
        "clap.thread-pool",
        "clap.render",
        "clap.voice-info",
        "clap.note-name",
        "clap.timer-support",
        "clap.posix-fd-support",
        "clap.log",
        "clap.thread-check",
        "clap.preset-load",
        "clap.remote-controls",
        "clap.param-indication",
        "clap.state-context",
        "clap.context-menu",
        "clap.ambisonic",
        "clap.surround",
        "clap.track-info",
        "clap.audio-ports-activation",
        "clap.configurable-audio-ports",
        "CLAP.PARAMS",
        "Clap.params",
        "clap.params ",
        "clap.param",
        "clap.paramsx",
        " clap.params",
        "clap.tail.draft",
        "clap.state/2",
        "clap.latency\n",
        "clap.audio-port",
        "",
    };
    for (const char* id : refused)
        EXPECT_EQ(plugin->get_extension(id), nullptr) << "extension \"" << id << "\"";
}

// ---------------------------------------------------------------------------
// Audio ports, latency, tail

using AudioPorts = PluginTest;

TEST_F(AudioPorts, OneStereoMainPortEachWayAsAnInPlacePair) {
    struct Row {
        bool is_input;
        const char* name;
    };
    // Input and output must agree in everything but the name.
    for (const Row& row : {Row{true, "Eingang"}, Row{false, "Ausgang"}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(plugin->audio_port_count(row.is_input), 1u);
        std::optional<clap_audio_port_info_t> info = plugin->audio_port(0, row.is_input);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->id, 0u);
        // The name is a fixed-size array inside the record, so its terminator has to lie within
        // sizeof(info->name).
        EXPECT_NE(std::memchr(info->name, '\0', sizeof(info->name)), nullptr)
            << "name not terminated";
        EXPECT_STREQ(info->name, row.name);
        // Equality, not a bit test: a further flag, such as the one for 64-bit support, would fail
        // here.
        EXPECT_EQ(info->flags, uint32_t(CLAP_AUDIO_PORT_IS_MAIN));
        EXPECT_EQ(info->channel_count, 2u);
        ASSERT_NE(info->port_type, nullptr);
        EXPECT_STREQ(info->port_type, "stereo");
        // The pair names the id of the port in the other direction. Both ports have id 0, so input
        // 0 and output 0 point at each other and the host may give them the same buffers.
        EXPECT_EQ(info->in_place_pair, 0u);
    }
}

TEST_F(AudioPorts, OtherIndexesAreRefusedAndLeaveTheRecordAlone) {
    const clap_plugin_audio_ports_t* ports = plugin->audio_ports();
    ASSERT_NE(ports, nullptr);
    for (bool is_input : {true, false}) {
        for (uint32_t index : {1u, 2u, 0xFFFFFFFFu}) {
            clap_audio_port_info_t info;
            // Filled with a nonzero pattern so that even a refusal that only zeroes the record
            // shows up in the memcmp. The test calls ports->get directly because it needs to see
            // the record after a refusal.
            std::memset(&info, 0x5A, sizeof(info));
            clap_audio_port_info_t before = info;
            EXPECT_FALSE(ports->get(plugin->clap(), index, is_input, &info)) << "index " << index;
            EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0) << "index " << index;
        }
    }
}

using LatencyAndTail = PluginTest;

TEST_F(LatencyAndTail, ZeroLatencyAndATailOf4800AtEveryRate) {
    EXPECT_EQ(plugin->latency_samples(), 0u);
    EXPECT_EQ(plugin->tail_samples(), 4800u) << "before the first activation";
    // The tail is a fixed number of samples, not a fixed time: 4800 samples last 0.6 s at 8000 Hz,
    // 0.1 s at 48000 Hz and 0.025 s at 192000 Hz.
    for (double rate : {8000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        ASSERT_TRUE(plugin->activate(rate));
        EXPECT_EQ(plugin->tail_samples(), 4800u) << rate;
        EXPECT_EQ(plugin->latency_samples(), 0u) << rate;
        // CLAP allows activate only on an inactive plugin, so each round has to deactivate before
        // the next rate.
        plugin->deactivate();
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

using Lifecycle = PluginTest;

// activate takes the rate as given and reports success in every case.
TEST_F(Lifecycle, ActivateAcceptsEveryUsableSampleRate) {
    // 1.0 sits exactly on the lower limit; the next test tries 0.5, just below it. The arguments
    // after the rate are the smallest and largest block size in frames.
    for (double rate : {1.0, 22050.0, 44100.0, 384000.0, 1e6}) {
        EXPECT_TRUE(plugin->activate(rate, 1, 4096))
            << "activate refused a rate of " << rate << " Hz";
        plugin->deactivate();
    }
}

// A rate that is no finite number of at least 1 Hz would turn every later sample into NaN.
TEST_F(Lifecycle, ActivateRefusesUnusableSampleRatesAndKeepsTheLastOne) {
    // Sets a known good rate first, so that the saved state has a value which a refused rate could
    // overwrite.
    ASSERT_TRUE(plugin->activate(44100, 1, 4096));
    plugin->deactivate();
    // NaN and positive infinity need care: every ordering comparison with NaN is false, so "rate <
    // 1" does not catch it, and HUGE_VAL passes "rate >= 1", so it takes a separate test for
    // finiteness. No deactivate follows, since a refused activate leaves the plugin inactive.
    for (double rate : {0.0, 0.5, -48000.0, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_FALSE(plugin->activate(rate, 1, 4096))
            << "activate took a rate of " << rate << " Hz";
        const auto text = plugin->save_state();
        ASSERT_TRUE(text);
        // The search text includes the line break, the indent and the comma, so a longer number
        // such as 441000 does not match. Looking after every refusal shows whether a bad rate was
        // stored before it was rejected.
        EXPECT_NE(text->find("\n \"fs\": 44100,\n"), std::string::npos) << *text;
    }
}

TEST_F(Lifecycle, FullRoundKeepsSettingsAcrossReactivation) {
    // The settings are made while the plugin is inactive and read again only at the end, after
    // processing, a reset and a second activation at another rate.
    flush(band_param_id(2, kGain), 6.0);
    flush(kOutputGainId, -3.0);
    flush(band_param_id(1, kType), 2.0);
    ASSERT_TRUE(plugin->activate(44100));
    EXPECT_TRUE(plugin->start_processing());
    AudioBuffers buffers(256);
    EXPECT_EQ(plugin->process(buffers, 256), CLAP_PROCESS_CONTINUE);
    // Called between process and stop_processing, while the plugin is still active. The values
    // checked at the end show that a reset leaves the parameters alone.
    plugin->reset();
    plugin->stop_processing();
    plugin->deactivate();
    ASSERT_TRUE(plugin->activate(96000));
    plugin->deactivate();
    EXPECT_EQ(value(band_param_id(2, kGain)), 6.0);
    EXPECT_EQ(value(kOutputGainId), -3.0);
    EXPECT_EQ(value(band_param_id(1, kType)), 2.0);
}

TEST_F(Lifecycle, MainThreadCallbackWithoutARequestAsksNothing) {
    // Drops whatever the host recorded while the fixture was set up, so the checks below see only
    // the two callbacks.
    host.forget_calls();
    plugin->on_main_thread();
    plugin->on_main_thread();
    EXPECT_TRUE(host.extension_queries().empty());
    EXPECT_TRUE(host.rescan_calls().empty());
    EXPECT_EQ(host.request_callback_count(), 0);
}

TEST_F(Lifecycle, FailedImportClearsTheRequestAndTellsTheHostNothing) {
    // The profile folder of the tests holds no equalization file.
    flush(kLoadSwitchId, 1.0);
    // Switching the parameter to 1 must ask the host for exactly one callback. The count is
    // checked before forget_calls wipes it.
    EXPECT_EQ(host.request_callback_count(), 1);
    host.forget_calls();
    // Taken after the flush, so the comparison covers only what on_main_thread changes, not the
    // switch event itself.
    const auto before = all_values();
    plugin->on_main_thread();
    EXPECT_TRUE(host.rescan_calls().empty());
    EXPECT_TRUE(host.extension_queries().empty());
    EXPECT_EQ(all_values(), before);
    plugin->on_main_thread();
    EXPECT_TRUE(host.extension_queries().empty());
}

}  // namespace
}  // namespace orvelkam::test
