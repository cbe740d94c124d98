// The plug-in object: one VST3 object that is component, processor and controller at once
// (IComponent, IAudioProcessor, IProcessContextRequirements, IEditController and 2,
// IUnitInfo), driving one instance of the core as a CLAP host would. Each VST3 call leads
// to the core's CLAP calls for it; the core never learns that its host speaks VST3.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/process.h"
#include "clap/stream.h"
#include "layer.h"
#include "utf16.h"

namespace orvelkam::vst3 {
namespace {

// Older CLAP headers lack these two; the values are CLAP 1.2's.
constexpr char kTailExtensionId[] = "clap.tail";
struct TailExtension {
    uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
};
constexpr uint32_t kClapParamIsEnum = 1u << 16;

constexpr clap_version_t kHostClapVersion = {1, 2, 6};

// Parameter points per block: made at activation, so that process never allocates.
constexpr size_t kMaxEvents = 4096;
constexpr size_t kMaxPorts = 4;
constexpr int32_t kMaxChannels = 8;
constexpr size_t kTextBytes = 128 * 3 + 1;  // a String128 in UTF-8, at worst

class LayerPlugin;

// One interface of the object: what the host holds is a pointer to one of these.
struct Slot {
    const void* vtbl;
    LayerPlugin* owner;
};

struct Param {
    clap_id id;
    void* cookie;
    double min;
    double max;
    uint32_t clap_flags;
    int32_t steps;  // 0: continuous
    int32_t unit;
    double default_normalized;
    int16_t title[128];
};

struct Unit {
    int32_t id;
    int32_t parent;
    std::string path;  // the module text up to this unit, e.g. "Band 3"
    int16_t name[128];
};

struct Port {
    int32_t channels;
    bool main;
    bool active;
    v3_speaker_arrangement arrangement;
    int16_t name[128];
};

double clamp01(double v) {
    if (!(v >= 0)) return 0;  // NaN as well
    return v > 1 ? 1 : v;
}

// Normalized to plain as the wrapper kit has it, so that stored automation keeps meaning
// what it meant there: stepped values are not rounded (the core rounds them itself).
double to_plain(const Param& p, double normalized) {
    const double v = std::isnan(normalized) ? normalized : clamp01(normalized);
    if (p.steps > 0) return v * p.steps + p.min;
    return v * (p.max - p.min) + p.min;
}

double to_normalized(const Param& p, double plain) {
    const double range = p.max - p.min;
    if (!(range > 0)) return 0;
    if (p.steps > 0) return clamp01(std::floor(plain - p.min) / p.steps);
    return clamp01((plain - p.min) / range);
}

// The core's event for one value of a parameter at a frame of the block, written in place:
// every field set, so that a block's points need no clearing first.
void write_value_event(clap_event_param_value_t& e, const Param& param, uint32_t time,
                       double normalized) {
    e.header.size = sizeof e;
    e.header.time = time;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.header.flags = 0;
    e.param_id = param.id;
    e.cookie = param.cookie;
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = to_plain(param, normalized);
}

v3_speaker_arrangement arrangement_for(int32_t channels) {
    if (channels == 1) return kSpeakerMono;
    if (channels == 2) return kSpeakerStereo;
    if (channels <= 0 || channels > kMaxChannels) return kSpeakerEmpty;
    return (v3_speaker_arrangement(1) << channels) - 1;
}

class LayerPlugin {
public:
    explicit LayerPlugin(const Core& core);
    ~LayerPlugin();

    // The host's view of us.
    Slot component_;
    Slot processor_;
    Slot requirements_;
    Slot controller_;
    Slot controller2_;
    Slot unit_info_;
    std::atomic<uint32_t> refs_{1};

    const Core core_;
    clap_host_t host_{};
    std::string host_name_;
    v3_funknown** context_ = nullptr;
    v3_component_handler** handler_ = nullptr;

    // The core's instance and its extensions, from initialize to terminate.
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_params_t* params_ = nullptr;
    const clap_plugin_state_t* state_ = nullptr;
    const clap_plugin_audio_ports_t* audio_ports_ = nullptr;
    const clap_plugin_latency_t* latency_ = nullptr;
    const TailExtension* tail_ = nullptr;

    std::vector<Param> params_info_;
    std::vector<std::pair<clap_id, int32_t>> param_by_id_;  // sorted by id
    std::unique_ptr<std::atomic<double>[]> values_;         // the controller's values
    std::vector<Unit> units_;
    std::vector<Port> inputs_;
    std::vector<Port> outputs_;

    double sample_rate_ = 44100;
    int32_t max_block_ = 1024;
    std::atomic<bool> active_{false};
    std::atomic<bool> processing_{false};
    std::atomic<bool> callback_requested_{false};
    int32_t selected_unit_ = kRootUnitId;

    // Audio thread, while active.
    // The block's points in the order gathered: queue order, then point order.
    std::unique_ptr<clap_event_param_value_t[]> points_;
    // The core's order of them: time << 32 | index into points_. Sorting these small keys
    // instead of the points themselves is what keeps a block with many points cheap.
    std::unique_ptr<uint64_t[]> order_;
    uint32_t point_count_ = 0;
    int64_t steady_time_ = 0;
    v3_param_changes** output_changes_ = nullptr;
    clap_input_events_t in_events_{};
    clap_output_events_t out_events_{};

    // The host's main thread: the one that initialised us; a run-loop tick runs on it too.
    std::thread::id main_thread_;
    // A values rescan that reached us on another thread, owed to the next tick.
    std::atomic<int32_t> restart_deferred_{0};
    // While active: the ticks that serve main-thread callbacks, from the module's window on
    // Windows, from the host's run loop where one is known elsewhere.
#if defined(_WIN32)
    WindowTimer timer_;
#else
    RunLoopTimer timer_;
#endif

    void tear_down();
    void read_host_name();
    bool read_layout();
    void add_param(const clap_param_info_t& info);
    int32_t unit_for(const char* module);

    const Param* find(clap_id id) const;
    int32_t index_of(clap_id id) const;
    void read_back_values();
    bool on_main_thread() const;
    void restart(int32_t flags);
    void rescan(clap_param_rescan_flags flags);
    void serve_main_thread();
    void update_timer();
    bool try_ref();
    void flush_edit(const Param& param, double normalized);

    void gather_points(v3_param_changes** changes, int32_t frames);
    bool push_output(const clap_event_header_t* event);

    std::vector<Port>* ports(int32_t media_type, int32_t direction) {
        if (media_type != V3_AUDIO) return nullptr;
        if (direction == V3_INPUT) return &inputs_;
        if (direction == V3_OUTPUT) return &outputs_;
        return nullptr;
    }
};

LayerPlugin& me(void* self) { return *static_cast<Slot*>(self)->owner; }

// A state load in progress on this thread: the core's rescan inside it is served after the
// controller's values were read back.
struct LoadScope {
    const LayerPlugin* plugin = nullptr;
    int32_t owed = 0;
};
thread_local LoadScope loading;

// Set while this thread serves a run-loop tick, which is the host's main thread.
thread_local int serving_ticks = 0;

// ---------------------------------------------------------------------------
// The host record the core sees

const void* CLAP_ABI host_get_extension(const clap_host_t*, const char* id);
void CLAP_ABI host_request_restart(const clap_host_t*) {}  // ports and latency never change
void CLAP_ABI host_request_process(const clap_host_t*) {}
void CLAP_ABI host_request_callback(const clap_host_t* host) {
    static_cast<LayerPlugin*>(host->host_data)->callback_requested_.store(true);
}

void CLAP_ABI host_params_rescan(const clap_host_t* host, clap_param_rescan_flags flags) {
    static_cast<LayerPlugin*>(host->host_data)->rescan(flags);
}
void CLAP_ABI host_params_clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
void CLAP_ABI host_params_request_flush(const clap_host_t*) {}

constexpr clap_host_params_t host_params = {host_params_rescan, host_params_clear,
                                            host_params_request_flush};

const void* CLAP_ABI host_get_extension(const clap_host_t*, const char* id) {
    if (id && std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &host_params;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Events for the core: the block's parameter points, and what the core sends back

uint32_t CLAP_ABI events_size(const clap_input_events_t* list) {
    return static_cast<const LayerPlugin*>(list->ctx)->point_count_;
}

const clap_event_header_t* CLAP_ABI events_get(const clap_input_events_t* list, uint32_t index) {
    const auto* p = static_cast<const LayerPlugin*>(list->ctx);
    if (index >= p->point_count_) return nullptr;
    return &p->points_[static_cast<uint32_t>(p->order_[index])].header;
}

bool CLAP_ABI events_push(const clap_output_events_t* list, const clap_event_header_t* event) {
    return static_cast<LayerPlugin*>(list->ctx)->push_output(event);
}

// ---------------------------------------------------------------------------
// State streams: the host's IBStream read and written as it is, no bytes added

struct InStream {
    clap_istream_t clap;
    v3_bstream** host;
};

struct OutStream {
    clap_ostream_t clap;
    v3_bstream** host;
};

int32_t chunk(uint64_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size); }

// Short reads are passed on as they come; 0 is the end, -1 a failure.
int64_t CLAP_ABI stream_read(const clap_istream_t* s, void* buffer, uint64_t size) {
    auto* in = static_cast<InStream*>(s->ctx);
    const int32_t want = chunk(size);
    int32_t got = 0;
    if (vtbl<StreamVtbl>(in->host).stream.read(in->host, buffer, want, &got) != kOk) return -1;
    if (got < 0 || got > want) return -1;
    return got;
}

int64_t CLAP_ABI stream_write(const clap_ostream_t* s, const void* buffer, uint64_t size) {
    auto* out = static_cast<OutStream*>(s->ctx);
    const int32_t want = chunk(size);
    int32_t put = 0;
    if (vtbl<StreamVtbl>(out->host).stream.write(out->host, const_cast<void*>(buffer), want,
                                                 &put) != kOk)
        return -1;
    if (put < 0 || put > want) return -1;
    return put;
}

// ---------------------------------------------------------------------------
// Shared by the interfaces: the instance's lifetime, its layout, values and timer, and
// the block's events

LayerPlugin::LayerPlugin(const Core& core) : core_(core) {
    object_created();
    host_.clap_version = kHostClapVersion;
    host_.host_data = this;
    host_.name = "CLAP-as-VST3";
    host_.vendor = "Tanvik";
    host_.url = "";
    host_.version = ORVELKAM_VERSION;
    host_.get_extension = host_get_extension;
    host_.request_restart = host_request_restart;
    host_.request_process = host_request_process;
    host_.request_callback = host_request_callback;
    in_events_ = {this, events_size, events_get};
    out_events_ = {this, events_push};
}

LayerPlugin::~LayerPlugin() {
    tear_down();
    object_released();
}

// Everything initialize set up, undone: terminate and the destructor both end here.
void LayerPlugin::tear_down() {
    timer_.stop();
    if (plugin_) {
        // Whatever the host skipped: CLAP wants stop before deactivate before destroy.
        if (processing_.exchange(false)) plugin_->stop_processing(plugin_);
        if (active_.exchange(false)) plugin_->deactivate(plugin_);
        points_.reset();
        order_.reset();
        plugin_->destroy(plugin_);
        plugin_ = nullptr;
    }
    params_ = nullptr;
    state_ = nullptr;
    audio_ports_ = nullptr;
    latency_ = nullptr;
    tail_ = nullptr;
    params_info_.clear();
    param_by_id_.clear();
    values_.reset();
    units_.clear();
    inputs_.clear();
    outputs_.clear();
    if (handler_) release(std::exchange(handler_, nullptr));
    if (context_) release(std::exchange(context_, nullptr));
}

void LayerPlugin::read_host_name() {
    host_name_ = "CLAP-as-VST3";
    if (!context_) return;
    void* app = nullptr;
    if (vtbl<v3_funknown>(context_).query_interface(context_, v3_host_application_iid, &app) !=
            kOk ||
        !app)
        return;
    auto** application = static_cast<v3_host_application**>(app);
    int16_t name[128] = {};
    if (vtbl<HostApplicationVtbl>(application).application.get_name(application, name) == kOk) {
        char text[kTextBytes];
        utf16_to_utf8(name, 128, text, sizeof text);
        if (*text) host_name_ = std::string(text) + " (CLAP-as-VST3)";
    }
    release(app);
}

// The extensions, the ports and the parameter catalogue, read once.
bool LayerPlugin::read_layout() {
    auto ext = [this](const char* id) { return plugin_->get_extension(plugin_, id); };
    state_ = static_cast<const clap_plugin_state_t*>(ext(CLAP_EXT_STATE));
    params_ = static_cast<const clap_plugin_params_t*>(ext(CLAP_EXT_PARAMS));
    audio_ports_ = static_cast<const clap_plugin_audio_ports_t*>(ext(CLAP_EXT_AUDIO_PORTS));
    latency_ = static_cast<const clap_plugin_latency_t*>(ext(CLAP_EXT_LATENCY));
    tail_ = static_cast<const TailExtension*>(ext(kTailExtensionId));

    if (audio_ports_) {
        const uint32_t ins = audio_ports_->count(plugin_, true);
        const uint32_t outs = audio_ports_->count(plugin_, false);
        if (ins > kMaxPorts || outs > kMaxPorts) return false;
        for (int dir = 0; dir < 2; ++dir) {
            const bool is_input = dir == 0;
            std::vector<Port>& list = is_input ? inputs_ : outputs_;
            for (uint32_t i = 0; i < (is_input ? ins : outs); ++i) {
                clap_audio_port_info_t info{};
                if (!audio_ports_->get(plugin_, i, is_input, &info)) return false;
                Port port{};
                port.channels = static_cast<int32_t>(std::min<uint32_t>(info.channel_count, 64));
                if (port.channels > kMaxChannels) return false;
                port.main = (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0;
                port.active = true;
                port.arrangement = arrangement_for(port.channels);
                utf8_to_utf16(info.name, port.name, 128);
                list.push_back(port);
            }
        }
    }

    units_.push_back({kRootUnitId, kNoParentUnitId, "", {}});
    utf8_to_utf16("Root", units_[0].name, 128);
    if (params_) {
        const uint32_t count = params_->count(plugin_);
        for (uint32_t i = 0; i < count; ++i) {
            clap_param_info_t info{};
            if (params_->get_info(plugin_, i, &info)) add_param(info);
        }
    }
    std::sort(param_by_id_.begin(), param_by_id_.end());
    values_.reset(new std::atomic<double>[params_info_.size()]);
    for (size_t i = 0; i < params_info_.size(); ++i)
        values_[i].store(params_info_[i].default_normalized);
    return true;
}

void LayerPlugin::add_param(const clap_param_info_t& info) {
    for (const auto& known : param_by_id_)
        if (known.first == info.id) return;  // an id names one parameter only
    Param p{};
    p.id = info.id;
    p.cookie = info.cookie;
    p.min = info.min_value;
    p.max = info.max_value;
    p.clap_flags = info.flags;
    const bool stepped = info.flags & (CLAP_PARAM_IS_STEPPED | kClapParamIsEnum);
    const double range = info.max_value - info.min_value;
    p.steps = stepped && range >= 1 && range < INT32_MAX ? static_cast<int32_t>(range) : 0;
    p.default_normalized = to_normalized(p, info.default_value);
    p.unit = unit_for(info.module);
    utf8_to_utf16(info.name, p.title, 128);
    param_by_id_.emplace_back(info.id, static_cast<int32_t>(params_info_.size()));
    params_info_.push_back(p);
}

// The unit of a module text such as "Band 3" or "a/b": one unit per path component,
// found by its whole path so that equal names under different parents stay apart.
int32_t LayerPlugin::unit_for(const char* module) {
    std::string text(module ? module : "");
    size_t start = text.find_first_not_of('/');
    int32_t parent = kRootUnitId;
    std::string path;
    while (start != std::string::npos && start < text.size()) {
        const size_t slash = text.find('/', start);
        const std::string name =
            text.substr(start, slash == std::string::npos ? slash : slash - start);
        path += path.empty() ? name : "/" + name;
        int32_t found = -1;
        for (const Unit& u : units_)
            if (u.id != kRootUnitId && u.path == path) found = u.id;
        if (found < 0) {
            Unit u{static_cast<int32_t>(units_.size()), parent, path, {}};
            utf8_to_utf16(name.c_str(), u.name, 128);
            units_.push_back(u);
            found = u.id;
        }
        parent = found;
        start = slash == std::string::npos ? slash : slash + 1;
    }
    return parent;
}

int32_t LayerPlugin::index_of(clap_id id) const {
    auto it = std::lower_bound(param_by_id_.begin(), param_by_id_.end(), id,
                               [](const auto& entry, clap_id key) { return entry.first < key; });
    if (it == param_by_id_.end() || it->first != id) return -1;
    return it->second;
}

const Param* LayerPlugin::find(clap_id id) const {
    const int32_t i = index_of(id);
    return i < 0 ? nullptr : &params_info_[size_t(i)];
}

void LayerPlugin::read_back_values() {
    if (!params_ || !params_->get_value) return;
    for (size_t i = 0; i < params_info_.size(); ++i) {
        double v;
        if (params_->get_value(plugin_, params_info_[i].id, &v))
            values_[i].store(to_normalized(params_info_[i], v));
    }
}

bool LayerPlugin::on_main_thread() const {
    return serving_ticks > 0 || std::this_thread::get_id() == main_thread_;
}

// The host hears of changed values on its main thread only; from any other thread the
// restart waits for the next tick.
void LayerPlugin::restart(int32_t flags) {
    if (!flags) return;
    if (!on_main_thread()) {
        restart_deferred_.fetch_or(flags);
        return;
    }
    if (handler_) vtbl<ComponentHandlerVtbl>(handler_).handler.restart_component(handler_, flags);
}

// The core asks for a rescan after a state load and after an import (in on_main_thread).
void LayerPlugin::rescan(clap_param_rescan_flags flags) {
    int32_t restart_flags = 0;
    if (flags & (CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT))
        restart_flags |= V3_RESTART_PARAM_VALUES_CHANGED;
    if (flags & (CLAP_PARAM_RESCAN_INFO | CLAP_PARAM_RESCAN_ALL))
        restart_flags |= V3_RESTART_PARAM_VALUES_CHANGED | V3_RESTART_PARAM_TITLES_CHANGED;
    if (!restart_flags || !plugin_) return;
    if (loading.plugin == this) {
        loading.owed |= restart_flags;  // the read-back after the load serves it
        return;
    }
    read_back_values();
    restart(restart_flags);
}

// One tick of the host's main thread: what every timer calls, for an instance that is
// active. A request made while inactive stays set until a tick after the next activation.
void LayerPlugin::serve_main_thread() {
    if (!plugin_ || !active_.load()) return;
    ++serving_ticks;
    if (const int32_t flags = restart_deferred_.exchange(0)) {
        read_back_values();
        restart(flags);
    }
    // The host may have deactivated or terminated us from within that restart.
    if (plugin_ && active_.load() && callback_requested_.exchange(false))
        plugin_->on_main_thread(plugin_);
    --serving_ticks;
}

// A reference for the length of a tick, unless the object is already on its way out.
bool LayerPlugin::try_ref() {
    uint32_t n = refs_.load();
    do {
        if (n == 0) return false;
    } while (!refs_.compare_exchange_weak(n, n + 1));
    return true;
}

uint32_t V3_API unref(void* self);

void tick(void* target) {
    LayerPlugin* p = static_cast<LayerPlugin*>(target);
    if (!p->try_ref()) return;
    p->serve_main_thread();
    unref(&p->component_);
}

// The timer runs while the instance is active. On Windows it is the module's window timer;
// elsewhere it needs one of the host's objects to offer a run loop: the context given to
// initialize, the component handler, or the factory's context.
void LayerPlugin::update_timer() {
    if (!active_.load() || timer_.running()) return;
#if defined(_WIN32)
    // Windows: the module's window, whenever a host called InitDll.
    timer_.start(tick, this);
#else
    v3_run_loop** loop = run_loop_of(context_);
    if (!loop) loop = run_loop_of(handler_);
    if (!loop) loop = factory_run_loop();
    if (!loop) return;
    timer_.start(loop, tick, this);
    release(loop);  // the timer keeps its own while it runs
#endif
}

// Every point of every queue, in time order; ties keep queue order, then point order.
// A block with more points than the array holds keeps each queue's last point and as
// many earlier ones as fit. A queue ends at its first point the host cannot deliver, and
// no pass asks for more points than the array holds, so a count that promises more than
// the host delivers costs nothing beyond what it did deliver.
void LayerPlugin::gather_points(v3_param_changes** changes, int32_t frames) {
    point_count_ = 0;
    if (!changes) return;
    const v3_param_changes& list = vtbl<ParamChangesVtbl>(changes).changes;
    // The list ends at its first missing queue, whatever count the host gave.
    int32_t queues = list.get_param_count(changes);
    auto queue_at = [&](int32_t q, const Param*& param, int32_t& points) {
        v3_param_value_queue** queue = list.get_param_data(changes, q);
        if (!queue) return queue;
        param = find(vtbl<ParamQueueVtbl>(queue).queue.get_param_id(queue));
        points = param ? vtbl<ParamQueueVtbl>(queue).queue.get_point_count(queue) : 0;
        return queue;
    };
    auto take = [&](v3_param_value_queue** queue, const Param& param, int32_t i) {
        int32_t offset = 0;
        double value = 0;
        if (vtbl<ParamQueueVtbl>(queue).queue.get_point(queue, i, &offset, &value) != kOk)
            return false;
        const uint32_t time = frames > 0 ? uint32_t(std::clamp(offset, 0, frames - 1)) : 0;
        write_value_event(points_[point_count_++], param, time, value);
        return true;
    };

    // Nearly every block fits: one pass over the queues.
    bool fits = true;
    for (int32_t q = 0; q < queues && fits; ++q) {
        const Param* param = nullptr;
        int32_t points = 0;
        v3_param_value_queue** queue = queue_at(q, param, points);
        if (!queue) queues = q;
        if (!queue || points <= 0) continue;
        for (int32_t i = 0; i < points; ++i) {
            if (point_count_ == kMaxEvents) {
                fits = false;
                break;
            }
            if (!take(queue, *param, i)) break;
        }
    }
    if (!fits) {
        // Count first, then keep every queue's last point and as many earlier ones as fit.
        point_count_ = 0;
        int64_t total = 0;
        int64_t used_queues = 0;
        for (int32_t q = 0; q < queues; ++q) {
            const Param* param = nullptr;
            int32_t points = 0;
            if (!queue_at(q, param, points)) queues = q;
            if (points <= 0) continue;
            total += points;
            ++used_queues;
        }
        const auto capacity = static_cast<int64_t>(kMaxEvents);
        int64_t spare = total <= capacity ? total : capacity - std::min(used_queues, capacity);
        for (int32_t q = 0; q < queues && point_count_ < kMaxEvents; ++q) {
            const Param* param = nullptr;
            int32_t points = 0;
            v3_param_value_queue** queue = queue_at(q, param, points);
            if (!queue || points <= 0) continue;
            const auto earlier = static_cast<int32_t>(std::min<int64_t>(spare, points - 1));
            spare -= earlier;
            bool delivered = true;
            for (int32_t i = 0; i < earlier && delivered && point_count_ < kMaxEvents; ++i)
                delivered = take(queue, *param, i);
            if (delivered && point_count_ < kMaxEvents) take(queue, *param, points - 1);
        }
    }

    for (uint32_t i = 0; i < point_count_; ++i)
        order_[i] = uint64_t(points_[i].header.time) << 32 | i;
    if (!std::is_sorted(order_.get(), order_.get() + point_count_))
        std::sort(order_.get(), order_.get() + point_count_);
}

// Parameter values the core sends go to the host's output changes; nothing else is kept.
bool LayerPlugin::push_output(const clap_event_header_t* event) {
    if (!event || event->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
    if (event->type != CLAP_EVENT_PARAM_VALUE || event->size < sizeof(clap_event_param_value_t))
        return true;
    const auto* e = reinterpret_cast<const clap_event_param_value_t*>(event);
    const Param* param = find(e->param_id);
    if (!param || !output_changes_) return true;
    v3_param_id id = param->id;
    int32_t index = 0;
    v3_param_value_queue** queue = vtbl<ParamChangesVtbl>(output_changes_)
                                       .changes.add_param_data(output_changes_, &id, &index);
    if (queue)
        vtbl<ParamQueueVtbl>(queue).queue.add_point(queue, static_cast<int32_t>(e->header.time),
                                                    to_normalized(*param, e->value), &index);
    return true;
}

// One edit of the controller's into the core through the params flush, on the calling
// (main) thread while inactive. A parameter the host may not automate is an action, not a
// setting (the load switch): it reaches the core only as the host's process sends it.
void LayerPlugin::flush_edit(const Param& param, double normalized) {
    if (!plugin_ || !params_ || !params_->flush) return;
    if (!(param.clap_flags & CLAP_PARAM_IS_AUTOMATABLE)) return;
    struct OneEvent {
        clap_input_events_t list;
        clap_event_param_value_t event;
    } one{};
    one.list.ctx = &one;
    one.list.size = [](const clap_input_events_t*) -> uint32_t { return 1; };
    one.list.get = [](const clap_input_events_t* list, uint32_t index) {
        const auto* o = static_cast<const OneEvent*>(list->ctx);
        return index == 0 ? &o->event.header : nullptr;
    };
    write_value_event(one.event, param, 0, normalized);
    const clap_output_events_t none = {
        nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
    params_->flush(plugin_, &one.list, &none);
}

// ---------------------------------------------------------------------------
// FUnknown, shared by every interface

v3_result V3_API query_interface(void* self, const v3_tuid iid, void** object) {
    if (!object) return kInvalidArgument;
    *object = nullptr;
    if (!iid) return kInvalidArgument;
    LayerPlugin& p = me(self);
    Slot* slot = nullptr;
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_base_iid) ||
        v3_tuid_match(iid, v3_component_iid))
        slot = &p.component_;
    else if (v3_tuid_match(iid, v3_audio_processor_iid)) slot = &p.processor_;
    else if (v3_tuid_match(iid, v3_process_context_requirements_iid)) slot = &p.requirements_;
    else if (v3_tuid_match(iid, v3_edit_controller_iid)) slot = &p.controller_;
    else if (v3_tuid_match(iid, v3_edit_controller2_iid)) slot = &p.controller2_;
    else if (v3_tuid_match(iid, v3_unit_information_iid)) slot = &p.unit_info_;
    // IConnectionPoint is refused on purpose: there is no separate controller to connect.
    if (!slot) return kNoInterface;
    p.refs_.fetch_add(1);
    *object = slot;
    return kOk;
}

uint32_t V3_API ref(void* self) { return me(self).refs_.fetch_add(1) + 1; }

uint32_t V3_API unref(void* self) {
    LayerPlugin& p = me(self);
    uint32_t n = p.refs_.load();
    do {
        if (n == 0) return 0;  // a release too many: the object is gone or going
    } while (!p.refs_.compare_exchange_weak(n, n - 1));
    if (n == 1) delete &p;
    return n - 1;
}

// ---------------------------------------------------------------------------
// IPluginBase, shared by the component and the controller

v3_result V3_API initialize(void* self, v3_funknown** context) {
    LayerPlugin& p = me(self);
    if (p.plugin_) return kFalse;  // once only, as a component and controller in one
    try {
        p.main_thread_ = std::this_thread::get_id();
        if (context) {
            add_ref(context);
            p.context_ = context;
        }
        p.read_host_name();
        p.host_.name = p.host_name_.c_str();
        const clap_plugin_t* plugin =
            p.core_.factory->create_plugin(p.core_.factory, &p.host_, p.core_.descriptor->id);
        if (!plugin) {
            p.tear_down();
            return kFalse;
        }
        if (!plugin->init(plugin)) {
            plugin->destroy(plugin);
            p.tear_down();
            return kFalse;
        }
        p.plugin_ = plugin;
        if (!p.read_layout()) {
            p.tear_down();
            return kFalse;
        }
        return kOk;
    } catch (...) {
        p.tear_down();
        return kOutOfMemory;
    }
}

v3_result V3_API terminate(void* self) {
    me(self).tear_down();
    return kOk;
}

// ---------------------------------------------------------------------------
// IComponent

v3_result V3_API get_controller_class_id(void*, v3_tuid) { return kNotImplemented; }
v3_result V3_API set_io_mode(void*, int32_t) { return kNotImplemented; }

int32_t V3_API get_bus_count(void* self, int32_t media_type, int32_t direction) {
    const std::vector<Port>* list = me(self).ports(media_type, direction);
    return list ? static_cast<int32_t>(list->size()) : 0;
}

v3_result V3_API get_bus_info(void* self, int32_t media_type, int32_t direction, int32_t index,
                              v3_bus_info* info) {
    const std::vector<Port>* list = me(self).ports(media_type, direction);
    if (!info || !list || index < 0 || index >= static_cast<int32_t>(list->size()))
        return kInvalidArgument;
    const Port& port = (*list)[size_t(index)];
    std::memset(info, 0, sizeof *info);
    info->media_type = V3_AUDIO;
    info->direction = direction;
    info->channel_count = port.channels;
    std::memcpy(info->bus_name, port.name, sizeof info->bus_name);
    info->bus_type = port.main ? V3_MAIN : V3_AUX;
    info->flags = V3_DEFAULT_ACTIVE;
    return kOk;
}

v3_result V3_API get_routing_info(void*, v3_routing_info*, v3_routing_info*) {
    return kNotImplemented;
}

v3_result V3_API activate_bus(void* self, int32_t media_type, int32_t direction, int32_t index,
                              v3_bool state) {
    std::vector<Port>* list = me(self).ports(media_type, direction);
    if (!list || index < 0 || index >= static_cast<int32_t>(list->size())) return kInvalidArgument;
    (*list)[size_t(index)].active = state != 0;
    return kTrue;
}

v3_result V3_API set_active(void* self, v3_bool state) {
    LayerPlugin& p = me(self);
    if (!p.plugin_) return kNotInitialized;
    if (state) {
        if (p.active_.load()) return kFalse;
        p.points_.reset(new (std::nothrow) clap_event_param_value_t[kMaxEvents]);
        p.order_.reset(new (std::nothrow) uint64_t[kMaxEvents]);
        if (!p.points_ || !p.order_) {
            p.points_.reset();
            p.order_.reset();
            return kOutOfMemory;
        }
        const auto frames = static_cast<uint32_t>(p.max_block_);
        if (!p.plugin_->activate(p.plugin_, p.sample_rate_, frames, frames)) {
            p.points_.reset();
            p.order_.reset();
            return kFalse;
        }
        p.point_count_ = 0;
        p.steady_time_ = 0;
        p.active_.store(true);
        p.update_timer();
        return kOk;
    }
    if (!p.active_.load()) return kOk;
    p.timer_.stop();
    if (p.processing_.exchange(false)) p.plugin_->stop_processing(p.plugin_);
    p.plugin_->deactivate(p.plugin_);
    p.active_.store(false);
    p.points_.reset();
    p.order_.reset();
    return kOk;
}

// getState and setState serve the controller too, which is this same object.
v3_result V3_API set_state(void* self, v3_bstream** stream) {
    LayerPlugin& p = me(self);
    if (!stream) return kInvalidArgument;
    if (!p.plugin_ || !p.state_) return kFalse;
    InStream in{{nullptr, stream_read}, stream};
    in.clap.ctx = &in;
    const LoadScope outer = std::exchange(loading, LoadScope{&p, 0});
    const bool ok = p.state_->load(p.plugin_, &in.clap);
    const int32_t owed = std::exchange(loading, outer).owed;
    if (!ok) return kFalse;
    p.read_back_values();
    p.restart(owed);
    return kOk;
}

v3_result V3_API get_state(void* self, v3_bstream** stream) {
    LayerPlugin& p = me(self);
    if (!stream) return kInvalidArgument;
    if (!p.plugin_ || !p.state_) return kFalse;
    OutStream out{{nullptr, stream_write}, stream};
    out.clap.ctx = &out;
    return p.state_->save(p.plugin_, &out.clap) ? kOk : kFalse;
}

// ---------------------------------------------------------------------------
// IAudioProcessor and IProcessContextRequirements

v3_result V3_API set_bus_arrangements(void* self, v3_speaker_arrangement* inputs,
                                      int32_t num_inputs, v3_speaker_arrangement* outputs,
                                      int32_t num_outputs) {
    const LayerPlugin& p = me(self);
    if (num_inputs != static_cast<int32_t>(p.inputs_.size()) ||
        num_outputs != static_cast<int32_t>(p.outputs_.size()))
        return kFalse;
    if ((num_inputs > 0 && !inputs) || (num_outputs > 0 && !outputs)) return kInvalidArgument;
    // Exactly the ports' own layouts: the stereo effect on a mono track is the host's routing.
    for (int32_t i = 0; i < num_inputs; ++i)
        if (inputs[i] != p.inputs_[size_t(i)].arrangement) return kFalse;
    for (int32_t i = 0; i < num_outputs; ++i)
        if (outputs[i] != p.outputs_[size_t(i)].arrangement) return kFalse;
    return kTrue;
}

v3_result V3_API get_bus_arrangement(void* self, int32_t direction, int32_t index,
                                     v3_speaker_arrangement* arrangement) {
    const std::vector<Port>* list = me(self).ports(V3_AUDIO, direction);
    if (!arrangement || !list || index < 0 || index >= static_cast<int32_t>(list->size()))
        return kInvalidArgument;
    *arrangement = (*list)[size_t(index)].arrangement;
    return kTrue;
}

v3_result V3_API can_process_sample_size(void*, int32_t size) {
    return size == V3_SAMPLE_32 ? kTrue : kFalse;
}

uint32_t V3_API get_latency_samples(void* self) {
    const LayerPlugin& p = me(self);
    if (!p.active_.load() || !p.latency_) return 0;
    return p.latency_->get(p.plugin_);
}

v3_result V3_API setup_processing(void* self, v3_process_setup* setup) {
    if (!setup) return kInvalidArgument;
    if (setup->symbolic_sample_size != V3_SAMPLE_32) return kFalse;
    LayerPlugin& p = me(self);
    p.sample_rate_ = setup->sample_rate;
    if (setup->max_block_size > 0) p.max_block_ = setup->max_block_size;
    return kOk;
}

v3_result V3_API set_processing(void* self, v3_bool state) {
    LayerPlugin& p = me(self);
    if (!p.plugin_) return kNotInitialized;
    if (state) {
        if (!p.active_.load()) return kFalse;
        if (p.processing_.load()) return kOk;
        if (!p.plugin_->start_processing(p.plugin_)) return kFalse;
        p.processing_.store(true);
        return kOk;
    }
    if (p.processing_.exchange(false)) {
        p.plugin_->stop_processing(p.plugin_);
        p.plugin_->reset(p.plugin_);
    }
    return kOk;
}

// Audio thread: no allocation, no lock, no system call.
v3_result V3_API process(void* self, v3_process_data* data) {
    LayerPlugin& p = me(self);
    if (!data) return kInvalidArgument;
    if (!p.active_.load(std::memory_order_acquire) || !p.points_) return kNotInitialized;
    if (data->nframes < 0) return kInvalidArgument;
    const int32_t frames = data->nframes;
    if (frames > 0 && !p.processing_.load(std::memory_order_acquire)) return kNotInitialized;
    if (frames > 0 && data->symbolic_sample_size != V3_SAMPLE_32) return kInvalidArgument;

    p.gather_points(data->input_params, frames);
    p.output_changes_ = data->output_params;
    if (frames == 0) {
        if (p.params_ && p.params_->flush)
            p.params_->flush(p.plugin_, &p.in_events_, &p.out_events_);
        p.output_changes_ = nullptr;
        return kOk;
    }

    // Only what the host really gave reaches the core: missing buses or channels and null
    // pointers become fewer channels, which the core treats as a careless host's. Only the
    // entries of our ports are filled: zeroing the whole arrays costs more than a small block.
    clap_audio_buffer_t ins[kMaxPorts];
    clap_audio_buffer_t outs[kMaxPorts];
    float* in_channels[kMaxPorts][kMaxChannels];
    float* out_channels[kMaxPorts][kMaxChannels];
    auto take = [](const std::vector<Port>& ports, int32_t host_buses, v3_audio_bus_buffers* host,
                   clap_audio_buffer_t* buffers, float*(*channels)[kMaxChannels]) {
        for (size_t i = 0; i < ports.size(); ++i) {
            buffers[i] = {};
            buffers[i].data32 = channels[i];
            int32_t n = 0;
            if (host && static_cast<int32_t>(i) < host_buses && host[i].channel_buffers_32) {
                const v3_audio_bus_buffers& bus = host[i];
                n = std::clamp(bus.num_channels, 0, ports[i].channels);
                for (int32_t ch = 0; ch < n; ++ch) channels[i][ch] = bus.channel_buffers_32[ch];
            }
            for (int32_t ch = n; ch < ports[i].channels; ++ch) channels[i][ch] = nullptr;
            buffers[i].channel_count = static_cast<uint32_t>(n);
        }
    };
    take(p.inputs_, data->num_input_buses, data->inputs, ins, in_channels);
    take(p.outputs_, data->num_output_buses, data->outputs, outs, out_channels);

    clap_process_t block{};
    block.steady_time = p.steady_time_;
    block.frames_count = static_cast<uint32_t>(frames);
    block.transport = nullptr;
    block.audio_inputs = ins;
    block.audio_outputs = outs;
    block.audio_inputs_count = static_cast<uint32_t>(p.inputs_.size());
    block.audio_outputs_count = static_cast<uint32_t>(p.outputs_.size());
    block.in_events = &p.in_events_;
    block.out_events = &p.out_events_;
    const clap_process_status status = p.plugin_->process(p.plugin_, &block);
    p.steady_time_ += frames;
    p.output_changes_ = nullptr;
    if (data->outputs)
        for (int32_t i = 0; i < data->num_output_buses; ++i)
            data->outputs[i].channel_silence_bitset = 0;
    return status == CLAP_PROCESS_ERROR ? kFalse : kOk;
}

uint32_t V3_API get_tail_samples(void* self) {
    const LayerPlugin& p = me(self);
    if (!p.active_.load() || !p.tail_) return kNoTail;
    const uint32_t tail = p.tail_->get(p.plugin_);
    return tail >= uint32_t(INT32_MAX) ? kInfiniteTail : tail;
}

uint32_t V3_API get_process_context_requirements(void*) { return 0; }

// ---------------------------------------------------------------------------
// IEditController and IEditController2

v3_result V3_API set_component_state(void*, v3_bstream**) { return kNotImplemented; }

int32_t V3_API get_parameter_count(void* self) {
    return static_cast<int32_t>(me(self).params_info_.size());
}

v3_result V3_API get_parameter_info(void* self, int32_t index, v3_param_info* info) {
    const LayerPlugin& p = me(self);
    if (!info) return kInvalidArgument;
    if (index < 0 || index >= static_cast<int32_t>(p.params_info_.size())) return kFalse;
    const Param& param = p.params_info_[size_t(index)];
    std::memset(info, 0, sizeof *info);
    info->param_id = param.id;
    std::memcpy(info->title, param.title, sizeof info->title);
    std::memcpy(info->short_title, param.title, sizeof info->short_title);
    info->step_count = param.steps;
    info->default_normalised_value = param.default_normalized;
    info->unit_id = param.unit;
    int32_t flags = 0;
    if (param.clap_flags & CLAP_PARAM_IS_AUTOMATABLE) flags |= V3_PARAM_CAN_AUTOMATE;
    if (param.clap_flags & CLAP_PARAM_IS_READONLY) flags |= V3_PARAM_READ_ONLY;
    if (param.clap_flags & CLAP_PARAM_IS_HIDDEN) flags |= V3_PARAM_IS_HIDDEN;
    if (param.clap_flags & CLAP_PARAM_IS_BYPASS) flags |= V3_PARAM_IS_BYPASS;
    if (param.clap_flags & kClapParamIsEnum) flags |= V3_PARAM_IS_LIST;
    info->flags = flags;
    return kOk;
}

v3_result V3_API get_parameter_string_for_value(void* self, v3_param_id id, double normalized,
                                                v3_str_128 out) {
    const LayerPlugin& p = me(self);
    const Param* param = p.find(id);
    if (!out || !param || !p.params_ || !p.params_->value_to_text) return kInvalidArgument;
    char text[128] = {};
    if (!p.params_->value_to_text(p.plugin_, id, to_plain(*param, normalized), text, sizeof text)) {
        out[0] = 0;
        return kFalse;
    }
    text[sizeof text - 1] = 0;
    utf8_to_utf16(text, out, 128);
    return kOk;
}

v3_result V3_API get_parameter_value_for_string(void* self, v3_param_id id, int16_t* input,
                                                double* normalized) {
    const LayerPlugin& p = me(self);
    const Param* param = p.find(id);
    if (!input || !normalized || !param || !p.params_ || !p.params_->text_to_value)
        return kInvalidArgument;
    char text[kTextBytes];
    utf16_to_utf8(input, 128, text, sizeof text);
    double plain = 0;
    if (!p.params_->text_to_value(p.plugin_, id, text, &plain)) return kFalse;
    *normalized = to_normalized(*param, plain);
    return kOk;
}

double V3_API normalised_parameter_to_plain(void* self, v3_param_id id, double normalized) {
    const Param* param = me(self).find(id);
    return param ? to_plain(*param, normalized) : normalized;
}

double V3_API plain_parameter_to_normalised(void* self, v3_param_id id, double plain) {
    const Param* param = me(self).find(id);
    return param ? to_normalized(*param, plain) : plain;
}

double V3_API get_parameter_normalised(void* self, v3_param_id id) {
    const LayerPlugin& p = me(self);
    const int32_t i = p.index_of(id);
    return i < 0 ? 0.0 : p.values_[size_t(i)].load();
}

v3_result V3_API set_parameter_normalised(void* self, v3_param_id id, double normalized) {
    LayerPlugin& p = me(self);
    const int32_t i = p.index_of(id);
    if (i < 0) return kFalse;
    if (std::isnan(normalized)) return kInvalidArgument;
    p.values_[size_t(i)].store(clamp01(normalized));
    // While active the host's next process brings the edit to the core; while inactive
    // there is none before a state may be saved, so the edit goes in through a flush here.
    if (!p.active_.load()) p.flush_edit(p.params_info_[size_t(i)], clamp01(normalized));
    return kTrue;
}

v3_result V3_API set_component_handler(void* self, v3_component_handler** handler) {
    LayerPlugin& p = me(self);
    if (handler == p.handler_) return kTrue;
    if (handler) add_ref(handler);
    if (p.handler_) release(p.handler_);
    p.handler_ = handler;
    p.update_timer();  // a handler that brings the first run loop
    return kTrue;
}

v3_plugin_view** V3_API create_view(void*, const char*) { return nullptr; }

v3_result V3_API set_knob_mode(void*, int32_t) { return kTrue; }
v3_result V3_API open_help(void*, v3_bool) { return kFalse; }
v3_result V3_API open_about_box(void*, v3_bool) { return kFalse; }

// ---------------------------------------------------------------------------
// IUnitInfo: Root, then one unit per module text; no program lists

int32_t V3_API get_unit_count(void* self) { return static_cast<int32_t>(me(self).units_.size()); }

v3_result V3_API get_unit_info(void* self, int32_t index, v3_unit_info* info) {
    const LayerPlugin& p = me(self);
    if (!info) return kInvalidArgument;
    if (index < 0 || index >= static_cast<int32_t>(p.units_.size())) return kFalse;
    const Unit& unit = p.units_[size_t(index)];
    std::memset(info, 0, sizeof *info);
    info->id = unit.id;
    info->parent_unit_id = unit.parent;
    std::memcpy(info->name, unit.name, sizeof info->name);
    info->program_list_id = kNoProgramListId;
    return kOk;
}

int32_t V3_API get_program_list_count(void*) { return 0; }
v3_result V3_API get_program_list_info(void*, int32_t, v3_program_list_info*) { return kFalse; }
v3_result V3_API get_program_name(void*, int32_t, int32_t, v3_str_128) { return kFalse; }
v3_result V3_API get_program_info(void*, int32_t, int32_t, const char*, v3_str_128) {
    return kFalse;
}
v3_result V3_API has_program_pitch_names(void*, int32_t, int32_t) { return kFalse; }
v3_result V3_API get_program_pitch_name(void*, int32_t, int32_t, int16_t, v3_str_128) {
    return kFalse;
}
int32_t V3_API get_selected_unit(void* self) { return me(self).selected_unit_; }
v3_result V3_API select_unit(void* self, int32_t id) {
    me(self).selected_unit_ = id;
    return kTrue;
}
v3_result V3_API get_unit_by_bus(void*, int32_t, int32_t, int32_t, int32_t, int32_t*) {
    return kFalse;
}
v3_result V3_API set_unit_program_data(void*, int32_t, int32_t, v3_bstream**) { return kFalse; }

// ---------------------------------------------------------------------------
// The vtables

constexpr v3_funknown unknown = {query_interface, ref, unref};

constexpr ComponentVtbl component_vtbl = {
    unknown,
    {initialize, terminate},
    {get_controller_class_id, set_io_mode, get_bus_count, get_bus_info, get_routing_info,
     activate_bus, set_active, set_state, get_state},
};

constexpr ProcessorVtbl processor_vtbl = {
    unknown,
    {set_bus_arrangements, get_bus_arrangement, can_process_sample_size, get_latency_samples,
     setup_processing, set_processing, process, get_tail_samples},
};

constexpr RequirementsVtbl requirements_vtbl = {unknown, {get_process_context_requirements}};

constexpr ControllerVtbl controller_vtbl = {
    unknown,
    {initialize, terminate},
    {set_component_state, set_state, get_state, get_parameter_count, get_parameter_info,
     get_parameter_string_for_value, get_parameter_value_for_string, normalised_parameter_to_plain,
     plain_parameter_to_normalised, get_parameter_normalised, set_parameter_normalised,
     set_component_handler, create_view},
};

constexpr Controller2Vtbl controller2_vtbl = {unknown, {set_knob_mode, open_help, open_about_box}};

constexpr UnitInfoVtbl unit_info_vtbl = {
    unknown,
    {get_unit_count, get_unit_info, get_program_list_count, get_program_list_info, get_program_name,
     get_program_info, has_program_pitch_names, get_program_pitch_name, get_selected_unit,
     select_unit, get_unit_by_bus, set_unit_program_data},
};

}  // namespace

v3_result create_plugin(const Core& core, const v3_tuid iid, void** object) {
    LayerPlugin* p = new (std::nothrow) LayerPlugin(core);
    if (!p) return kOutOfMemory;
    p->component_ = {&component_vtbl, p};
    p->processor_ = {&processor_vtbl, p};
    p->requirements_ = {&requirements_vtbl, p};
    p->controller_ = {&controller_vtbl, p};
    p->controller2_ = {&controller2_vtbl, p};
    p->unit_info_ = {&unit_info_vtbl, p};
    // The query takes the host's reference; ours, the first, is given back.
    const v3_result result = query_interface(&p->component_, iid, object);
    unref(&p->component_);
    return result;
}

}  // namespace orvelkam::vst3
