// One plug-in instance and typed access to the extensions a host uses.
#include <cstring>

#include "orvelkam_host.h"

namespace orvelkam::host {
namespace {

// A plug-in writes fixed-size fields; a missing terminator must not run past them.
std::string field_text(const char* field, size_t size) {
    // strnlen stops at the terminator or at size, whichever comes first, so a completely filled
    // field is returned whole.
    return std::string(field, strnlen(field, size));
}

const EventList& empty_events() {
    // One list serves every call without events. It stays empty, but its call counters add up
    // across all users.
    static const EventList list;
    return list;
}

}  // namespace

std::unique_ptr<ClapPlugin> ClapPlugin::create(const clap_plugin_factory_t& factory,
                                               const Host& host, const char* plugin_id) {
    // The plug-in receives a pointer into host, so host must outlive the instance.
    const clap_plugin_t* plugin = factory.create_plugin(&factory, host.clap(), plugin_id);
    if (!plugin) return nullptr;
    return std::make_unique<ClapPlugin>(plugin);
}

ClapPlugin::ClapPlugin(const clap_plugin_t* plugin) : plugin_(plugin) {}

// Undoes the states in reverse order, since CLAP requires processing to stop before deactivation
// and deactivation before destroy. The flags skip steps whose start never succeeded or was already
// undone.
ClapPlugin::~ClapPlugin() {
    if (processing_) stop_processing();
    if (active_) deactivate();
    plugin_->destroy(plugin_);
}

// The result is not stored, so the caller must act on it: CLAP allows little besides destroy after
// a failed init.
bool ClapPlugin::init() { return plugin_->init(plugin_); }

bool ClapPlugin::activate(double sample_rate, uint32_t min_frames, uint32_t max_frames) {
    // A refusal leaves active_ false, so the destructor will not deactivate an instance that never
    // became active.
    active_ = plugin_->activate(plugin_, sample_rate, min_frames, max_frames);
    return active_;
}

void ClapPlugin::deactivate() {
    plugin_->deactivate(plugin_);
    active_ = false;
}

bool ClapPlugin::start_processing() {
    // As with activate, the plug-in's answer becomes the flag, and the destructor calls
    // stop_processing only after a success.
    processing_ = plugin_->start_processing(plugin_);
    return processing_;
}

void ClapPlugin::stop_processing() {
    plugin_->stop_processing(plugin_);
    processing_ = false;
}

void ClapPlugin::reset() { plugin_->reset(plugin_); }

clap_process_status ClapPlugin::process(const clap_process_t& process) {
    return plugin_->process(plugin_, &process);
}

clap_process_status ClapPlugin::process(AudioBuffers& buffers, uint32_t frames,
                                        const EventList& events) {
    // The record borrows pointers from buffers and events and is needed for this one call only. A
    // frames value above the buffers' maximum has already been lowered in it.
    clap_process_t record = buffers.process_record(frames, events.clap(), nullptr);
    return process(record);
}

clap_process_status ClapPlugin::process(AudioBuffers& buffers, uint32_t frames) {
    return process(buffers, frames, empty_events());
}

const void* ClapPlugin::get_extension(const char* id) const {
    // The typed accessors below all come through here and nothing is cached, so the plug-in is
    // asked again on each use.
    return plugin_->get_extension(plugin_, id);
}

void ClapPlugin::on_main_thread() { plugin_->on_main_thread(plugin_); }

const clap_plugin_params_t* ClapPlugin::params() const {
    return static_cast<const clap_plugin_params_t*>(get_extension(CLAP_EXT_PARAMS));
}

const clap_plugin_state_t* ClapPlugin::state() const {
    return static_cast<const clap_plugin_state_t*>(get_extension(CLAP_EXT_STATE));
}

const clap_plugin_audio_ports_t* ClapPlugin::audio_ports() const {
    return static_cast<const clap_plugin_audio_ports_t*>(get_extension(CLAP_EXT_AUDIO_PORTS));
}

const clap_plugin_latency_t* ClapPlugin::latency() const {
    return static_cast<const clap_plugin_latency_t*>(get_extension(CLAP_EXT_LATENCY));
}

const TailExtension* ClapPlugin::tail() const {
    return static_cast<const TailExtension*>(get_extension(kTailExtensionId));
}

// ---------------------------------------------------------------------------
// Parameters

uint32_t ClapPlugin::param_count() const {
    const auto* ext = params();
    // A plug-in without the extension looks the same as one with no parameters; call params() to
    // tell them apart.
    return ext ? ext->count(plugin_) : 0;
}

// Takes a position from 0 to param_count() - 1, whereas param_value and the text conversions take
// the parameter's id.
std::optional<ParamInfo> ClapPlugin::param_info(uint32_t index) const {
    const auto* ext = params();
    if (!ext) return std::nullopt;
    clap_param_info_t raw{};
    if (!ext->get_info(plugin_, index, &raw)) return std::nullopt;
    ParamInfo info;
    info.id = raw.id;
    info.flags = raw.flags;
    info.cookie = raw.cookie;
    // The strings are copied out of the fixed-size fields, so the result does not depend on raw.
    // The cookie remains the plug-in's own pointer.
    info.name = field_text(raw.name, sizeof(raw.name));
    info.module = field_text(raw.module, sizeof(raw.module));
    info.min_value = raw.min_value;
    info.max_value = raw.max_value;
    info.default_value = raw.default_value;
    return info;
}

std::vector<ParamInfo> ClapPlugin::param_infos() const {
    std::vector<ParamInfo> infos;
    const uint32_t n = param_count();
    for (uint32_t i = 0; i < n; ++i) {
        // Refused indices are skipped, so a position in the result need not be the plug-in's
        // index. If index 1 of 3 is refused, infos[1] describes index 2.
        if (auto info = param_info(i)) infos.push_back(std::move(*info));
    }
    return infos;
}

std::optional<double> ClapPlugin::param_value(clap_id id) const {
    const auto* ext = params();
    double value = 0;
    // The short circuit keeps a null ext from being used. A value is returned only when the
    // plug-in reports success.
    if (!ext || !ext->get_value(plugin_, id, &value)) return std::nullopt;
    return value;
}

std::optional<std::string> ClapPlugin::value_to_text(clap_id id, double value,
                                                     uint32_t size) const {
    const auto* ext = params();
    if (!ext) return std::nullopt;
    // At least one byte is allocated so that the plug-in gets a real pointer, but it is told the
    // unchanged size. With size 0 a success gives an empty string.
    std::vector<char> buffer(size ? size : 1, '\0');
    if (!ext->value_to_text(plugin_, id, value, buffer.data(), size)) return std::nullopt;
    return field_text(buffer.data(), size);
}

std::optional<double> ClapPlugin::text_to_value(clap_id id, const std::string& text) const {
    const auto* ext = params();
    double value = 0;
    if (!ext || !ext->text_to_value(plugin_, id, text.c_str(), &value)) return std::nullopt;
    return value;
}

void ClapPlugin::flush(const EventList& events, const OutputEventList* out) {
    // Without the params extension the events are dropped silently. When out is null, the plug-in
    // receives a null output list.
    if (const auto* ext = params()) ext->flush(plugin_, events.clap(), out ? out->clap() : nullptr);
}

// Calls the plug-in with both lists null, to exercise how it copes with that.
void ClapPlugin::flush_null_list() {
    if (const auto* ext = params()) ext->flush(plugin_, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// State

bool ClapPlugin::save_state(OutputStream& stream) const {
    const auto* ext = state();
    // False covers both a missing extension and a failed save. In the second case the stream may
    // already hold part of the state.
    return ext && ext->save(plugin_, stream.clap());
}

std::optional<std::string> ClapPlugin::save_state() const {
    OutputStream stream;
    // Bytes written before a failure are discarded with the local stream, so the caller gets a
    // state the plug-in reported as complete or none.
    if (!save_state(stream)) return std::nullopt;
    return stream.data();
}

bool ClapPlugin::load_state(InputStream& stream) {
    const auto* ext = state();
    return ext && ext->load(plugin_, stream.clap());
}

bool ClapPlugin::load_state(const std::string& text) {
    // The stream holds its own copy of text and goes by its length, so zero bytes inside the state
    // are kept.
    InputStream stream(text);
    return load_state(stream);
}

// ---------------------------------------------------------------------------
// Audio ports, latency, tail

uint32_t ClapPlugin::audio_port_count(bool is_input) const {
    const auto* ext = audio_ports();
    return ext ? ext->count(plugin_, is_input) : 0;
}

std::optional<clap_audio_port_info_t> ClapPlugin::audio_port(uint32_t index, bool is_input) const {
    const auto* ext = audio_ports();
    clap_audio_port_info_t info{};
    if (!ext || !ext->get(plugin_, index, is_input, &info)) return std::nullopt;
    // The struct is returned as the plug-in filled it; its name does not pass through field_text.
    return info;
}

std::optional<uint32_t> ClapPlugin::latency_samples() const {
    const auto* ext = latency();
    if (!ext) return std::nullopt;
    // A reported latency of 0 is a value, distinct from the nullopt of a plug-in without the
    // extension. tail_samples makes the same distinction.
    return ext->get(plugin_);
}

std::optional<uint32_t> ClapPlugin::tail_samples() const {
    const auto* ext = tail();
    if (!ext) return std::nullopt;
    return ext->get(plugin_);
}

// ---------------------------------------------------------------------------

std::optional<LoadedPlugin> load_plugin(const std::string& path, const Host& host,
                                        const char* plugin_id, std::string& error) {
    // Each early return below destroys what loaded holds so far: the plug-in first, then the
    // module, which runs its deinit and unloads the file.
    LoadedPlugin loaded;
    loaded.module = ClapModule::load(path, error);
    if (!loaded.module) return std::nullopt;
    // CLAP requires the entry's init to succeed before the factory is requested.
    if (!loaded.module->init()) {
        error = "clap_entry.init failed for " + path;
        return std::nullopt;
    }
    const clap_plugin_factory_t* factory = loaded.module->plugin_factory();
    if (!factory) {
        error = "no plug-in factory in " + path;
        return std::nullopt;
    }
    if (!plugin_id) {
        // Descriptor 0 is requested only if the factory reports at least one plug-in.
        const clap_plugin_descriptor_t* desc = factory->get_plugin_count(factory) > 0
                                                   ? factory->get_plugin_descriptor(factory, 0)
                                                   : nullptr;
        if (!desc || !desc->id) {
            error = "no plug-in descriptor in " + path;
            return std::nullopt;
        }
        // This pointer belongs to the library, which loaded keeps in memory. The error texts below
        // copy the id before an early return unloads it.
        plugin_id = desc->id;
    }
    loaded.plugin = ClapPlugin::create(*factory, host, plugin_id);
    if (!loaded.plugin) {
        error = std::string("create_plugin refused ") + plugin_id;
        return std::nullopt;
    }
    // On failure the wrapper still destroys the instance, as it must after a refused init.
    if (!loaded.plugin->init()) {
        error = std::string("init failed for ") + plugin_id;
        return std::nullopt;
    }
    return loaded;
}

}  // namespace orvelkam::host
