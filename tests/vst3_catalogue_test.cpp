// What a VST3 host finds in ORVELKAM.vst3 before it plays a sample: the module's entry
// calls, the factory and its one class in all three forms, the class id, the interfaces of
// the plug-in object, its buses, units and 42 parameters.
#include <cstring>
#include <filesystem>

#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kInvalidArgument;
using vst3::kNoInterface;
using vst3::kResultFalse;
using vst3::kResultOk;

// ---------------------------------------------------------------------------
// Module

// Hosts open the bundle's Contents/x86_64-linux/ORVELKAM.so (aarch64-linux on ARM), on Windows its
// Contents/x86_64-win/ORVELKAM.vst3 (or that DLL alone, the older form).
TEST(Vst3Module, BinaryIsWhereHostsLook) {
    // The path is worked out from the bundle path alone, without a loaded module, so a wrong
    // layout shows up here even if the load further down fails too.
    const std::string binary = vst3::Vst3Module::binary_path(ORVELKAM_VST3_PATH);
#ifdef _WIN32
    // Compared as paths, not strings: the comparison goes element by element, so mixed forward and
    // back slashes do not matter.
    EXPECT_EQ(std::filesystem::path(binary),
              std::filesystem::path(ORVELKAM_VST3_PATH) / "Contents/x86_64-win/ORVELKAM.vst3");
    // A path that already names the DLL has to come back unchanged, with no Contents folder
    // appended.
    EXPECT_EQ(vst3::Vst3Module::binary_path(ORVELKAM_VST3_SINGLE_FILE), ORVELKAM_VST3_SINGLE_FILE);
#else
#if defined(__aarch64__)
    EXPECT_EQ(binary, std::string(ORVELKAM_VST3_PATH) + "/Contents/aarch64-linux/ORVELKAM.so");
#else
    EXPECT_EQ(binary, std::string(ORVELKAM_VST3_PATH) + "/Contents/x86_64-linux/ORVELKAM.so");
#endif
#endif
    // The load is shared with other tests, so it is taken by reference. After a failed load the
    // module is null and the assertion has to stop the test before the dereference.
    Vst3Load& load = vst3_load();
    ASSERT_NE(load.module, nullptr) << load.error;
    EXPECT_EQ(load.module->binary(), binary);
}

#ifdef _WIN32
// The older Windows form, the DLL alone: the same class, and an instance that equalizes.
TEST(Vst3Module, SingleFileFormGivesTheSameClass) {
    use_empty_profile();
    std::string error;
    // Loaded on its own, not through vst3_load(), since this is a different file from the bundle's
    // binary.
    auto module = vst3::Vst3Module::load(ORVELKAM_VST3_SINGLE_FILE, error);
    ASSERT_NE(module, nullptr) << error;
    vst3::Vst3Factory& factory = module->factory();
    ASSERT_TRUE(factory);
    ASSERT_EQ(factory.class_count(), 1);
    v3_class_info_2 info{};
    ASSERT_EQ(factory.class_info2(0, info), vst3::kResultOk);
    EXPECT_EQ(vst3::tuid_string(info.class_id), kPythonClassUuid);
    vst3::HostApplication host;
    // The id handed to create is the one the factory has just reported, so the test follows a
    // host's path from listing a class to creating it.
    auto plugin = vst3::Vst3Plugin::create(factory, info.class_id, host, error);
    ASSERT_NE(plugin, nullptr) << error;
    // The order is VST3's: the setup comes while the component is inactive, then activation, then
    // the processing state, and only then blocks.
    ASSERT_EQ(plugin->setup_processing(48000, 64), vst3::kResultOk);
    ASSERT_EQ(plugin->set_active(true), vst3::kResultOk);
    ASSERT_EQ(plugin->set_processing(true), vst3::kResultOk);
    vst3::ProcessBuffers buffers(64);
    buffers.input(0)[0] = 1;
    // The point is a pair of sample offset and normalized value. At offset 0 the gain applies from
    // the start of the block, which the check on output sample 0 relies on.
    vst3::ParameterChanges changes{{band_param_id(0, kGain), {{0, 0.75}}}};
    ASSERT_EQ(plugin->process(buffers, 64, &changes), vst3::kResultOk);
    EXPECT_NE(buffers.output(0)[0], 1.0f) << "band 1 at +12 dB changes the impulse";
}
#endif

// Entries and exits are balanced here. With the program's own entry the count goes 1, 2, 3, 2, 1,
// so the module stays open for the tests that share it.
TEST(Vst3Module, EntryAndExitAreCountedAndGetPluginFactoryGivesTheSameFactory) {
    Vst3Load& load = vst3_load();
    ASSERT_NE(load.module, nullptr) << load.error;
    vst3::Vst3Module& module = *load.module;
    EXPECT_TRUE(module.entry());
    EXPECT_TRUE(module.entry());
    EXPECT_TRUE(module.exit());
    EXPECT_TRUE(module.exit());
    // The program's own entry is still open: the factory answers as before.
    vst3::Ptr<vst3::Factory1Vtbl> again = module.get_plugin_factory();
    ASSERT_TRUE(again);
    vst3::Vst3Factory& factory = module.factory();
    ASSERT_TRUE(factory);
    // The interfaces are plain function tables, so the object pointer is passed by hand as the
    // first argument.
    EXPECT_EQ(again->factory.num_classes(again.get()), 1);
    // Pointers to two interfaces of one object may differ. Only the answers to a query for
    // FUnknown can be compared to tell whether the object is the same, hence the extra query on
    // both sides. The "template" keyword is needed because the type of ptr depends on the lambda's
    // argument.
    auto as_unknown = [](const auto& ptr) {
        return ptr.template query<vst3::UnknownVtbl>(v3_funknown_iid);
    };
    EXPECT_EQ(as_unknown(again).get(), as_unknown(factory.v1()).get());
}

TEST(Vst3Module, ExitWithoutEntryIsRefused) {
    Vst3Load& load = vst3_load();
    ASSERT_NE(load.module, nullptr) << load.error;
    // One more exit than entries: the count would go below zero.
    auto module_exit =
        reinterpret_cast<vst3::ModuleExitFn>(load.module->symbol(vst3::kModuleExitName));
    auto module_entry =
        reinterpret_cast<vst3::ModuleEntryFn>(load.module->symbol(vst3::kModuleEntryName));
    // Both symbols are checked before the first exit. An assertion that failed between the exit
    // and the entry at the end would leave the shared module closed for later tests.
    ASSERT_NE(module_exit, nullptr);
    ASSERT_NE(module_entry, nullptr);
    // The count goes from 1 to 0 here, and the next exit finds 0 and is refused. Both checks are
    // EXPECT, not ASSERT, so that a failure still reaches the entry that opens the module again.
    EXPECT_TRUE(module_exit());  // the program's own entry
    EXPECT_FALSE(module_exit());
#ifdef _WIN32
    // Gives back the entry taken away above, from 0 to 1. The Windows form of the call has no
    // argument.
    EXPECT_TRUE(module_entry());
#else
    // The Linux form takes the library handle. Null is passed, and the entry has to succeed
    // without it.
    EXPECT_TRUE(module_entry(nullptr));
#endif
}

// ---------------------------------------------------------------------------
// Factory

TEST(Vst3Factory, AnswersAllThreeFactoryInterfaces) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_TRUE(factory->v2());
    EXPECT_TRUE(factory->v3());
    EXPECT_TRUE(factory->v1().query<vst3::UnknownVtbl>(v3_funknown_iid));
    // Starts as success, so that a query which fails without writing its result code is caught
    // below.
    v3_result result = kResultOk;
    // A factory is not a component: the query has to fail with the code for a missing interface,
    // not merely give null.
    EXPECT_FALSE(factory->v1().query<vst3::UnknownVtbl>(v3_component_iid, &result));
    EXPECT_EQ(result, kNoInterface) << vst3::result_name(result);
}

TEST(Vst3Factory, FactoryInfo) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    v3_factory_info info;
    // Filled with a non-zero byte instead of zeros: a field the factory forgets to write, or a
    // text it does not terminate, would otherwise look like a proper empty or terminated one. The
    // class info tests below do the same.
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(factory->info(info), kResultOk);
    EXPECT_EQ(vst3::field_text(info.vendor), "Tanvik");
    EXPECT_EQ(vst3::field_text(info.url), "https://tanvik.de/werkzeug/orvelkam.html");
    EXPECT_EQ(vst3::field_text(info.email), "info@");
    // The flag tells the host that class texts are also available in UTF-16, the third form asked
    // for in the next test.
    EXPECT_EQ(info.flags, vst3::kFactoryUnicode);
    // Every field is terminated within its size.
    EXPECT_NE(std::memchr(info.vendor, 0, sizeof info.vendor), nullptr);
    EXPECT_NE(std::memchr(info.url, 0, sizeof info.url), nullptr);
    EXPECT_NE(std::memchr(info.email, 0, sizeof info.email), nullptr);
}

TEST(Vst3Factory, OneClassInAllThreeForms) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->class_count(), 1);
    const ClassId expected = expected_class_id();

    v3_class_info info1;
    std::memset(&info1, 0x55, sizeof info1);
    ASSERT_EQ(factory->class_info(0, info1), kResultOk);
    // The first form is compared by its printed digits, the other two byte by byte with the
    // expected id. Together they tie the text and the stored bytes to one class.
    EXPECT_EQ(vst3::tuid_string(info1.class_id), kPythonClassUuid);
    EXPECT_EQ(info1.cardinality, vst3::kManyInstances);
    EXPECT_EQ(vst3::field_text(info1.category), vst3::kAudioEffectClass);
    EXPECT_EQ(vst3::field_text(info1.name), "ORVELKAM");

    v3_class_info_2 info2;
    std::memset(&info2, 0x55, sizeof info2);
    ASSERT_EQ(factory->class_info2(0, info2), kResultOk);
    EXPECT_EQ(std::memcmp(info2.class_id, expected.tuid, 16), 0);
    EXPECT_EQ(info2.cardinality, vst3::kManyInstances);
    EXPECT_EQ(vst3::field_text(info2.category), vst3::kAudioEffectClass);
    EXPECT_EQ(vst3::field_text(info2.name), "ORVELKAM");
    // No flag is set, so the class is not announced as distributable. That fits an object that is
    // processor and controller in one and cannot be split between two computers.
    EXPECT_EQ(info2.class_flags, 0u);
    // Subcategories are one text with a bar between the entries, so their order and spelling are
    // part of what is compared.
    EXPECT_EQ(vst3::field_text(info2.sub_categories), "EQ|Fx");
    EXPECT_EQ(vst3::field_text(info2.vendor), "Tanvik");
    EXPECT_EQ(vst3::field_text(info2.version), "0.1.0");
    EXPECT_EQ(vst3::field_text(info2.sdk_version), "VST 3.8.0");

    v3_class_info_3 info3;
    std::memset(&info3, 0x55, sizeof info3);
    ASSERT_EQ(factory->class_info_unicode(0, info3), kResultOk);
    EXPECT_EQ(std::memcmp(info3.class_id, expected.tuid, 16), 0);
    EXPECT_EQ(info3.cardinality, vst3::kManyInstances);
    EXPECT_EQ(vst3::field_text(info3.category), vst3::kAudioEffectClass);
    // In this form name, vendor and versions are UTF-16, while category and subcategories stay
    // 8-bit. That is why only some of the expected texts carry the u prefix.
    EXPECT_EQ(vst3::field_text(info3.name), u"ORVELKAM");
    EXPECT_EQ(info3.class_flags, 0u);
    EXPECT_EQ(vst3::field_text(info3.sub_categories), "EQ|Fx");
    EXPECT_EQ(vst3::field_text(info3.vendor), u"Tanvik");
    EXPECT_EQ(vst3::field_text(info3.version), u"0.1.0");
    EXPECT_EQ(vst3::field_text(info3.sdk_version), u"VST 3.8.0");
}

TEST(Vst3Factory, ClassInfoRefusesOtherIndices) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    // With one class, 1 is the first index past the end. The negative and extreme values catch a
    // check of only the upper bound or one that overflows.
    for (int32_t index : {1, 2, -1, INT32_MIN, INT32_MAX}) {
        v3_class_info info1{};
        v3_class_info_2 info2{};
        v3_class_info_3 info3{};
        EXPECT_EQ(factory->class_info(index, info1), kInvalidArgument) << index;
        EXPECT_EQ(factory->class_info2(index, info2), kInvalidArgument) << index;
        EXPECT_EQ(factory->class_info_unicode(index, info3), kInvalidArgument) << index;
    }
}

// The class id is uuid5(DNS, "de.tanvik.orvelkam"): what Python computed, and the digits
// projects already store.
TEST(Vst3Factory, ClassIdIsTheVersion5UuidOfThePluginId) {
    // The constant is itself pinned to a literal. Other tests compare against the constant, so
    // changing it together with the plug-in would pass them and still lose the plug-in in stored
    // projects.
    EXPECT_STREQ(kPythonClassUuid, "58A052BBA6C85569950DE33233C21BF1");
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    v3_class_info info{};
    ASSERT_EQ(factory->class_info(0, info), kResultOk);

    // The platform's TUID: RFC byte order on Linux, a GUID's on Windows (first three fields
    // little-endian), so that the printed digits are the same.
    uint8_t rfc[16];
    // Two hex digits make one byte: k = 0 reads "58" as 0x58, k = 15 reads "F1" as 0xF1.
    for (int k = 0; k < 16; ++k)
        rfc[k] =
            static_cast<uint8_t>(std::stoi(std::string(kPythonClassUuid + 2 * k, 2), nullptr, 16));
#ifdef _WIN32
    // The first field, 58A052BB, is stored as BB 52 A0 58, and the two 16-bit fields A6C8 and 5569
    // as C8 A6 and 69 55. The last eight bytes keep their order.
    const uint8_t expected[16] = {rfc[3],  rfc[2],  rfc[1],  rfc[0], rfc[5],  rfc[4],
                                  rfc[7],  rfc[6],  rfc[8],  rfc[9], rfc[10], rfc[11],
                                  rfc[12], rfc[13], rfc[14], rfc[15]};
#else
    // An array cannot be initialised from another array, so this is a reference under the same
    // name. The loop below then serves both platforms.
    const uint8_t(&expected)[16] = rfc;
#endif
    for (int k = 0; k < 16; ++k) EXPECT_EQ(info.class_id[k], expected[k]) << "byte " << k;
    // The version is the high half of byte 6: 0x55 >> 4 is 5. The variant is the top two bits of
    // byte 8: 0x95 is 10010101 in binary, so >> 6 gives 2.
    EXPECT_EQ(rfc[6] >> 4, 5) << "version";
    EXPECT_EQ(rfc[8] >> 6, 2) << "variant";
}

TEST(Vst3Factory, CreateInstanceRefusesOtherClassesAndInterfaces) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    const ClassId cid = expected_class_id();
    v3_tuid other;
    std::memcpy(other, cid.tuid, 16);
    // Flips a single bit in the last byte, 0xF1 to 0xF0. A factory that compared only part of the
    // id would still create an object.
    other[15] ^= 1;
    v3_result result = kResultOk;
    EXPECT_FALSE(factory->create<vst3::ComponentVtbl>(other, v3_component_iid, &result));
    EXPECT_NE(result, kResultOk);
    // The class is right but the interface is a stream, which the plug-in object does not offer,
    // so creation has to fail as a whole.
    EXPECT_FALSE(factory->create<vst3::UnknownVtbl>(cid.tuid, v3_bstream_iid, &result));
    EXPECT_NE(result, kResultOk);
    // Every interface of the object can be asked for at creation.
    for (const uint8_t* iid : {v3_component_iid, v3_audio_processor_iid, v3_edit_controller_iid,
                               v3_funknown_iid, v3_plugin_base_iid})
        EXPECT_TRUE(factory->create<vst3::UnknownVtbl>(cid.tuid, iid, &result))
            << vst3::iid_name(iid) << ": " << vst3::result_name(result);
}

TEST(Vst3Factory, SetHostContextTakesAHostApplication) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    vst3::HostApplication host;
    // Both answers are fine for a host: the context is taken, or the factory says that it has no
    // use for it. Any other code fails.
    const v3_result result = factory->set_host_context(host.context());
    EXPECT_TRUE(result == kResultOk || result == vst3::kNotImplemented)
        << vst3::result_name(result);
}

// ---------------------------------------------------------------------------
// The plug-in object

using Vst3Object = Vst3Test;

TEST_F(Vst3Object, AnswersTheInterfacesOfASingleComponentEffect) {
    // Processor and controller are one object, so the host reaches the controller by a query on
    // the component and creates no second class.
    EXPECT_TRUE(plugin->single_component());
    struct Row {
        const uint8_t* iid;
        bool answered;
    };
    // The refused rows matter as much as the answered ones. A connection point links a separate
    // processor and controller, MIDI mapping would need an event input, and factory, stream and
    // host application belong to other objects.
    const Row rows[] = {
        {v3_funknown_iid, true},
        {v3_plugin_base_iid, true},
        {v3_component_iid, true},
        {v3_audio_processor_iid, true},
        {v3_process_context_requirements_iid, true},
        {v3_edit_controller_iid, true},
        {vst3::kEditController2Iid, true},
        {v3_unit_information_iid, true},
        {v3_connection_point_iid, false},
        {v3_midi_mapping_iid, false},
        {v3_plugin_factory_iid, false},
        {v3_bstream_iid, false},
        {v3_host_application_iid, false},
    };
    // The reference from this query is released at the end of the line. The address stays good for
    // comparing because the fixture's plugin holds the object throughout the test.
    void* identity = plugin->query<vst3::UnknownVtbl>(v3_funknown_iid).get();
    for (const Row& row : rows) {
        v3_result result = kResultOk;
        auto answer = plugin->query<vst3::UnknownVtbl>(row.iid, &result);
        EXPECT_EQ(static_cast<bool>(answer), row.answered) << vst3::iid_name(row.iid);
        EXPECT_EQ(result, row.answered ? kResultOk : kNoInterface) << vst3::iid_name(row.iid);
        // Whatever interface it is reached through, the object is one.
        if (answer)
            EXPECT_EQ(answer.query<vst3::UnknownVtbl>(v3_funknown_iid).get(), identity)
                << vst3::iid_name(row.iid);
    }
    // A refused query leaves null behind, not stale memory.
    void* out = &out;
    // Goes through the raw function table, so that out can start as a non-null pointer, its own
    // address. Only then does a null afterwards prove that the refused query wrote it.
    void* object = plugin->component().get();
    EXPECT_EQ(vst3::unknown_of(object).query_interface(object, v3_connection_point_iid, &out),
              kNoInterface);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Vst3Object, WhatASingleComponentEffectLeavesOut) {
    v3_tuid controller_cid{};
    EXPECT_EQ(plugin->component()->component.get_controller_class_id(plugin->component().get(),
                                                                     controller_cid),
              vst3::kNotImplemented);
    vst3::MemoryStream state(*plugin->save_state());
    // The state was saved by this very object, so the refusal concerns the call, not the data. The
    // call exists to pass a processor's state to a separate controller.
    EXPECT_EQ(plugin->set_component_state(state), vst3::kNotImplemented);
    auto requirements =
        plugin->query<vst3::ProcessContextRequirementsVtbl>(v3_process_context_requirements_iid);
    ASSERT_TRUE(requirements);
    // Zero means that no field of the process context, such as tempo or position, is requested
    // from the host.
    EXPECT_EQ(requirements->requirements.get_process_context_requirements(requirements.get()), 0u);
    EXPECT_EQ(plugin->program_list_count(), 0);
    // Null tells the host that there is no editor view of the plug-in's own.
    EXPECT_EQ(plugin->controller()->controller.create_view(plugin->controller().get(), "editor"),
              nullptr);
}

// ---------------------------------------------------------------------------
// Buses

TEST_F(Vst3Object, OneStereoMainBusEachWayAndNoEventBus) {
    EXPECT_EQ(plugin->bus_count(V3_AUDIO, V3_INPUT), 1);
    EXPECT_EQ(plugin->bus_count(V3_AUDIO, V3_OUTPUT), 1);
    EXPECT_EQ(plugin->bus_count(V3_EVENT, V3_INPUT), 0);
    EXPECT_EQ(plugin->bus_count(V3_EVENT, V3_OUTPUT), 0);
    struct Row {
        int32_t direction;
        const char16_t* name;
    };
    for (const Row& row : {Row{V3_INPUT, u"Eingang"}, Row{V3_OUTPUT, u"Ausgang"}}) {
        v3_bus_info info;
        std::memset(&info, 0x55, sizeof info);
        ASSERT_EQ(plugin->bus_info(V3_AUDIO, row.direction, 0, info), kResultOk);
        EXPECT_EQ(info.media_type, V3_AUDIO);
        EXPECT_EQ(info.direction, row.direction);
        EXPECT_EQ(info.channel_count, 2);
        EXPECT_EQ(vst3::field_text(info.bus_name), row.name);
        EXPECT_EQ(info.bus_type, V3_MAIN);
        // The flags must equal this one exactly, so that a further flag fails as well. The cast
        // keeps the comparison unsigned on both sides.
        EXPECT_EQ(info.flags, static_cast<uint32_t>(V3_DEFAULT_ACTIVE));
        // Starts as the empty arrangement, so an unwritten result cannot pass for stereo.
        v3_speaker_arrangement arrangement = 0;
        ASSERT_EQ(plugin->bus_arrangement(row.direction, 0, arrangement), kResultOk);
        EXPECT_EQ(arrangement, vst3::kStereo);
    }
}

TEST_F(Vst3Object, BusQueriesOutsideTheBusesAreRefused) {
    struct Row {
        int32_t media_type, direction, index;
    };
    // Index 1 is the first past the single audio bus. Event buses are refused even at index 0,
    // since there are none. The last row pair has a direction, then a media type, outside the
    // known values.
    const Row rows[] = {
        {V3_AUDIO, V3_INPUT, 1},  {V3_AUDIO, V3_OUTPUT, 1},
        {V3_AUDIO, V3_INPUT, -1}, {V3_AUDIO, V3_OUTPUT, INT32_MAX},
        {V3_EVENT, V3_INPUT, 0},  {V3_EVENT, V3_OUTPUT, 0},
        {V3_AUDIO, 2, 0},         {7, V3_INPUT, 0},
    };
    for (const Row& row : rows) {
        v3_bus_info info{};
        EXPECT_NE(plugin->bus_info(row.media_type, row.direction, row.index, info), kResultOk)
            << row.media_type << "/" << row.direction << "/" << row.index;
        EXPECT_NE(plugin->activate_bus(row.media_type, row.direction, row.index, true), kResultOk)
            << row.media_type << "/" << row.direction << "/" << row.index;
        v3_speaker_arrangement arrangement = 0;
        // The arrangement query has no media type and speaks of audio buses only. For a row such
        // as event, input, 0 it would find the real audio input and succeed, so those rows are
        // left out.
        if (row.media_type == V3_AUDIO)
            EXPECT_NE(plugin->bus_arrangement(row.direction, row.index, arrangement), kResultOk)
                << row.direction << "/" << row.index;
    }
}

// ---------------------------------------------------------------------------
// Units

TEST_F(Vst3Object, UnitsRootBandsAndSumme) {
    const std::vector<vst3::UnitInfo> units = plugin->unit_infos();
    // Root, eight bands and the sum make ten. An assertion, because the checks below index up to
    // units[9].
    ASSERT_EQ(units.size(), 10u);
    EXPECT_EQ(units[0].id, vst3::kRootUnitId);
    EXPECT_EQ(units[0].parent_id, vst3::kNoParentUnitId);
    EXPECT_EQ(units[0].name, u"Root");
    for (int b = 0; b < 8; ++b) {
        // Index, id and printed number are all b + 1: for b = 2, units[3] has id 3 and the name
        // "Band 3".
        EXPECT_EQ(units[1 + b].id, 1 + b);
        EXPECT_EQ(units[1 + b].parent_id, vst3::kRootUnitId);
        EXPECT_EQ(vst3::utf8(units[1 + b].name), "Band " + std::to_string(b + 1));
    }
    EXPECT_EQ(units[9].id, 9);
    EXPECT_EQ(units[9].parent_id, vst3::kRootUnitId);
    EXPECT_EQ(units[9].name, u"Summe");
    for (const vst3::UnitInfo& unit : units)
        EXPECT_EQ(unit.program_list_id, vst3::kNoProgramListId) << unit.id;
    // 10 is the first index past the last unit.
    for (int32_t index : {10, -1, 1000}) {
        v3_unit_info info{};
        EXPECT_NE(plugin->unit_info(index, info), kResultOk) << index;
    }
}

// ---------------------------------------------------------------------------
// Parameters

TEST_F(Vst3Object, The42ParametersInCatalogueOrder) {
    const std::vector<vst3::ParamInfo> infos = plugin->param_infos();
    const std::vector<Vst3Param>& expected = expected_params();
    // Both counts are asserted before the loop, which indexes infos by the length of the expected
    // list.
    ASSERT_EQ(plugin->param_count(), 42);
    ASSERT_EQ(infos.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const vst3::ParamInfo& got = infos[i];
        const Vst3Param& want = expected[i];
        SCOPED_TRACE(want.title);
        // Compared position by position, so a right set of parameters in another order fails too.
        EXPECT_EQ(got.id, want.id);
        // Titles in UTF-16 proper: "Güte" is four units, not five bytes widened.
        EXPECT_EQ(got.title, vst3::utf16(want.title));
        EXPECT_EQ(got.short_title, vst3::utf16(want.title));
        EXPECT_EQ(got.units, u"");
        EXPECT_EQ(got.unit_id, want.unit_id);
        EXPECT_EQ(got.step_count, want.step_count);
        // Allows for the last bits of rounding, since a normalized default may be the result of a
        // calculation.
        EXPECT_DOUBLE_EQ(got.default_normalized, want.default_normalized);
        EXPECT_EQ(got.flags, want.flags);
    }
}

TEST_F(Vst3Object, ParameterTitlesCarryUmlautsAsSingleUnits) {
    auto info = plugin->param_info(13);  // band 3 Güte is the fourteenth
    ASSERT_TRUE(info.has_value());
    // Index and id are separate numbers: place 13 in the list carries id 35. Values and automation
    // are addressed by id, the index serves only for listing.
    EXPECT_EQ(info->id, 35u);
    // The escape keeps the expected text independent of the source file's encoding.
    EXPECT_EQ(info->title, u"Band 3 G\u00FCte");
    info = plugin->param_info(2);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->title, u"Band 1 Verst\u00E4rkung");
}

TEST_F(Vst3Object, ParameterInfoRefusesOtherIndices) {
    // 42 is the first index past the last parameter. Any failure code will do here, while the
    // factory's class info has to answer with the one for an invalid argument.
    for (int32_t index : {42, 43, -1, INT32_MIN, INT32_MAX}) {
        v3_param_info info{};
        EXPECT_NE(plugin->param_info(index, info), kResultOk) << index;
    }
}

TEST_F(Vst3Object, ControllerStartsAtTheDefaults) {
    // Asked by id, so the controller's current value is checked and not just the default written
    // in the parameter info.
    for (const Vst3Param& p : expected_params())
        EXPECT_DOUBLE_EQ(plugin->normalized(p.id), p.default_normalized) << p.title;
}

TEST_F(Vst3Object, EditController2Answers) {
    auto controller2 = plugin->query<vst3::EditController2Vtbl>(vst3::kEditController2Iid);
    ASSERT_TRUE(controller2);
    // No help and no about box: there is nothing to open.
    EXPECT_NE(controller2->controller2.open_help(controller2.get(), 1), kResultOk);
    // The argument 1 means "only check": the host asks whether there is something to open, and
    // nothing would be shown in either case.
    EXPECT_NE(controller2->controller2.open_about_box(controller2.get(), 1), kResultOk);
    // The knob mode is only an offer from the host. Taking it and declining it with kResultFalse
    // are both proper answers.
    const v3_result knob = controller2->controller2.set_knob_mode(controller2.get(), 0);
    EXPECT_TRUE(knob == kResultOk || knob == kResultFalse) << vst3::result_name(knob);
}

}  // namespace
}  // namespace orvelkam::test
