// One VST3 plug-in instance: its component, processor, controller and units, with typed
// calls for what a host does with them.
#include <cstring>

#include "orvelkam_vst3_host.h"

namespace orvelkam::host::vst3 {

// The context goes on as a raw pointer to the initialize call of the component and, for a plug-in
// in two parts, to that of the controller too.
std::unique_ptr<Vst3Plugin> Vst3Plugin::create(const Vst3Factory& factory, const v3_tuid cid,
                                               HostApplication& host, std::string& error) {
    return create(factory, cid, host.context(), error);
}

// Builds the instance in stages and gives up at the first one refused, returning null with `error`
// naming the step and its result. The half-built plug-in is then destroyed by its unique_ptr, and
// terminate() undoes just the initialize calls that the two flags record. On success `error` is
// left untouched.
std::unique_ptr<Vst3Plugin> Vst3Plugin::create(const Vst3Factory& factory, const v3_tuid cid,
                                               v3_funknown** context, std::string& error) {
    std::unique_ptr<Vst3Plugin> plugin(new Vst3Plugin());
    v3_result r = kResultOk;
    plugin->component_ = factory.create<ComponentVtbl>(cid, v3_component_iid, &r);
    if (!plugin->component_) {
        error = std::string("createInstance as IComponent gave ") + result_name(r);
        return nullptr;
    }
    // This comes before the queries for the processor and controller, which go to an initialized
    // component. The flag is set only after kResultOk, so a refused initialize is not followed by
    // a terminate.
    r = plugin->component_->base.initialize(plugin->component_.get(), context);
    if (r != kResultOk) {
        error = std::string("IComponent::initialize gave ") + result_name(r);
        return nullptr;
    }
    plugin->component_initialized_ = true;
    // The processor is another interface of the component object, so it needs no initialize or
    // terminate of its own, only the release of its reference.
    plugin->processor_ = plugin->component_.query<AudioProcessorVtbl>(v3_audio_processor_iid, &r);
    if (!plugin->processor_) {
        error = std::string("the component refused IAudioProcessor: ") + result_name(r);
        return nullptr;
    }
    // No result is collected because a refusal here is not an error: it selects the two-part path
    // below. When the query succeeds, controller and component are one object, already initialized
    // above.
    plugin->controller_ = plugin->component_.query<EditControllerVtbl>(v3_edit_controller_iid);
    if (!plugin->controller_) {
        // A plug-in in two parts: the controller is a class of its own.
        plugin->single_component_ = false;
        v3_tuid controller_cid{};
        r = plugin->component_->component.get_controller_class_id(plugin->component_.get(),
                                                                  controller_cid);
        if (r != kResultOk) {
            error =
                std::string("no IEditController and getControllerClassId gave ") + result_name(r);
            return nullptr;
        }
        // The same factory must offer the controller under the class id the component has just
        // reported.
        plugin->controller_ =
            factory.create<EditControllerVtbl>(controller_cid, v3_edit_controller_iid, &r);
        if (!plugin->controller_) {
            error = std::string("createInstance of the controller gave ") + result_name(r);
            return nullptr;
        }
        r = plugin->controller_->base.initialize(plugin->controller_.get(), context);
        if (r != kResultOk) {
            error = std::string("IEditController::initialize gave ") + result_name(r);
            return nullptr;
        }
        // Set on the two-part path only. In a single-object plug-in it stays false, which keeps
        // terminate() from terminating the same object twice, once as controller and once as
        // component.
        plugin->controller_initialized_ = true;
    }
    // Units are optional: a null units_ does not fail the creation, and the unit calls further
    // down answer for it with zero counts or kNoInterface.
    plugin->units_ = plugin->controller_.query<UnitInfoVtbl>(v3_unit_information_iid);
    return plugin;
}

// Winds down in the reverse of the order of use: stop processing, deactivate, terminate, and only
// then release the interfaces, since each earlier step still calls through them. The explicit
// resets fix the release order whatever order the members are declared in. An instance that
// create() gave up on never started processing, so processor_ may be null here without being
// called.
Vst3Plugin::~Vst3Plugin() {
    if (processing_) set_processing(false);
    if (active_) set_active(false);
    terminate();
    units_.reset();
    controller_.reset();
    processor_.reset();
    component_.reset();
}

// Terminates a separate controller first, then the component, and goes on to the second even if
// the first fails. The first failure is the one returned: controller kResultOk and component
// kInternalError gives kInternalError, while two failures give the controller's. A second call
// finds both flags cleared, does nothing and returns kResultOk, so the destructor may follow an
// explicit call.
v3_result Vst3Plugin::terminate() {
    v3_result r = kResultOk;
    if (controller_initialized_) r = controller_->base.terminate(controller_.get());
    if (component_initialized_) {
        const v3_result c = component_->base.terminate(component_.get());
        if (r == kResultOk) r = c;
    }
    controller_initialized_ = component_initialized_ = false;
    // Cleared whatever the results were, so that the destructor does not send set_processing or
    // set_active to a plug-in already terminated.
    processing_ = active_ = false;
    return r;
}

// ---------------------------------------------------------------------------
// IComponent

int32_t Vst3Plugin::bus_count(int32_t media_type, int32_t direction) const {
    return component_->component.get_bus_count(component_.get(), media_type, direction);
}

v3_result Vst3Plugin::bus_info(int32_t media_type, int32_t direction, int32_t index,
                               v3_bus_info& out) const {
    return component_->component.get_bus_info(component_.get(), media_type, direction, index, &out);
}

v3_result Vst3Plugin::activate_bus(int32_t media_type, int32_t direction, int32_t index,
                                   bool state) {
    return component_->component.activate_bus(component_.get(), media_type, direction, index,
                                              state ? 1 : 0);
}

// active_ follows only what the plug-in accepted. A refused deactivation leaves it true, and the
// destructor then tries once more.
v3_result Vst3Plugin::set_active(bool state) {
    v3_result r = component_->component.set_active(component_.get(), state ? 1 : 0);
    if (r == kResultOk) active_ = state;
    return r;
}

v3_result Vst3Plugin::get_state(MemoryStream& stream) {
    return component_->component.get_state(component_.get(), stream.stream());
}

v3_result Vst3Plugin::set_state(MemoryStream& stream) {
    return component_->component.set_state(component_.get(), stream.stream());
}

// An empty string and nullopt differ: the first is a plug-in that succeeded but wrote nothing, the
// second one that did not return kResultOk.
std::optional<std::string> Vst3Plugin::save_state() {
    MemoryStream stream;
    if (get_state(stream) != kResultOk) return std::nullopt;
    return stream.data();
}

// Only the component receives the bytes. A controller that should show the same values has to be
// given them through set_component_state, which is not called here.
v3_result Vst3Plugin::load_state(const std::string& bytes) {
    MemoryStream stream(bytes);
    return set_state(stream);
}

// ---------------------------------------------------------------------------
// IAudioProcessor

v3_result Vst3Plugin::set_bus_arrangements(std::vector<v3_speaker_arrangement> inputs,
                                           std::vector<v3_speaker_arrangement> outputs) {
    // The vectors are taken by value, so the plug-in gets writable pointers to copies and cannot
    // alter the caller's lists. A direction without buses is sent as null with count 0, because
    // data() of an empty vector need not be null. An instrument with one output goes out as
    // (nullptr, 0, pointer, 1).
    return processor_->processor.set_bus_arrangements(
        processor_.get(), inputs.empty() ? nullptr : inputs.data(),
        static_cast<int32_t>(inputs.size()), outputs.empty() ? nullptr : outputs.data(),
        static_cast<int32_t>(outputs.size()));
}

v3_result Vst3Plugin::bus_arrangement(int32_t direction, int32_t index,
                                      v3_speaker_arrangement& out) const {
    return processor_->processor.get_bus_arrangement(processor_.get(), direction, index, &out);
}

v3_result Vst3Plugin::can_process_sample_size(int32_t sample_size) const {
    return processor_->processor.can_process_sample_size(processor_.get(), sample_size);
}

uint32_t Vst3Plugin::latency_samples() const {
    return processor_->processor.get_latency_samples(processor_.get());
}

uint32_t Vst3Plugin::tail_samples() const {
    return processor_->processor.get_tail_samples(processor_.get());
}

// VST3 expects this while the component is inactive, so call it before set_active(true). The order
// is left to the caller: active_ is not checked here.
v3_result Vst3Plugin::setup_processing(double sample_rate, int32_t max_block, int32_t sample_size,
                                       int32_t mode) {
    v3_process_setup setup{};
    setup.process_mode = mode;
    setup.symbolic_sample_size = sample_size;
    setup.max_block_size = max_block;
    setup.sample_rate = sample_rate;
    return processor_->processor.setup_processing(processor_.get(), &setup);
}

// A refused start leaves processing_ as it was, so the destructor does not stop something that
// never began.
v3_result Vst3Plugin::set_processing(bool state) {
    v3_result r = processor_->processor.set_processing(processor_.get(), state ? 1 : 0);
    // Stopping counts as done even when refused: the host stops calling process either way.
    if (r == kResultOk || !state) processing_ = state;
    return r;
}

v3_result Vst3Plugin::process(v3_process_data& data) {
    return processor_->processor.process(processor_.get(), &data);
}

v3_result Vst3Plugin::process(ProcessBuffers& buffers, int32_t frames, ParameterChanges* in,
                              ParameterChanges* out) {
    // Either change list may be null, and the plug-in then sees a null pointer in its place. The
    // block description is a local that lives only for this one call.
    v3_process_data data =
        buffers.process_data(frames, in ? in->changes() : nullptr, out ? out->changes() : nullptr);
    return process(data);
}

// ---------------------------------------------------------------------------
// IEditController

v3_result Vst3Plugin::set_component_handler(ComponentHandler* handler) {
    // A null handler is passed through as null, which detaches the one set before.
    return controller_->controller.set_component_handler(controller_.get(),
                                                         handler ? handler->handler() : nullptr);
}

v3_result Vst3Plugin::controller_get_state(MemoryStream& stream) {
    return controller_->controller.get_state(controller_.get(), stream.stream());
}

// This is the controller's own state, as given by controller_get_state. The component's state goes
// through set_component_state instead.
v3_result Vst3Plugin::controller_set_state(MemoryStream& stream) {
    return controller_->controller.set_state(controller_.get(), stream.stream());
}

v3_result Vst3Plugin::set_component_state(MemoryStream& stream) {
    return controller_->controller.set_component_state(controller_.get(), stream.stream());
}

int32_t Vst3Plugin::param_count() const {
    return controller_->controller.get_parameter_count(controller_.get());
}

v3_result Vst3Plugin::param_info(int32_t index, v3_param_info& out) const {
    return controller_->controller.get_parameter_info(controller_.get(), index, &out);
}

std::optional<ParamInfo> Vst3Plugin::param_info(int32_t index) const {
    v3_param_info raw;
    // Zeroed first, so that a text field the plug-in leaves unwritten reads as empty instead of as
    // stack contents.
    std::memset(&raw, 0, sizeof raw);
    if (param_info(index, raw) != kResultOk) return std::nullopt;
    ParamInfo info;
    info.id = raw.param_id;
    info.title = field_text(raw.title);
    info.short_title = field_text(raw.short_title);
    info.units = field_text(raw.units);
    info.step_count = raw.step_count;
    info.default_normalized = raw.default_normalised_value;
    info.unit_id = raw.unit_id;
    info.flags = raw.flags;
    return info;
}

// Indexes the plug-in refuses are skipped, so a position in the result need not be the plug-in's
// index: with three parameters and index 1 refused, positions 0 and 1 hold parameters 0 and 2.
// Identify a parameter by its id.
std::vector<ParamInfo> Vst3Plugin::param_infos() const {
    std::vector<ParamInfo> infos;
    const int32_t n = param_count();
    for (int32_t i = 0; i < n; ++i)
        if (auto info = param_info(i)) infos.push_back(*info);
    return infos;
}

v3_result Vst3Plugin::string_for_value(v3_param_id id, double normalized,
                                       std::u16string& out) const {
    v3_str_128 text;
    // The zero fill ends the text even if the plug-in writes its characters without a terminator.
    std::memset(text, 0, sizeof text);
    v3_result r = controller_->controller.get_parameter_string_for_value(controller_.get(), id,
                                                                         normalized, text);
    // `out` is overwritten in both cases, so a caller's old text does not survive a failure.
    out = r == kResultOk ? field_text(text) : std::u16string();
    return r;
}

std::optional<std::string> Vst3Plugin::value_text(v3_param_id id, double normalized) const {
    std::u16string text;
    if (string_for_value(id, normalized, text) != kResultOk) return std::nullopt;
    return utf8(text);
}

v3_result Vst3Plugin::value_for_string(v3_param_id id, std::u16string_view text,
                                       double& out) const {
    // The interface wants zero-terminated 16-bit units, while a view has no terminator of its own,
    // hence the copy with one extra zero: "1.5" becomes four units. A zero inside the text would
    // end it early for the plug-in.
    std::vector<int16_t> input(text.size() + 1, 0);
    for (size_t i = 0; i < text.size(); ++i) input[i] = static_cast<int16_t>(text[i]);
    return controller_->controller.get_parameter_value_for_string(controller_.get(), id,
                                                                  input.data(), &out);
}

double Vst3Plugin::to_plain(v3_param_id id, double normalized) const {
    return controller_->controller.normalised_parameter_to_plain(controller_.get(), id, normalized);
}

double Vst3Plugin::to_normalized(v3_param_id id, double plain) const {
    return controller_->controller.plain_parameter_to_normalised(controller_.get(), id, plain);
}

double Vst3Plugin::normalized(v3_param_id id) const {
    return controller_->controller.get_parameter_normalised(controller_.get(), id);
}

// Changes the controller's value only. In VST3 the processor hears of a change through the
// parameter changes passed to process.
v3_result Vst3Plugin::set_normalized(v3_param_id id, double value) {
    return controller_->controller.set_parameter_normalised(controller_.get(), id, value);
}

// ---------------------------------------------------------------------------
// IUnitInfo

int32_t Vst3Plugin::unit_count() const {
    // Without the interface the count is 0, so unit_infos() returns an empty list and never
    // reaches unit_info.
    return units_ ? units_->units.get_unit_count(units_.get()) : 0;
}

v3_result Vst3Plugin::unit_info(int32_t index, v3_unit_info& out) const {
    if (!units_) return kNoInterface;
    return units_->units.get_unit_info(units_.get(), index, &out);
}

std::vector<UnitInfo> Vst3Plugin::unit_infos() const {
    std::vector<UnitInfo> infos;
    const int32_t n = unit_count();
    for (int32_t i = 0; i < n; ++i) {
        v3_unit_info raw;
        std::memset(&raw, 0, sizeof raw);
        // A refused unit is left out and the rest still listed, so refer to units by id and not by
        // position.
        if (unit_info(i, raw) != kResultOk) continue;
        infos.push_back({raw.id, raw.parent_unit_id, field_text(raw.name), raw.program_list_id});
    }
    return infos;
}

int32_t Vst3Plugin::program_list_count() const {
    return units_ ? units_->units.get_program_list_count(units_.get()) : 0;
}

}  // namespace orvelkam::host::vst3
