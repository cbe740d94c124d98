// What the host hands to process, flush and the state extension: event lists,
// audio buffers and memory streams.
#include <algorithm>
#include <cstring>

#include "orvelkam_host.h"

namespace orvelkam::host {

// ---------------------------------------------------------------------------
// Events

clap_event_param_value_t make_param_value(uint32_t time, clap_id param_id, double value) {
    clap_event_param_value_t event{};
    // EventList::add copies as many bytes as header.size says, so a size left at zero would lose
    // the parameter id and value.
    event.header.size = sizeof(event);
    event.header.time = time;
    event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    event.header.type = CLAP_EVENT_PARAM_VALUE;
    event.header.flags = 0;
    event.param_id = param_id;
    // Without a cookie the plug-in has to find the parameter through param_id.
    event.cookie = nullptr;
    // In CLAP, -1 is the wildcard for these four fields, so the change addresses the parameter as
    // a whole and not a single voice, port, channel or key.
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = value;
    return event;
}

// The caller picks the kind of note event through type, for example CLAP_EVENT_NOTE_ON. The note
// always goes to port 0, channel 0, with no note id of its own.
clap_event_note_t make_note(uint16_t type, uint32_t time, int16_t key, double velocity) {
    clap_event_note_t event{};
    event.header.size = sizeof(event);
    event.header.time = time;
    event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    event.header.type = type;
    event.note_id = -1;
    event.port_index = 0;
    event.channel = 0;
    event.key = key;
    event.velocity = velocity;
    return event;
}

EventList::EventList() {
    // The static callbacks find their list through ctx, so it must hold the address of this very
    // object. That is why copying is written out by hand below.
    record_.ctx = this;
    record_.size = &EventList::list_size;
    record_.get = &EventList::list_get;
}

EventList::EventList(std::initializer_list<ParamChange> changes) : EventList() {
    for (const ParamChange& change : changes) add(change);
}

EventList::EventList(const std::vector<ParamChange>& changes) : EventList() {
    for (const ParamChange& change : changes) add(change);
}

// Delegating first gives the copy a record_ that points at itself; a memberwise copy would keep
// calling back into other. The call counters start at zero.
EventList::EventList(const EventList& other) : EventList() { slots_ = other.slots_; }

// Only the events are taken over. record_ stays bound to this object, so a pointer from clap()
// remains valid, and the call counters keep their values.
EventList& EventList::operator=(const EventList& other) {
    slots_ = other.slots_;
    return *this;
}

EventList& EventList::add(const ParamChange& change) {
    return add(make_param_value(change.time, change.param_id, change.value));
}

EventList& EventList::add(const clap_event_header_t& event) {
    EventSlot slot;
    // Clears the whole slot, so the bytes behind a short event read as zero.
    std::memset(&slot, 0, sizeof(slot));
    // Bounds the copy to the range from one header to one slot. A size of 0 still copies the full
    // header, and an oversized event is cut to the slot while its header.size keeps the larger
    // number.
    size_t bytes = std::clamp<size_t>(event.size, sizeof(clap_event_header_t), sizeof(slot));
    // This is a shallow copy: a sysex event keeps pointing at the caller's bytes, which must
    // outlive the list's use.
    std::memcpy(&slot, &event, bytes);
    // Growing the vector may move the slots, so pointers handed out earlier by list_get do not
    // survive an add.
    slots_.push_back(slot);
    return *this;
}

uint32_t CLAP_ABI EventList::list_size(const clap_input_events_t* list) noexcept {
    const auto& self = *static_cast<const EventList*>(list->ctx);
    // The counters are mutable because the plug-in reaches the list through a const record.
    ++self.size_calls_;
    return self.size();
}

const clap_event_header_t* CLAP_ABI EventList::list_get(const clap_input_events_t* list,
                                                        uint32_t index) noexcept {
    const auto& self = *static_cast<const EventList*>(list->ctx);
    ++self.get_calls_;
    // An index at or past the end yields null instead of reading beyond the slots, and the call is
    // still counted.
    return index < self.size() ? &self.slots_[index].header : nullptr;
}

OutputEventList::OutputEventList() {
    record_.ctx = this;
    record_.try_push = &OutputEventList::try_push;
}

bool CLAP_ABI OutputEventList::try_push(const clap_output_events_t* list,
                                        const clap_event_header_t* event) noexcept {
    auto& self = *static_cast<OutputEventList*>(list->ctx);
    // A refused event leaves the list unchanged. Anything larger than a slot is turned down rather
    // than truncated, unlike in EventList::add.
    if (!event || event->size > sizeof(EventSlot)) return false;
    EventSlot slot;
    std::memset(&slot, 0, sizeof(slot));
    std::memcpy(&slot, event, std::max<size_t>(event->size, sizeof(clap_event_header_t)));
    self.events_.push_back(slot);
    return true;
}

// ---------------------------------------------------------------------------
// Audio buffers

AudioBuffers::AudioBuffers(uint32_t max_frames, BufferLayout layout)
    : max_frames_(max_frames), layout_(layout) {
    const uint32_t n = layout_.channels;
    // All four sample banks are allocated whatever the layout says, so the accessors work in any
    // mode. They are not resized later, which keeps the channel pointers taken below valid.
    in32_.assign(n, std::vector<float>(max_frames, 0.0f));
    out32_.assign(n, std::vector<float>(max_frames, 0.0f));
    in64_.assign(n, std::vector<double>(max_frames, 0.0));
    out64_.assign(n, std::vector<double>(max_frames, 0.0));
    // With zero channels each array still has one entry, while channel_count stays 0.
    in32_ptrs_.reset(new float*[n ? n : 1]);
    out32_ptrs_.reset(new float*[n ? n : 1]);
    in64_ptrs_.reset(new double*[n ? n : 1]);
    out64_ptrs_.reset(new double*[n ? n : 1]);
    for (uint32_t c = 0; c < n; ++c) {
        const bool null = layout_.null_channel_pointers;
        in32_ptrs_[c] = null ? nullptr : in32_[c].data();
        // In place, input and output channel c share one address, so what the plug-in writes to
        // the output replaces the input. Null pointers take precedence over in_place.
        out32_ptrs_[c] = null ? nullptr : (layout_.in_place ? in32_[c].data() : out32_[c].data());
        in64_ptrs_[c] = null ? nullptr : in64_[c].data();
        out64_ptrs_[c] = null ? nullptr : (layout_.in_place ? in64_[c].data() : out64_[c].data());
    }
    // Exactly one of data32 and data64 is set, so the plug-in sees a single sample format.
    auto describe = [&](clap_audio_buffer_t& buffer, float** p32, double** p64) {
        buffer.data32 = layout_.only_64bit ? nullptr : p32;
        buffer.data64 = layout_.only_64bit ? p64 : nullptr;
        buffer.channel_count = n;
        buffer.latency = 0;
        buffer.constant_mask = 0;
    };
    describe(in_buffer_, in32_ptrs_.get(), in64_ptrs_.get());
    describe(out_buffer_, out32_ptrs_.get(), out64_ptrs_.get());
}

// This gives the host's own storage even when the plug-in was handed null pointers or 64-bit data.
// A channel out of range throws std::out_of_range, as in the other three accessors.
std::span<float> AudioBuffers::input(uint32_t channel) { return in32_.at(channel); }

std::span<float> AudioBuffers::output(uint32_t channel) {
    return layout_.in_place ? in32_.at(channel) : out32_.at(channel);
}

std::span<double> AudioBuffers::input64(uint32_t channel) { return in64_.at(channel); }

std::span<double> AudioBuffers::output64(uint32_t channel) {
    return layout_.in_place ? in64_.at(channel) : out64_.at(channel);
}

clap_process_t AudioBuffers::process_record(uint32_t frames, const clap_input_events_t* in_events,
                                            const clap_output_events_t* out_events) {
    clap_process_t process{};
    // In CLAP, -1 means that no steady time is available, and a null transport means a
    // free-running host.
    process.steady_time = -1;
    // A request for 1000 frames on buffers made for 512 becomes 512, so the record never promises
    // more samples than are allocated.
    process.frames_count = std::min(frames, max_frames_);
    process.transport = nullptr;
    process.audio_inputs = layout_.with_input ? &in_buffer_ : nullptr;
    process.audio_inputs_count = layout_.with_input ? 1 : 0;
    process.audio_outputs = layout_.with_output ? &out_buffer_ : nullptr;
    process.audio_outputs_count = layout_.with_output ? 1 : 0;
    process.in_events = in_events;
    process.out_events = out_events;
    return process;
}

// ---------------------------------------------------------------------------
// Streams

OutputStream::OutputStream(Options options) : options_(options) {
    record_.ctx = this;
    record_.write = &OutputStream::write;
}

int64_t CLAP_ABI OutputStream::write(const clap_ostream_t* stream, const void* buffer,
                                     uint64_t size) noexcept {
    auto& self = *static_cast<OutputStream*>(stream->ctx);
    ++self.write_calls_;
    const uint64_t taken = self.data_.size();
    // Checked before the subtraction below, which therefore cannot wrap around. Failing calls are
    // counted in write_calls_ too.
    if (taken >= self.options_.fail_after) return self.options_.fail_result;
    // A short write is a normal result that the plug-in must continue from. With max_per_write 4
    // and fail_after 10, repeated writes of 8 bytes take 4, 4 and 2, and the next call returns
    // fail_result.
    uint64_t n = std::min({size, self.options_.max_per_write, self.options_.fail_after - taken});
    self.data_.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    return static_cast<int64_t>(n);
}

InputStream::InputStream(std::string data, Options options)
    : data_(std::move(data)), options_(options) {
    record_.ctx = this;
    record_.read = &InputStream::read;
}

int64_t CLAP_ABI InputStream::read(const clap_istream_t* stream, void* buffer,
                                   uint64_t size) noexcept {
    auto& self = *static_cast<InputStream*>(stream->ctx);
    ++self.read_calls_;
    // The failure limit is tested before the end of data. If fail_after equals the data size, the
    // call after the last byte returns -1 rather than the 0 that marks a normal end.
    if (self.position_ >= self.options_.fail_after) return -1;
    uint64_t left = self.data_.size() - self.position_;
    // Once the data is used up, left is 0, so n is 0 and the plug-in sees the end of the stream.
    uint64_t n = std::min(
        {size, left, self.options_.max_per_read, self.options_.fail_after - self.position_});
    std::memcpy(buffer, self.data_.data() + self.position_, static_cast<size_t>(n));
    self.position_ += n;
    return static_cast<int64_t>(n);
}

}  // namespace orvelkam::host
