// A small CLAP host: loads a .clap file, offers a host record that records what the
// plug-in asks of it, and wraps one plug-in instance with typed access to its
// extensions. Event lists, audio buffers and state streams are built from plain data.
// Used by the tests, the benchmarks and the command-line tool alike.
//
//   Host host;                                   // HostOptions choose version and extensions
//   std::string error;
//   auto loaded = load_plugin("ORVELKAM.clap", host, nullptr, error);
//   ClapPlugin& plugin = *loaded->plugin;
//   plugin.flush(EventList{{0, band_param_id(2, ParamKind::kGain), 6.0}});  // time, id, value
//   plugin.activate(48000);
//   AudioBuffers buffers(512);
//   plugin.process(buffers, 512, EventList{{128, kOutputGainId, -3.0}});   // ids: param_ids.h
//   host.request_callback_count();               // what the plug-in asked of the host
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin.h"
#include "clap/process.h"
#include "clap/stream.h"
#include "clap/version.h"
#if __has_include("clap/factory/plugin-factory.h")
#include "clap/factory/plugin-factory.h"  // CLAP 1.2 layout
#else
#include "clap/plugin-factory.h"  // CLAP 1.1 layout
#endif

namespace orvelkam::host {

// The tail extension, declared here because older CLAP headers lack it.
// Same layout as the official clap_plugin_tail.
inline constexpr char kTailExtensionId[] = "clap.tail";
struct TailExtension {
    uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
};

// ---------------------------------------------------------------------------
// ClapModule: one loaded .clap file and its clap_entry.

class ClapModule {
public:
    // Loads the file and looks up clap_entry; null with a reason in `error` on failure.
    // Does not call init.
    static std::unique_ptr<ClapModule> load(const std::string& path, std::string& error);
    ~ClapModule();  // one deinit for each successful init, then unloads the file
    ClapModule(const ClapModule&) = delete;
    ClapModule& operator=(const ClapModule&) = delete;

    const std::string& path() const { return path_; }
    const clap_plugin_entry_t& entry() const { return *entry_; }

    // Calls the entry's init with the file's own path, or with `plugin_path`.
    bool init();
    bool init(const char* plugin_path);
    void deinit();  // the entry's deinit, if an init is still open

    const void* get_factory(const char* factory_id) const;
    const clap_plugin_factory_t* plugin_factory() const;

private:
    ClapModule(std::string path, void* handle, const clap_plugin_entry_t* entry);
    std::string path_;
    void* handle_;
    const clap_plugin_entry_t* entry_;
    int inits_ = 0;
};

// ---------------------------------------------------------------------------
// Host: the clap_host record a plug-in is created with.

struct HostOptions {
    clap_version_t clap_version = CLAP_VERSION;
    bool request_callback = true;  // offer request_callback in the record
    bool params_extension = true;  // answer "clap.params" with rescan/clear/request_flush
    const char* name = "orvelkam-host";
    const char* vendor = "ORVELKAM";
    const char* url = "";
    const char* version = "0.1.0";
};

class Host {
public:
    struct Clear {
        clap_id param_id;
        clap_param_clear_flags flags;
    };

    explicit Host(HostOptions options = {});
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const clap_host_t* clap() const { return &record_; }
    const HostOptions& options() const { return options_; }

    // Offers a further extension under `id` (the record must outlive the plug-in).
    void offer_extension(std::string id, const void* extension);

    // Runs inside request_callback, on whichever thread the plug-in calls it from.
    // Set it before the plug-in can call back.
    std::function<void()> on_request_callback;

    // What the plug-in asked of the host. Safe to read from any thread.
    int request_callback_count() const { return request_callback_count_.load(); }
    int request_restart_count() const { return request_restart_count_.load(); }
    int request_process_count() const { return request_process_count_.load(); }
    int request_flush_count() const { return request_flush_count_.load(); }
    std::vector<clap_param_rescan_flags> rescan_calls() const;
    std::vector<Clear> clear_calls() const;
    std::vector<std::string> extension_queries() const;
    void forget_calls();  // sets every record back to empty

private:
    static const void* CLAP_ABI get_extension(const clap_host_t* host, const char* id) noexcept;
    static void CLAP_ABI request_restart(const clap_host_t* host) noexcept;
    static void CLAP_ABI request_process(const clap_host_t* host) noexcept;
    static void CLAP_ABI request_callback(const clap_host_t* host) noexcept;
    static void CLAP_ABI params_rescan(const clap_host_t* host,
                                       clap_param_rescan_flags flags) noexcept;
    static void CLAP_ABI params_clear(const clap_host_t* host, clap_id id,
                                      clap_param_clear_flags flags) noexcept;
    static void CLAP_ABI params_request_flush(const clap_host_t* host) noexcept;
    static Host& from(const clap_host_t* host) { return *static_cast<Host*>(host->host_data); }

    HostOptions options_;
    clap_host_t record_{};
    clap_host_params_t params_{};
    std::map<std::string, const void*> extra_extensions_;

    std::atomic<int> request_callback_count_{0};
    std::atomic<int> request_restart_count_{0};
    std::atomic<int> request_process_count_{0};
    std::atomic<int> request_flush_count_{0};
    mutable std::mutex calls_mutex_;
    std::vector<clap_param_rescan_flags> rescans_;
    std::vector<Clear> clears_;
    std::vector<std::string> queries_;
};

// ---------------------------------------------------------------------------
// Event lists: the host's clap_input_events, built from plain values.

// Any core event fits in one slot; get() hands out a pointer into the list.
union EventSlot {
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_note_expression_t note_expression;
    clap_event_param_value_t param_value;
    clap_event_param_mod_t param_mod;
    clap_event_param_gesture_t param_gesture;
    clap_event_transport_t transport;
    clap_event_midi_t midi;
    clap_event_midi_sysex_t midi_sysex;
    clap_event_midi2_t midi2;
};

struct ParamChange {
    uint32_t time;
    clap_id param_id;
    double value;
};

clap_event_param_value_t make_param_value(uint32_t time, clap_id param_id, double value);
clap_event_note_t make_note(uint16_t type, uint32_t time, int16_t key, double velocity);

class EventList {
public:
    EventList();
    EventList(std::initializer_list<ParamChange> changes);
    explicit EventList(const std::vector<ParamChange>& changes);
    EventList(const EventList& other);
    EventList& operator=(const EventList& other);

    EventList& add(const ParamChange& change);
    // Copies any event whose header.size fits into a slot (header.size is kept as given).
    EventList& add(const clap_event_header_t& event);
    template <class Event>
    requires requires(const Event& e) { e.header; }
    EventList& add(const Event& event) { return add(event.header); }

    uint32_t size() const { return static_cast<uint32_t>(slots_.size()); }
    void clear() { slots_.clear(); }
    EventSlot& operator[](uint32_t index) { return slots_[index]; }
    const EventSlot& operator[](uint32_t index) const { return slots_[index]; }
    const clap_input_events_t* clap() const { return &record_; }

    // How often the plug-in asked; atomic so that a reader on another thread is safe.
    int size_calls() const { return size_calls_.load(); }
    int get_calls() const { return get_calls_.load(); }

private:
    static uint32_t CLAP_ABI list_size(const clap_input_events_t* list) noexcept;
    static const clap_event_header_t* CLAP_ABI list_get(const clap_input_events_t* list,
                                                        uint32_t index) noexcept;
    std::vector<EventSlot> slots_;
    clap_input_events_t record_{};
    mutable std::atomic<int> size_calls_{0};
    mutable std::atomic<int> get_calls_{0};
};

// The host's clap_output_events: keeps what the plug-in pushes.
class OutputEventList {
public:
    OutputEventList();
    OutputEventList(const OutputEventList&) = delete;
    OutputEventList& operator=(const OutputEventList&) = delete;
    const clap_output_events_t* clap() const { return &record_; }
    const std::vector<EventSlot>& events() const { return events_; }

private:
    static bool CLAP_ABI try_push(const clap_output_events_t* list,
                                  const clap_event_header_t* event) noexcept;
    std::vector<EventSlot> events_;
    clap_output_events_t record_{};
};

// ---------------------------------------------------------------------------
// Audio buffers for process: one input and one output port of 32-bit samples by
// default; the layout can also describe what a careless host passes.

struct BufferLayout {
    uint32_t channels = 2;               // channel_count and pointers in each buffer
    bool in_place = false;               // output channels are the input channels
    bool with_input = true;              // audio_inputs_count 1, or 0 with a null pointer
    bool with_output = true;             // audio_outputs_count 1, or 0 with a null pointer
    bool null_channel_pointers = false;  // data32 holds `channels` null pointers
    bool only_64bit = false;             // data32 is null, data64 carries the samples
};

class AudioBuffers {
public:
    explicit AudioBuffers(uint32_t max_frames, BufferLayout layout = {});
    AudioBuffers(const AudioBuffers&) = delete;
    AudioBuffers& operator=(const AudioBuffers&) = delete;

    uint32_t max_frames() const { return max_frames_; }
    const BufferLayout& layout() const { return layout_; }
    std::span<float> input(uint32_t channel);
    std::span<float> output(uint32_t channel);  // the input itself when in place
    std::span<double> input64(uint32_t channel);
    std::span<double> output64(uint32_t channel);

    // The process record for `frames` samples (at most max_frames); it points into
    // this object and into the event lists, which must outlive its use.
    clap_process_t process_record(uint32_t frames, const clap_input_events_t* in_events,
                                  const clap_output_events_t* out_events);

private:
    uint32_t max_frames_;
    BufferLayout layout_;
    std::vector<std::vector<float>> in32_, out32_;
    std::vector<std::vector<double>> in64_, out64_;
    // Pointer arrays hold exactly `channels` entries, so a plug-in that reads past
    // them is caught by AddressSanitizer.
    std::unique_ptr<float*[]> in32_ptrs_, out32_ptrs_;
    std::unique_ptr<double*[]> in64_ptrs_, out64_ptrs_;
    clap_audio_buffer_t in_buffer_{}, out_buffer_{};
};

// ---------------------------------------------------------------------------
// Memory streams for the state extension.

class OutputStream {
public:
    struct Options {
        uint64_t max_per_write = UINT64_MAX;  // takes at most this many bytes per call
        uint64_t fail_after = UINT64_MAX;     // once this many bytes are taken, calls fail...
        int64_t fail_result = -1;             // ...returning this (0 or negative)
    };
    OutputStream() : OutputStream(Options{}) {}
    explicit OutputStream(Options options);
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    const clap_ostream_t* clap() const { return &record_; }
    const std::string& data() const { return data_; }
    int write_calls() const { return write_calls_; }

private:
    static int64_t CLAP_ABI write(const clap_ostream_t* stream, const void* buffer,
                                  uint64_t size) noexcept;
    Options options_;
    std::string data_;
    int write_calls_ = 0;
    clap_ostream_t record_{};
};

class InputStream {
public:
    struct Options {
        uint64_t max_per_read = UINT64_MAX;  // delivers at most this many bytes per call
        uint64_t fail_after = UINT64_MAX;    // once this many bytes are delivered, calls return -1
    };
    explicit InputStream(std::string data) : InputStream(std::move(data), Options{}) {}
    InputStream(std::string data, Options options);
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    const clap_istream_t* clap() const { return &record_; }
    int read_calls() const { return read_calls_; }
    uint64_t delivered() const { return position_; }

private:
    static int64_t CLAP_ABI read(const clap_istream_t* stream, void* buffer,
                                 uint64_t size) noexcept;
    std::string data_;
    Options options_;
    uint64_t position_ = 0;
    int read_calls_ = 0;
    clap_istream_t record_{};
};

// ---------------------------------------------------------------------------
// ClapPlugin: one instance, destroyed with the wrapper.

struct ParamInfo {
    clap_id id = 0;
    clap_param_info_flags flags = 0;
    void* cookie = nullptr;
    std::string name;
    std::string module;
    double min_value = 0, max_value = 0, default_value = 0;
};

class ClapPlugin {
public:
    // Creates an instance through the factory; null if the factory refuses.
    static std::unique_ptr<ClapPlugin> create(const clap_plugin_factory_t& factory,
                                              const Host& host, const char* plugin_id);
    // Takes over an instance made elsewhere.
    explicit ClapPlugin(const clap_plugin_t* plugin);
    ~ClapPlugin();  // stops and deactivates if needed, then destroys
    ClapPlugin(const ClapPlugin&) = delete;
    ClapPlugin& operator=(const ClapPlugin&) = delete;

    const clap_plugin_t* clap() const { return plugin_; }

    bool init();
    bool activate(double sample_rate, uint32_t min_frames = 1, uint32_t max_frames = 4096);
    void deactivate();
    bool start_processing();
    void stop_processing();
    void reset();
    clap_process_status process(const clap_process_t& process);
    // One block of `frames` samples from `buffers` with the events of `events`.
    clap_process_status process(AudioBuffers& buffers, uint32_t frames, const EventList& events);
    clap_process_status process(AudioBuffers& buffers, uint32_t frames);
    const void* get_extension(const char* id) const;
    void on_main_thread();
    bool active() const { return active_; }

    // Typed extensions, null when the plug-in does not offer them.
    const clap_plugin_params_t* params() const;
    const clap_plugin_state_t* state() const;
    const clap_plugin_audio_ports_t* audio_ports() const;
    const clap_plugin_latency_t* latency() const;
    const TailExtension* tail() const;

    // Parameters (empty or nullopt without the params extension or on refusal).
    uint32_t param_count() const;
    std::optional<ParamInfo> param_info(uint32_t index) const;
    std::vector<ParamInfo> param_infos() const;
    std::optional<double> param_value(clap_id id) const;
    std::optional<std::string> value_to_text(clap_id id, double value,
                                             uint32_t size = CLAP_NAME_SIZE) const;
    std::optional<double> text_to_value(clap_id id, const std::string& text) const;
    void flush(const EventList& events, const OutputEventList* out = nullptr);
    void flush_null_list();

    // State.
    bool save_state(OutputStream& stream) const;
    std::optional<std::string> save_state() const;
    bool load_state(InputStream& stream);
    bool load_state(const std::string& text);

    // Audio ports, latency, tail.
    uint32_t audio_port_count(bool is_input) const;
    std::optional<clap_audio_port_info_t> audio_port(uint32_t index, bool is_input) const;
    std::optional<uint32_t> latency_samples() const;
    std::optional<uint32_t> tail_samples() const;

private:
    const clap_plugin_t* plugin_;
    bool active_ = false;
    bool processing_ = false;
};

// Loads the module, inits it, takes the plug-in factory and creates an instance of
// `plugin_id` (the first descriptor's id when null) and inits it. Error text on failure.
struct LoadedPlugin {
    std::unique_ptr<ClapModule> module;
    std::unique_ptr<ClapPlugin> plugin;  // declared last, so destroyed before the module
};
std::optional<LoadedPlugin> load_plugin(const std::string& path, const Host& host,
                                        const char* plugin_id, std::string& error);

}  // namespace orvelkam::host
