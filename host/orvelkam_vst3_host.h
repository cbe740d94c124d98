// A small VST3 host, the VST3 side of our host library: loads a .vst3 bundle, calls its
// module entry, reads the factory, creates and initialises a component as a DAW does, and
// offers the host objects a plug-in talks to (host application, component handler, memory
// streams, parameter changes), each recording what the plug-in did with it. Built on the
// VST3 C declarations of Debian's dpf-source ("travesty"); what they lack is declared here.
//
//   vst3::HostApplication host;
//   std::string error;
//   auto module = vst3::Vst3Module::load("ORVELKAM.vst3", error);
//   auto plugin = vst3::Vst3Plugin::create(module->factory(), cid, host, error);
//   plugin->setup_processing(48000, 512);
//   plugin->set_active(true);
//   plugin->set_processing(true);
//   vst3::ProcessBuffers buffers(512);
//   vst3::ParameterChanges changes{{34, {{0, 0.5}, {128, 0.625}}}};  // id, (offset, value)...
//   plugin->process(buffers, 512, &changes);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "travesty/audio_processor.h"
#include "travesty/base.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/host.h"
#include "travesty/message.h"
#include "travesty/unit.h"

namespace orvelkam::host::vst3 {

// ---------------------------------------------------------------------------
// Result codes and constants. The codes differ per platform (COM values on Windows), so
// they are taken from the declarations and compared only as these constants.
//
// The layer in vst3/ declares most of these for itself; the host declares them again on
// purpose, never through the layer's headers, so that the tests are an independent
// oracle: a constant the two shared would blind them to the very fault it carried. The same holds for IEditController2 below and for the UTF-8 and
// UTF-16 converters of vst3_text.cpp.

inline constexpr v3_result kResultOk = V3_OK;
inline constexpr v3_result kResultTrue = V3_TRUE;
inline constexpr v3_result kResultFalse = V3_FALSE;
inline constexpr v3_result kNoInterface = static_cast<v3_result>(V3_NO_INTERFACE);
inline constexpr v3_result kInvalidArgument = static_cast<v3_result>(V3_INVALID_ARG);
inline constexpr v3_result kNotImplemented = static_cast<v3_result>(V3_NOT_IMPLEMENTED);
inline constexpr v3_result kInternalError = static_cast<v3_result>(V3_INTERNAL_ERR);
inline constexpr v3_result kNotInitialized = static_cast<v3_result>(V3_NOT_INITIALIZED);
inline constexpr v3_result kOutOfMemory = static_cast<v3_result>(V3_NOMEM);

// The name of a result code, for test messages.
const char* result_name(v3_result result);

inline constexpr v3_speaker_arrangement kEmptyArrangement = 0;
inline constexpr v3_speaker_arrangement kMono = V3_SPEAKER_M;
inline constexpr v3_speaker_arrangement kStereo = V3_SPEAKER_L | V3_SPEAKER_R;
inline constexpr uint32_t kNoTail = 0;
inline constexpr uint32_t kInfiniteTail = 0xFFFFFFFFu;
inline constexpr int32_t kRootUnitId = 0;
inline constexpr int32_t kNoParentUnitId = -1;
inline constexpr int32_t kNoProgramListId = -1;
inline constexpr int32_t kManyInstances = 0x7FFFFFFF;
inline constexpr int32_t kFactoryUnicode = 1 << 4;
inline constexpr char kAudioEffectClass[] = "Audio Module Class";

// ---------------------------------------------------------------------------
// Interfaces the declarations lack.
// (Declared again beside the layer's own, on purpose: see the result codes above.)

struct EditController2Methods {
    v3_result(V3_API* set_knob_mode)(void* self, int32_t mode);
    v3_result(V3_API* open_help)(void* self, v3_bool only_check);
    v3_result(V3_API* open_about_box)(void* self, v3_bool only_check);
};
inline constexpr v3_tuid kEditController2Iid =
    V3_ID(0x7F4EFE59, 0xF3204967, 0xAC27A3AE, 0xAFB63038);

struct PlugInterfaceSupportMethods {
    v3_result(V3_API* is_plug_interface_supported)(void* self, const v3_tuid iid);
};
inline constexpr v3_tuid kPlugInterfaceSupportIid =
    V3_ID(0x4FB58B9E, 0x9EAA4E0F, 0xAB361C1C, 0xCCB56FEA);

// The module's exports.
using GetPluginFactoryFn = void*(V3_API*)();
#ifdef _WIN32
using ModuleEntryFn = bool(V3_API*)();  // InitDll
using ModuleExitFn = bool(V3_API*)();   // ExitDll
inline constexpr char kModuleEntryName[] = "InitDll";
inline constexpr char kModuleExitName[] = "ExitDll";
#else
using ModuleEntryFn = bool (*)(void* library_handle);  // ModuleEntry
using ModuleExitFn = bool (*)();                       // ModuleExit
inline constexpr char kModuleEntryName[] = "ModuleEntry";
inline constexpr char kModuleExitName[] = "ModuleExit";
#endif

// ---------------------------------------------------------------------------
// Vtables as a host sees each interface: FUnknown's three slots, then each base's.

struct UnknownVtbl {
    v3_funknown unknown;
};
struct PluginBaseVtbl {
    v3_funknown unknown;
    v3_plugin_base base;
};
struct Factory1Vtbl {
    v3_funknown unknown;
    v3_plugin_factory factory;
};
struct Factory2Vtbl {
    v3_funknown unknown;
    v3_plugin_factory factory;
    v3_plugin_factory_2 factory2;
};
struct Factory3Vtbl {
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
struct AudioProcessorVtbl {
    v3_funknown unknown;
    v3_audio_processor processor;
};
struct EditControllerVtbl {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_edit_controller controller;
};
struct EditController2Vtbl {
    v3_funknown unknown;
    EditController2Methods controller2;
};
struct UnitInfoVtbl {
    v3_funknown unknown;
    v3_unit_information units;
};
struct ProcessContextRequirementsVtbl {
    v3_funknown unknown;
    v3_process_context_requirements requirements;
};
struct ConnectionPointVtbl {
    v3_funknown unknown;
    v3_connection_point point;
};

// ---------------------------------------------------------------------------
// Ptr: one reference to an object of the plug-in, released with the Ptr.

inline const v3_funknown& unknown_of(void* object) {
    return **static_cast<const v3_funknown* const*>(object);
}

template <class Vtbl>
class Ptr {
public:
    Ptr() = default;
    // Takes over a reference the caller already holds (a factory's or query's result).
    static Ptr adopt(void* object) {
        Ptr p;
        p.object_ = object;
        return p;
    }
    Ptr(const Ptr& other) : object_(other.object_) {
        if (object_) unknown_of(object_).ref(object_);
    }
    Ptr(Ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ptr() { reset(); }

    // Releases the reference; gives what the object's unref returned (0 when empty).
    uint32_t reset() {
        if (!object_) return 0;
        void* object = std::exchange(object_, nullptr);
        return unknown_of(object).unref(object);
    }
    void* get() const { return object_; }
    const Vtbl* operator->() const { return *static_cast<const Vtbl* const*>(object_); }
    explicit operator bool() const { return object_ != nullptr; }

    // The object's answer to queryInterface: empty unless kResultOk with an object.
    template <class Other>
    Ptr<Other> query(const v3_tuid iid, v3_result* result = nullptr) const {
        if (!object_) {
            if (result) *result = kNoInterface;
            return {};
        }
        void* out = nullptr;
        v3_result r = unknown_of(object_).query_interface(object_, iid, &out);
        if (result) *result = r;
        if (r != kResultOk || !out) return {};
        return Ptr<Other>::adopt(out);
    }

private:
    void* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Texts: UTF-16 fields of the interfaces, and class ids.

std::u16string utf16(std::string_view utf8);  // invalid sequences become U+FFFD
std::string utf8(std::u16string_view utf16);  // unpaired surrogates become U+FFFD
// A fixed-size UTF-16 field up to its terminator (or its end, if it has none).
std::u16string field_text(const int16_t* field, size_t size);
template <size_t N>
std::u16string field_text(const int16_t (&field)[N]) {
    return field_text(field, N);
}
template <size_t N>
std::string field_utf8(const int16_t (&field)[N]) {
    return utf8(field_text(field, N));
}
// An 8-bit field up to its terminator (or its end).
std::string field_text(const char* field, size_t size);
template <size_t N>
std::string field_text(const char (&field)[N]) {
    return field_text(field, N);
}
// Writes `text` into a field of `size` units, cut to size and terminated.
void copy_to_field(std::u16string_view text, int16_t* field, size_t size);

// The class id as the SDK prints it: 32 upper-case hex digits, the same on every
// platform although the bytes are laid out as a GUID on Windows.
std::string tuid_string(const v3_tuid tuid);
// The reverse; false if `text` is not 32 hex digits.
bool tuid_from_string(std::string_view text, v3_tuid out);
std::string iid_name(const v3_tuid iid);  // "IComponent", ... or the hex digits

// ---------------------------------------------------------------------------
// Host objects. Each lives on the host's side (on the stack or in a member) and counts the
// references the plug-in holds: the owner's own counts as one, so a balanced plug-in leaves
// references() at 1. None of them is deleted through unref.

// The host context for initialize and setHostContext: IHostApplication, and
// IPlugInterfaceSupport when offered.
class HostApplication {
public:
    struct Options {
        std::string name = "orvelkam-vst3-host";
        bool interface_support = true;  // answer IPlugInterfaceSupport
    };
    HostApplication() : HostApplication(Options{}) {}
    explicit HostApplication(Options options);
    HostApplication(const HostApplication&) = delete;
    HostApplication& operator=(const HostApplication&) = delete;

    v3_funknown** context() { return reinterpret_cast<v3_funknown**>(&application_); }
    uint32_t references() const { return references_.load(); }
    // The interfaces the plug-in asked for, in order (names as iid_name gives them).
    std::vector<std::string> queries() const;
    int get_name_calls() const { return get_name_calls_.load(); }

private:
    struct Face {
        const void* vtbl;
        HostApplication* self;
    };
    static HostApplication& from(void* self) { return *static_cast<Face*>(self)->self; }
    static v3_result V3_API query_interface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_result V3_API get_name(void* self, v3_str_128 name);
    static v3_result V3_API create_instance(void* self, v3_tuid cid, v3_tuid iid, void** obj);
    static v3_result V3_API is_plug_interface_supported(void* self, const v3_tuid iid);

    Options options_;
    Face application_;
    Face support_;
    std::atomic<uint32_t> references_{1};
    std::atomic<int> get_name_calls_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> queries_;
};

class RunLoop;  // orvelkam_vst3_run_loop.h

// The controller's component handler (IComponentHandler, IComponentHandler2): records
// every call with the thread it came on, from any thread; calls on_restart inside
// restartComponent; and answers IRunLoop from `loop` when given one, as a Linux host may.
class ComponentHandler {
public:
    enum class Call { begin_edit, perform_edit, end_edit, restart_component, set_dirty };
    struct Record {
        Call call;
        v3_param_id id = 0;
        double value = 0;   // perform_edit
        int32_t flags = 0;  // restart_component; set_dirty's state
        std::thread::id thread = std::this_thread::get_id();
    };
    struct Options {
        bool offer_handler2 = true;
        RunLoop* loop = nullptr;
    };

    ComponentHandler() : ComponentHandler(Options{}) {}
    explicit ComponentHandler(Options options);
    ComponentHandler(const ComponentHandler&) = delete;
    ComponentHandler& operator=(const ComponentHandler&) = delete;

    v3_component_handler** handler() { return reinterpret_cast<v3_component_handler**>(&handler_); }
    uint32_t references() const { return references_.load(); }
    std::vector<Record> records() const;
    std::vector<int32_t> restart_flags() const;  // restartComponent's arguments, in order
    std::vector<Record> restarts() const;        // restartComponent's records, in order
    int edits() const;                           // beginEdit, performEdit and endEdit calls
    void forget();

    // Called inside restartComponent, on its thread (a host reads the values there); set it
    // before the plug-in may call.
    std::function<void(int32_t flags)> on_restart;

private:
    struct Face {
        const void* vtbl;
        ComponentHandler* self;
    };
    static ComponentHandler& from(void* self) { return *static_cast<Face*>(self)->self; }
    static v3_result V3_API query_interface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_result V3_API begin_edit(void* self, v3_param_id id);
    static v3_result V3_API perform_edit(void* self, v3_param_id id, double value);
    static v3_result V3_API end_edit(void* self, v3_param_id id);
    static v3_result V3_API restart_component(void* self, int32_t flags);
    static v3_result V3_API set_dirty(void* self, v3_bool state);
    static v3_result V3_API request_open_editor(void* self, const char* name);
    static v3_result V3_API start_group_edit(void* self);
    static v3_result V3_API finish_group_edit(void* self);
    void add(Record record);

    Options options_;
    Face handler_;
    Face handler2_;
    std::atomic<uint32_t> references_{1};
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// IBStream on memory, for getState and setState. Reads and writes may be limited per call,
// and the stream may fail once a number of bytes have passed, as a disk or network would.
class MemoryStream {
public:
    struct Options {
        int32_t max_per_call = INT32_MAX;      // moves at most this many bytes per read or write
        int64_t fail_after = INT64_MAX;        // once this many bytes have passed, calls fail...
        v3_result fail_result = kResultFalse;  // ...with this result and 0 bytes
        bool seekable = true;                  // seek and tell answer kNotImplemented if not
    };
    MemoryStream() : MemoryStream(std::string{}, Options{}) {}
    explicit MemoryStream(std::string data) : MemoryStream(std::move(data), Options{}) {}
    explicit MemoryStream(Options options) : MemoryStream(std::string{}, options) {}
    MemoryStream(std::string data, Options options);
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    v3_bstream** stream() { return reinterpret_cast<v3_bstream**>(&face_); }
    const std::string& data() const { return data_; }
    int64_t position() const { return position_; }
    int64_t passed() const { return passed_; }  // bytes read or written so far
    int read_calls() const { return read_calls_; }
    int write_calls() const { return write_calls_; }
    uint32_t references() const { return references_.load(); }
    void set_position(int64_t position) { position_ = position; }  // as a host's own seek

private:
    struct Face {
        const void* vtbl;
        MemoryStream* self;
    };
    static MemoryStream& from(void* self) { return *static_cast<Face*>(self)->self; }
    static v3_result V3_API query_interface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_result V3_API read(void* self, void* buffer, int32_t size, int32_t* done);
    static v3_result V3_API write(void* self, void* buffer, int32_t size, int32_t* done);
    static v3_result V3_API seek(void* self, int64_t pos, int32_t mode, int64_t* result);
    static v3_result V3_API tell(void* self, int64_t* pos);

    std::string data_;
    Options options_;
    Face face_;
    int64_t position_ = 0;
    int64_t passed_ = 0;
    int read_calls_ = 0;
    int write_calls_ = 0;
    std::atomic<uint32_t> references_{1};
};

// IParameterChanges with its IParamValueQueues, for process: the host's automation of one
// block, built from plain data (queues and points kept exactly as given, ties and all), or
// empty for the plug-in to fill as output changes (addParameterData / addPoint, which keep
// one queue per id and one point per offset, as the SDK's host classes do).
struct Point {
    int32_t offset;
    double value;  // normalized
};
struct Queue {
    v3_param_id id;
    std::vector<Point> points;
    // getPointCount's answer instead of the number of points, as a host with a wrong count
    // would give; getPoint still delivers only `points`.
    std::optional<int32_t> claimed_count = std::nullopt;
};

class ParameterChanges {
public:
    ParameterChanges();
    ParameterChanges(std::initializer_list<Queue> queues);
    explicit ParameterChanges(const std::vector<Queue>& queues);
    ParameterChanges(const ParameterChanges&) = delete;
    ParameterChanges& operator=(const ParameterChanges&) = delete;

    v3_param_changes** changes() { return reinterpret_cast<v3_param_changes**>(&face_); }
    std::vector<Queue> queues() const;
    // References held on the list and on every queue together (the owner's one included).
    uint32_t references() const { return references_.load(); }
    // getPoint calls on every queue together, whether they delivered a point or not.
    int64_t get_point_calls() const { return get_point_calls_.load(); }
    // A getParameterCount that promises more queues than getParameterData delivers.
    void claim_queue_count(int32_t count) { claimed_queues_ = count; }
    int64_t get_param_data_calls() const { return get_param_data_calls_.load(); }

private:
    struct Face {
        const void* vtbl;
        ParameterChanges* self;
    };
    struct QueueFace {
        const void* vtbl;
        ParameterChanges* self;
        Queue queue;
    };
    static ParameterChanges& from(void* self) { return *static_cast<Face*>(self)->self; }
    static QueueFace& queue_of(void* self) { return *static_cast<QueueFace*>(self); }
    static v3_result V3_API query_interface(void* self, const v3_tuid iid, void** obj);
    static v3_result V3_API queue_query_interface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static int32_t V3_API get_param_count(void* self);
    static v3_param_value_queue** V3_API get_param_data(void* self, int32_t index);
    static v3_param_value_queue** V3_API add_param_data(void* self, v3_param_id* id,
                                                        int32_t* index);
    static v3_param_id V3_API get_param_id(void* self);
    static int32_t V3_API get_point_count(void* self);
    static v3_result V3_API get_point(void* self, int32_t index, int32_t* offset, double* value);
    static v3_result V3_API add_point(void* self, int32_t offset, double value, int32_t* index);
    static const void* list_vtable();
    static const void* queue_vtable();
    void add_queue(Queue queue);

    Face face_;
    std::vector<std::unique_ptr<QueueFace>> queues_;  // stable addresses for the plug-in
    std::atomic<uint32_t> references_{1};
    std::atomic<int64_t> get_point_calls_{0};
    std::optional<int32_t> claimed_queues_;
    std::atomic<int64_t> get_param_data_calls_{0};
};

// ---------------------------------------------------------------------------
// Audio buffers for process: buses of 32-bit (or 64-bit) channels, by default one stereo
// input and one stereo output bus; the layout also describes what a careless host passes.

struct BusLayout {
    int32_t input_buses = 1;
    int32_t output_buses = 1;
    int32_t channels = 2;                // num_channels of every bus, and pointers in each
    bool in_place = false;               // output channels are the input channels
    bool null_bus_arrays = false;        // inputs and outputs are null, whatever the counts
    bool null_channel_pointers = false;  // channel_buffers are null
    bool null_channel_entries = false;   // channel_buffers hold `channels` null pointers
};

class ProcessBuffers {
public:
    explicit ProcessBuffers(uint32_t max_frames, BusLayout layout = {});
    ProcessBuffers(const ProcessBuffers&) = delete;
    ProcessBuffers& operator=(const ProcessBuffers&) = delete;

    uint32_t max_frames() const { return max_frames_; }
    const BusLayout& layout() const { return layout_; }
    std::span<float> input(int32_t channel, int32_t bus = 0);
    std::span<float> output(int32_t channel, int32_t bus = 0);  // the input when in place
    std::span<double> input64(int32_t channel, int32_t bus = 0);
    std::span<double> output64(int32_t channel, int32_t bus = 0);

    // The process record for `frames` samples; it points into this object and into the
    // lists, which must outlive its use.
    v3_process_data process_data(int32_t frames, v3_param_changes** in_changes,
                                 v3_param_changes** out_changes,
                                 int32_t sample_size = V3_SAMPLE_32);

private:
    struct Bus {
        std::vector<std::vector<float>> f32;
        std::vector<std::vector<double>> f64;
        // Exactly `channels` entries, so a plug-in that reads past them is caught by ASan.
        std::unique_ptr<float*[]> p32;
        std::unique_ptr<double*[]> p64;
    };
    void make_bus(Bus& bus, const Bus* shared);

    uint32_t max_frames_;
    BusLayout layout_;
    std::vector<Bus> in_, out_;
    std::vector<v3_audio_bus_buffers> in_buffers_, out_buffers_;
};

// ---------------------------------------------------------------------------
// Vst3Module: one loaded .vst3 (the bundle folder, or the binary inside it) and its exports.

class Vst3Factory;

class Vst3Module {
public:
    // Loads the module; with `call_entry` also calls ModuleEntry (InitDll on Windows), as
    // hosts do. Null with a reason in `error` on failure.
    static std::unique_ptr<Vst3Module> load(const std::string& path, std::string& error,
                                            bool call_entry = true);
    // The binary of a bundle: Contents/x86_64-linux/NAME.so (x86_64-win/NAME.vst3 on
    // Windows), NAME being the bundle's name without .vst3; a file path as it is.
    static std::string binary_path(const std::string& path);
    ~Vst3Module();  // releases the factory, ModuleExit for each ModuleEntry, then unloads
    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    const std::string& path() const { return path_; }
    const std::string& binary() const { return binary_; }
    void* symbol(const char* name) const;  // any export, null when absent

    bool entry();  // ModuleEntry; counted, so that the destructor balances it
    bool exit();   // ModuleExit, if an entry is still open
    // A new call of GetPluginFactory: the reference it gives belongs to the Ptr.
    Ptr<Factory1Vtbl> get_plugin_factory() const;
    // The factory from the first GetPluginFactory; its Ptr is empty if that gave null.
    Vst3Factory& factory();

private:
    Vst3Module(std::string path, std::string binary, void* handle);
    std::string path_;
    std::string binary_;
    void* handle_;
    GetPluginFactoryFn get_factory_ = nullptr;
    ModuleEntryFn entry_fn_ = nullptr;
    ModuleExitFn exit_fn_ = nullptr;
    int entries_ = 0;
    std::unique_ptr<Vst3Factory> factory_;
};

// The plug-in factory with the interfaces it answers (IPluginFactory2 and 3 when offered).
class Vst3Factory {
public:
    explicit Vst3Factory(Ptr<Factory1Vtbl> factory);

    explicit operator bool() const { return static_cast<bool>(v1_); }
    const Ptr<Factory1Vtbl>& v1() const { return v1_; }
    const Ptr<Factory2Vtbl>& v2() const { return v2_; }
    const Ptr<Factory3Vtbl>& v3() const { return v3_; }

    v3_result info(v3_factory_info& out) const;
    int32_t class_count() const;
    v3_result class_info(int32_t index, v3_class_info& out) const;
    v3_result class_info2(int32_t index, v3_class_info_2& out) const;  // kNoInterface without
    v3_result class_info_unicode(int32_t index, v3_class_info_3& out) const;
    v3_result set_host_context(v3_funknown** context) const;
    // createInstance: the object comes as `Vtbl` for `iid`, empty on refusal.
    template <class Vtbl>
    Ptr<Vtbl> create(const v3_tuid cid, const v3_tuid iid, v3_result* result = nullptr) const {
        void* out = nullptr;
        v3_result r = v1_ ? v1_->factory.create_instance(v1_.get(), cid, iid, &out) : kNoInterface;
        if (result) *result = r;
        if (r != kResultOk || !out) return {};
        return Ptr<Vtbl>::adopt(out);
    }

private:
    Ptr<Factory1Vtbl> v1_;
    Ptr<Factory2Vtbl> v2_;
    Ptr<Factory3Vtbl> v3_;
};

// ---------------------------------------------------------------------------
// Vst3Plugin: one component with its processor and controller, initialised on a host context;
// terminated and released with the wrapper.

struct ParamInfo {
    v3_param_id id = 0;
    std::u16string title, short_title, units;
    int32_t step_count = 0;
    double default_normalized = 0;
    int32_t unit_id = 0;
    int32_t flags = 0;
};

struct UnitInfo {
    int32_t id = 0;
    int32_t parent_id = 0;
    std::u16string name;
    int32_t program_list_id = 0;
};

class Vst3Plugin {
public:
    // As a DAW does: createInstance as IComponent, initialize with `host`; then
    // IAudioProcessor from the component; the controller from the component itself when it
    // answers IEditController, else created from getControllerClassId and initialised.
    // Null with a reason in `error` on failure.
    static std::unique_ptr<Vst3Plugin> create(const Vst3Factory& factory, const v3_tuid cid,
                                              HostApplication& host, std::string& error);
    // The same on a host context of the caller's (an object that answers IHostApplication
    // and perhaps more, such as a run loop).
    static std::unique_ptr<Vst3Plugin> create(const Vst3Factory& factory, const v3_tuid cid,
                                              v3_funknown** context, std::string& error);
    ~Vst3Plugin();  // stops processing, deactivates, terminates, releases every reference
    // Terminates at once, whatever the state, as a host that tears down in a hurry; the
    // destructor then only releases.
    v3_result terminate();
    Vst3Plugin(const Vst3Plugin&) = delete;
    Vst3Plugin& operator=(const Vst3Plugin&) = delete;

    const Ptr<ComponentVtbl>& component() const { return component_; }
    const Ptr<AudioProcessorVtbl>& processor() const { return processor_; }
    const Ptr<EditControllerVtbl>& controller() const { return controller_; }
    bool single_component() const { return single_component_; }
    template <class Vtbl>
    Ptr<Vtbl> query(const v3_tuid iid, v3_result* result = nullptr) const {
        return component_.query<Vtbl>(iid, result);
    }

    // IComponent
    int32_t bus_count(int32_t media_type, int32_t direction) const;
    v3_result bus_info(int32_t media_type, int32_t direction, int32_t index,
                       v3_bus_info& out) const;
    v3_result activate_bus(int32_t media_type, int32_t direction, int32_t index, bool state);
    v3_result set_active(bool state);
    v3_result get_state(MemoryStream& stream);
    v3_result set_state(MemoryStream& stream);
    std::optional<std::string> save_state();  // getState into memory
    v3_result load_state(const std::string& bytes);
    bool active() const { return active_; }

    // IAudioProcessor
    v3_result set_bus_arrangements(std::vector<v3_speaker_arrangement> inputs,
                                   std::vector<v3_speaker_arrangement> outputs);
    v3_result bus_arrangement(int32_t direction, int32_t index, v3_speaker_arrangement& out) const;
    v3_result can_process_sample_size(int32_t sample_size) const;
    uint32_t latency_samples() const;
    uint32_t tail_samples() const;
    v3_result setup_processing(double sample_rate, int32_t max_block,
                               int32_t sample_size = V3_SAMPLE_32, int32_t mode = V3_REALTIME);
    v3_result set_processing(bool state);
    v3_result process(v3_process_data& data);
    // One block of `frames` samples from `buffers` with the changes of `in`; output changes
    // go to `out` when given.
    v3_result process(ProcessBuffers& buffers, int32_t frames, ParameterChanges* in = nullptr,
                      ParameterChanges* out = nullptr);
    bool processing() const { return processing_; }

    // IEditController
    v3_result set_component_handler(ComponentHandler* handler);  // null clears it
    v3_result controller_get_state(MemoryStream& stream);
    v3_result controller_set_state(MemoryStream& stream);
    v3_result set_component_state(MemoryStream& stream);
    int32_t param_count() const;
    v3_result param_info(int32_t index, v3_param_info& out) const;
    std::optional<ParamInfo> param_info(int32_t index) const;
    std::vector<ParamInfo> param_infos() const;
    v3_result string_for_value(v3_param_id id, double normalized, std::u16string& out) const;
    std::optional<std::string> value_text(v3_param_id id, double normalized) const;  // UTF-8
    v3_result value_for_string(v3_param_id id, std::u16string_view text, double& out) const;
    double to_plain(v3_param_id id, double normalized) const;
    double to_normalized(v3_param_id id, double plain) const;
    double normalized(v3_param_id id) const;
    v3_result set_normalized(v3_param_id id, double value);

    // IUnitInfo (empty or 0 when the plug-in does not answer it)
    int32_t unit_count() const;
    v3_result unit_info(int32_t index, v3_unit_info& out) const;
    std::vector<UnitInfo> unit_infos() const;
    int32_t program_list_count() const;
    const Ptr<UnitInfoVtbl>& units() const { return units_; }

private:
    Vst3Plugin() = default;
    Ptr<ComponentVtbl> component_;
    Ptr<AudioProcessorVtbl> processor_;
    Ptr<EditControllerVtbl> controller_;
    Ptr<UnitInfoVtbl> units_;
    bool single_component_ = true;
    bool component_initialized_ = false;
    bool controller_initialized_ = false;
    bool active_ = false;
    bool processing_ = false;
};

}  // namespace orvelkam::host::vst3
