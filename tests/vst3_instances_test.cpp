// Many instances, as a project with an equalizer on every track: each keeps its own
// settings, every reference the plug-in takes of the host's objects is given back, its own
// reference counts add up to zero, and nothing leaks (LeakSanitizer sees the sanitizer runs).
#include <string>

#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kResultOk;

// The object's count as its own ref and unref report it.
uint32_t count_of(void* object) {
    const v3_funknown& unknown = vst3::unknown_of(object);
    unknown.ref(object);
    return unknown.unref(object);
}

TEST(Vst3Instances, ThreeHundredAtOnceKeepTheirOwnSettings) {
    constexpr int kCount = 300;
    vst3::HostApplication host;
    vst3::ComponentHandler handler;
    {
        std::vector<std::unique_ptr<vst3::Vst3Plugin>> plugins;
        for (int i = 0; i < kCount; ++i) {
            auto plugin = new_vst3_instance(host);
            ASSERT_NE(plugin, nullptr) << i;
            ASSERT_EQ(plugin->set_component_handler(&handler), kResultOk);
            ASSERT_TRUE(start_processing(*plugin, 48000, 64));
            // Instance i: band 3 gain i/kCount, in a block of audio.
            vst3::ParameterChanges changes{{band_param_id(2, kGain), {{0, double(i) / kCount}}}};
            vst3::ProcessBuffers buffers(64);
            ASSERT_EQ(plugin->process(buffers, 64, &changes), kResultOk);
            plugins.push_back(std::move(plugin));
        }
        EXPECT_GT(host.references(), 1u);
        host::Host clap_host;
        for (int i = 0; i < kCount; i += 37) {
            auto clap = new_instance(clap_host);
            ASSERT_NE(clap, nullptr);
            clap->flush(host::EventList{{0, band_param_id(2, kGain),
                                         plain_of(band_param_id(2, kGain), double(i) / kCount)}});
            EXPECT_EQ(plugins[size_t(i)]->save_state().value_or("(vst3)"),
                      clap->save_state().value_or("(clap)"))
                << "instance " << i;
        }
        // Released in an order of their own, not the order of creation.
        for (int i = 0; i < kCount; i += 2) plugins[size_t(i)].reset();
        for (int i = kCount - 1; i >= 0; --i) plugins[size_t(i)].reset();
    }
    EXPECT_EQ(host.references(), 1u);
    EXPECT_EQ(handler.references(), 1u);
}

// Created, used a little and released, five hundred times: the last release of each object
// reaches zero.
TEST(Vst3Instances, FiveHundredCyclesReleaseEveryReference) {
    const vst3::Vst3Factory* factory = vst3_factory();
    ASSERT_NE(factory, nullptr);
    vst3::HostApplication host;
    vst3::ComponentHandler handler;
    const ClassId cid = expected_class_id();
    for (int i = 0; i < 500; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        auto component = factory->create<vst3::ComponentVtbl>(cid.tuid, v3_component_iid);
        ASSERT_TRUE(component);
        EXPECT_EQ(count_of(component.get()), 1u);
        if (i % 5 == 4) {  // some are never initialised at all
            EXPECT_EQ(component.reset(), 0u);
            continue;
        }
        ASSERT_EQ(component->base.initialize(component.get(), host.context()), kResultOk);
        auto processor = component.query<vst3::AudioProcessorVtbl>(v3_audio_processor_iid);
        auto controller = component.query<vst3::EditControllerVtbl>(v3_edit_controller_iid);
        ASSERT_TRUE(processor);
        ASSERT_TRUE(controller);
        ASSERT_EQ(controller->controller.set_component_handler(controller.get(), handler.handler()),
                  kResultOk);
        if (i % 2 == 0) {
            v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, 32, 44100};
            ASSERT_EQ(processor->processor.setup_processing(processor.get(), &setup), kResultOk);
            ASSERT_EQ(component->component.set_active(component.get(), 1), kResultOk);
            vst3::MemoryStream state;
            ASSERT_EQ(component->component.get_state(component.get(), state.stream()), kResultOk);
            vst3::MemoryStream again(state.data());
            ASSERT_EQ(component->component.set_state(component.get(), again.stream()), kResultOk);
            ASSERT_EQ(component->component.set_active(component.get(), 0), kResultOk);
            EXPECT_EQ(state.references(), 1u);
            EXPECT_EQ(again.references(), 1u);
        }
        ASSERT_EQ(component->base.terminate(component.get()), kResultOk);
        EXPECT_EQ(handler.references(), 1u) << "terminate did not give the handler back";
        processor.reset();
        controller.reset();
        EXPECT_EQ(component.reset(), 0u);
    }
    EXPECT_EQ(host.references(), 1u);
}

// Every interface of the object counts on the one count: each ref adds one, each unref
// takes one, each answered query adds one.
TEST(Vst3Instances, EveryInterfaceCountsOnOneCount) {
    vst3::HostApplication host;
    auto plugin = new_vst3_instance(host);
    ASSERT_NE(plugin, nullptr);
    void* object = plugin->component().get();
    const uint32_t base = count_of(object);
    const uint8_t* iids[] = {v3_funknown_iid,         v3_plugin_base_iid,
                             v3_component_iid,        v3_audio_processor_iid,
                             v3_edit_controller_iid,  vst3::kEditController2Iid,
                             v3_unit_information_iid, v3_process_context_requirements_iid};
    std::vector<vst3::Ptr<vst3::UnknownVtbl>> held;
    for (const uint8_t* iid : iids) {
        held.push_back(plugin->query<vst3::UnknownVtbl>(iid));
        ASSERT_TRUE(held.back()) << vst3::iid_name(iid);
        EXPECT_EQ(count_of(object), base + held.size()) << vst3::iid_name(iid);
        void* face = held.back().get();
        const v3_funknown& unknown = vst3::unknown_of(face);
        EXPECT_EQ(unknown.ref(face), base + held.size() + 1) << vst3::iid_name(iid);
        EXPECT_EQ(unknown.unref(face), base + held.size()) << vst3::iid_name(iid);
    }
    // A refused query adds nothing.
    EXPECT_FALSE(plugin->query<vst3::UnknownVtbl>(v3_connection_point_iid));
    EXPECT_EQ(count_of(object), base + held.size());
    held.clear();
    EXPECT_EQ(count_of(object), base);
}

// GetPluginFactory hands out one reference per call; the host's releases balance them.
TEST(Vst3Instances, FactoryReferencesBalance) {
    Vst3Load& load = vst3_load();
    ASSERT_NE(load.module, nullptr) << load.error;
    ASSERT_TRUE(load.module->factory());
    void* factory = load.module->factory().v1().get();
    const uint32_t before = count_of(factory);
    {
        std::vector<vst3::Ptr<vst3::Factory1Vtbl>> factories;
        for (int i = 0; i < 200; ++i) {
            factories.push_back(load.module->get_plugin_factory());
            ASSERT_TRUE(factories.back());
            EXPECT_EQ(factories.back().get(), factory);
        }
    }
    EXPECT_EQ(count_of(factory), before);
}

}  // namespace
}  // namespace orvelkam::test
