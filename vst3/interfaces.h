// The VST3 interfaces the layer implements and calls: the C declarations of DPF's
// "travesty" headers, plus what they lack, declared here from the interfaces' public
// documentation. Every object's vtable is spelled out as FUnknown's three methods
// followed by the interface's own, in the order the interfaces inherit.
#pragma once

#include <cstdint>

#include "travesty/audio_processor.h"
#include "travesty/base.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/host.h"
#include "travesty/message.h"
#include "travesty/unit.h"
#include "travesty/view.h"

#if defined(_WIN32)
#define ORVELKAM_VST3_EXPORT __declspec(dllexport)
#else
#define ORVELKAM_VST3_EXPORT __attribute__((visibility("default")))
#endif

// The module's entry points. The factory is handed out as an IPluginFactory pointer.
extern "C" {
ORVELKAM_VST3_EXPORT v3_plugin_factory** V3_API GetPluginFactory();
#if defined(_WIN32)
ORVELKAM_VST3_EXPORT bool InitDll();
ORVELKAM_VST3_EXPORT bool ExitDll();
#else
ORVELKAM_VST3_EXPORT bool ModuleEntry(void* library_handle);
ORVELKAM_VST3_EXPORT bool ModuleExit();
#endif
}

namespace orvelkam::vst3 {

// The host library (host/) declares these constants and IEditController2 again for itself,
// on purpose: its tests are an oracle independent of the layer.

// Result codes: COM's values on Windows, small integers elsewhere, as the headers define
// them for each platform. True and OK are the same code.
inline constexpr v3_result kOk = static_cast<v3_result>(V3_OK);
inline constexpr v3_result kTrue = static_cast<v3_result>(V3_TRUE);
inline constexpr v3_result kFalse = static_cast<v3_result>(V3_FALSE);
inline constexpr v3_result kNoInterface = static_cast<v3_result>(V3_NO_INTERFACE);
inline constexpr v3_result kInvalidArgument = static_cast<v3_result>(V3_INVALID_ARG);
inline constexpr v3_result kNotImplemented = static_cast<v3_result>(V3_NOT_IMPLEMENTED);
inline constexpr v3_result kNotInitialized = static_cast<v3_result>(V3_NOT_INITIALIZED);
inline constexpr v3_result kOutOfMemory = static_cast<v3_result>(V3_NOMEM);

// Values the headers leave unnamed.
inline constexpr int32_t kManyInstances = 0x7FFFFFFF;
inline constexpr int32_t kFactoryUnicode = 1 << 4;
inline constexpr char kAudioEffectClass[] = "Audio Module Class";
inline constexpr char kSdkVersion[] = "VST 3.8.0";
inline constexpr v3_speaker_arrangement kSpeakerEmpty = 0;
inline constexpr v3_speaker_arrangement kSpeakerMono = V3_SPEAKER_M;
inline constexpr v3_speaker_arrangement kSpeakerStereo = V3_SPEAKER_L | V3_SPEAKER_R;
inline constexpr uint32_t kNoTail = 0;
inline constexpr uint32_t kInfiniteTail = 0xFFFFFFFFu;
inline constexpr int32_t kRootUnitId = 0;
inline constexpr int32_t kNoParentUnitId = -1;
inline constexpr int32_t kNoProgramListId = -1;

// IEditController2: knob mode, help and about box (none of which a window-less plug-in has).
struct v3_edit_controller2 {
    v3_result(V3_API* set_knob_mode)(void* self, int32_t mode);
    v3_result(V3_API* open_help)(void* self, v3_bool only_check);
    v3_result(V3_API* open_about_box)(void* self, v3_bool only_check);
};
inline constexpr v3_tuid v3_edit_controller2_iid =
    V3_ID(0x7F4EFE59, 0xF3204967, 0xAC27A3AE, 0xAFB63038);

// The vtables of our objects and of the host objects we call.
struct FactoryVtbl {
    v3_funknown unknown;
    v3_plugin_factory factory;
    v3_plugin_factory_2 factory2;
    v3_plugin_factory_3 factory3;
};
struct ComponentVtbl {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_component component;
};
struct ProcessorVtbl {
    v3_funknown unknown;
    v3_audio_processor processor;
};
struct RequirementsVtbl {
    v3_funknown unknown;
    v3_process_context_requirements requirements;
};
struct ControllerVtbl {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_edit_controller controller;
};
struct Controller2Vtbl {
    v3_funknown unknown;
    v3_edit_controller2 controller2;
};
struct UnitInfoVtbl {
    v3_funknown unknown;
    v3_unit_information unit_info;
};
struct StreamVtbl {
    v3_funknown unknown;
    v3_bstream stream;
};
struct HostApplicationVtbl {
    v3_funknown unknown;
    v3_host_application application;
};
struct ComponentHandlerVtbl {
    v3_funknown unknown;
    v3_component_handler handler;
};
struct ParamChangesVtbl {
    v3_funknown unknown;
    v3_param_changes changes;
};
struct ParamQueueVtbl {
    v3_funknown unknown;
    v3_param_value_queue queue;
};
// Linux's IRunLoop and ITimerHandler: the declarations' order and ids are the SDK's
// (registerEventHandler, unregisterEventHandler, registerTimer, unregisterTimer).
struct RunLoopVtbl {
    v3_funknown unknown;
    v3_run_loop loop;
};
struct TimerHandlerVtbl {
    v3_funknown unknown;
    v3_timer_handler timer;
};

// A COM object pointer points at its vtable pointer.
template <class Vtbl, class T>
const Vtbl& vtbl(T** object) {
    return **reinterpret_cast<Vtbl* const*>(object);
}

inline uint32_t add_ref(void* object) {
    return vtbl<v3_funknown>(static_cast<void**>(object)).ref(object);
}
inline uint32_t release(void* object) {
    return vtbl<v3_funknown>(static_cast<void**>(object)).unref(object);
}

}  // namespace orvelkam::vst3
