// The host's objects that a VST3 plug-in calls: host application, component handler,
// memory streams, parameter changes, and the audio buffers of process.
#include <algorithm>
#include <cstring>

#include "orvelkam_vst3_host.h"
#include "orvelkam_vst3_run_loop.h"

namespace orvelkam::host::vst3 {
namespace {

// sizeof names the type on purpose: a and b are pointers here, as array parameters decay, and
// sizeof(a) would compare only a pointer's worth of bytes.
bool same_iid(const v3_tuid a, const v3_tuid b) { return std::memcmp(a, b, sizeof(v3_tuid)) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Host application

namespace {
// The plug-in calls by position in this table, so the three v3_funknown entries must come first
// and the interface's own methods follow in their fixed order.
struct ApplicationVtbl {
    v3_funknown unknown;
    v3_host_application application;
};
struct SupportVtbl {
    v3_funknown unknown;
    PlugInterfaceSupportMethods support;
};
}  // namespace

// The tables are static and shared by all instances; a face pairs one table with `this`. A face's
// address is what the plug-in holds as the interface pointer, and from() reads the owner back out
// of it. The host must therefore stay at its address while a plug-in holds a face.
HostApplication::HostApplication(Options options) : options_(std::move(options)) {
    static const ApplicationVtbl application_vtbl = {
        {&HostApplication::query_interface, &HostApplication::ref, &HostApplication::unref},
        {&HostApplication::get_name, &HostApplication::create_instance},
    };
    static const SupportVtbl support_vtbl = {
        {&HostApplication::query_interface, &HostApplication::ref, &HostApplication::unref},
        {&HostApplication::is_plug_interface_supported},
    };
    application_ = {&application_vtbl, this};
    support_ = {&support_vtbl, this};
}

std::vector<std::string> HostApplication::queries() const {
    // Returns a copy made under the lock, so a test can look at the log while the plug-in is still
    // asking from another thread.
    std::lock_guard lock(mutex_);
    return queries_;
}

v3_result V3_API HostApplication::query_interface(void* self, const v3_tuid iid, void** obj) {
    HostApplication& host = from(self);
    if (!obj) return kInvalidArgument;
    {
        // Every query with a usable obj is logged before it is answered, refused ones included.
        // The lock covers only the log entry.
        std::lock_guard lock(host.mutex_);
        host.queries_.push_back(iid_name(iid));
    }
    void* face = nullptr;
    // The base interface is answered with the application face whichever face was asked, so a
    // plug-in comparing identities sees one object.
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_host_application_iid))
        face = &host.application_;
    else if (host.options_.interface_support && same_iid(iid, kPlugInterfaceSupportIid))
        face = &host.support_;
    *obj = face;
    if (!face) return kNoInterface;
    // Only a successful query adds a reference, and both faces count on the same counter.
    ++host.references_;
    return kResultOk;
}

uint32_t V3_API HostApplication::ref(void* self) { return ++from(self).references_; }

// Reaching zero deletes nothing: the C++ owner decides how long the host lives, and the count is
// there to be read.
uint32_t V3_API HostApplication::unref(void* self) { return --from(self).references_; }

v3_result V3_API HostApplication::get_name(void* self, v3_str_128 name) {
    HostApplication& host = from(self);
    ++host.get_name_calls_;
    if (!name) return kInvalidArgument;
    // The parameter has decayed to a pointer, so the field's capacity of 128 UTF-16 units has to
    // be passed along.
    copy_to_field(utf16(host.options_.name), name, 128);
    return kResultOk;
}

// Messages and attribute lists are for plug-ins made of two parts that talk to each other;
// this host offers none.
v3_result V3_API HostApplication::create_instance(void*, v3_tuid, v3_tuid, void** obj) {
    // Clearing the output keeps a plug-in that ignores the result from using a stale pointer.
    if (obj) *obj = nullptr;
    return kNoInterface;
}

// What a host of this library supports of the plug-in's interfaces.
v3_result V3_API HostApplication::is_plug_interface_supported(void*, const v3_tuid iid) {
    const uint8_t* supported[] = {
        v3_component_iid,    v3_audio_processor_iid,  v3_edit_controller_iid,
        kEditController2Iid, v3_unit_information_iid, v3_process_context_requirements_iid,
    };
    // Six interfaces get kResultTrue; any other id gets kResultFalse, which is an answer and not
    // an error. The plug-in reaches this only through the support face, which query_interface
    // hands out when interface_support is set.
    for (const uint8_t* s : supported)
        if (same_iid(s, iid)) return kResultTrue;
    return kResultFalse;
}

// ---------------------------------------------------------------------------
// Component handler

namespace {
struct HandlerVtbl {
    v3_funknown unknown;
    v3_component_handler handler;
};
struct Handler2Vtbl {
    v3_funknown unknown;
    v3_component_handler2 handler2;
};
}  // namespace

// Both tables start with the same three functions. That works because each face stores its owner
// in the same place, so from() finds the handler from either one.
ComponentHandler::ComponentHandler(Options options) : options_(options) {
    static const HandlerVtbl handler_vtbl = {
        {&ComponentHandler::query_interface, &ComponentHandler::ref, &ComponentHandler::unref},
        {&ComponentHandler::begin_edit, &ComponentHandler::perform_edit,
         &ComponentHandler::end_edit, &ComponentHandler::restart_component},
    };
    static const Handler2Vtbl handler2_vtbl = {
        {&ComponentHandler::query_interface, &ComponentHandler::ref, &ComponentHandler::unref},
        {&ComponentHandler::set_dirty, &ComponentHandler::request_open_editor,
         &ComponentHandler::start_group_edit, &ComponentHandler::finish_group_edit},
    };
    handler_ = {&handler_vtbl, this};
    handler2_ = {&handler2_vtbl, this};
}

std::vector<ComponentHandler::Record> ComponentHandler::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Flags of the restart calls alone, in the order they came and with repeats kept: restarts with 2,
// 4 and 2 give {2, 4, 2}.
std::vector<int32_t> ComponentHandler::restart_flags() const {
    std::lock_guard lock(mutex_);
    std::vector<int32_t> flags;
    for (const Record& r : records_)
        if (r.call == Call::restart_component) flags.push_back(r.flags);
    return flags;
}

std::vector<ComponentHandler::Record> ComponentHandler::restarts() const {
    std::lock_guard lock(mutex_);
    std::vector<Record> restarts;
    for (const Record& r : records_)
        if (r.call == Call::restart_component) restarts.push_back(r);
    return restarts;
}

// Counts calls, not gestures: one begin, two performs and one end make 4. Restarts and dirty marks
// are left out.
int ComponentHandler::edits() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(records_.begin(), records_.end(), [](const Record& r) {
        return r.call == Call::begin_edit || r.call == Call::perform_edit ||
               r.call == Call::end_edit;
    }));
}

// Empties the log only; the options, the callback and the reference count stay, so a test can
// start a new phase with the same handler.
void ComponentHandler::forget() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// All recording goes through here, so the lock has one place on the writing side. The callers hold
// no lock themselves.
void ComponentHandler::add(Record record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

v3_result V3_API ComponentHandler::query_interface(void* self, const v3_tuid iid, void** obj) {
    ComponentHandler& h = from(self);
    if (!obj) return kInvalidArgument;
    RunLoop* loop = h.options_.loop;
    // The loop's own object must be passed as self, because RunLoop reads its owner out of that
    // pointer. A reference gained this way counts on the run loop, not on the handler. Without a
    // loop the id falls through to kNoInterface.
    if (loop && same_iid(iid, v3_run_loop_iid))
        return (*loop->object())->query_interface(loop->object(), iid, obj);
    void* face = nullptr;
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_component_handler_iid))
        face = &h.handler_;
    else if (h.options_.offer_handler2 && same_iid(iid, v3_component_handler2_iid))
        face = &h.handler2_;
    *obj = face;
    if (!face) return kNoInterface;
    ++h.references_;
    return kResultOk;
}

uint32_t V3_API ComponentHandler::ref(void* self) { return ++from(self).references_; }

uint32_t V3_API ComponentHandler::unref(void* self) { return --from(self).references_; }

v3_result V3_API ComponentHandler::begin_edit(void* self, v3_param_id id) {
    from(self).add({Call::begin_edit, id});
    return kResultOk;
}

v3_result V3_API ComponentHandler::perform_edit(void* self, v3_param_id id, double value) {
    // The value is stored as it came, with no range check, so a test sees exactly what the plug-in
    // sent.
    from(self).add({Call::perform_edit, id, value});
    return kResultOk;
}

v3_result V3_API ComponentHandler::end_edit(void* self, v3_param_id id) {
    from(self).add({Call::end_edit, id});
    return kResultOk;
}

v3_result V3_API ComponentHandler::restart_component(void* self, int32_t flags) {
    ComponentHandler& h = from(self);
    // Recorded before the callback runs, so on_restart already finds this call in restarts().
    // add() has released the lock by then, and the callback may read the log without a deadlock.
    // It runs on the plug-in's calling thread, before restart_component returns.
    h.add({Call::restart_component, 0, 0, flags});
    if (h.on_restart) h.on_restart(flags);
    return kResultOk;
}

v3_result V3_API ComponentHandler::set_dirty(void* self, v3_bool state) {
    // The dirty state travels in the record's flags field; id and value stay 0.
    from(self).add({Call::set_dirty, 0, 0, state});
    return kResultOk;
}

// Declines without recording anything: no editor is opened on request.
v3_result V3_API ComponentHandler::request_open_editor(void*, const char*) { return kResultFalse; }

// Group edits are accepted but leave no record, so they do not show up in edits() or records().
v3_result V3_API ComponentHandler::start_group_edit(void*) { return kResultOk; }

v3_result V3_API ComponentHandler::finish_group_edit(void*) { return kResultOk; }

// ---------------------------------------------------------------------------
// Memory stream

namespace {
struct StreamVtbl {
    v3_funknown unknown;
    v3_bstream stream;
};
}  // namespace

// One position serves both reading and writing, and passed_ adds up the bytes moved in both
// directions. fail_after is therefore a budget for the stream as a whole.
MemoryStream::MemoryStream(std::string data, Options options)
    : data_(std::move(data)), options_(options) {
    static const StreamVtbl vtbl = {
        {&MemoryStream::query_interface, &MemoryStream::ref, &MemoryStream::unref},
        {&MemoryStream::read, &MemoryStream::write, &MemoryStream::seek, &MemoryStream::tell},
    };
    face_ = {&vtbl, this};
}

v3_result V3_API MemoryStream::query_interface(void* self, const v3_tuid iid, void** obj) {
    MemoryStream& s = from(self);
    if (!obj) return kInvalidArgument;
    // There is a single face, so the base interface and the stream interface yield the same
    // pointer.
    if (!same_iid(iid, v3_funknown_iid) && !same_iid(iid, v3_bstream_iid)) {
        *obj = nullptr;
        return kNoInterface;
    }
    ++s.references_;
    *obj = &s.face_;
    return kResultOk;
}

uint32_t V3_API MemoryStream::ref(void* self) { return ++from(self).references_; }

uint32_t V3_API MemoryStream::unref(void* self) { return --from(self).references_; }

v3_result V3_API MemoryStream::read(void* self, void* buffer, int32_t size, int32_t* done) {
    MemoryStream& s = from(self);
    ++s.read_calls_;
    // Set first, so that every failing return below reports zero bytes.
    if (done) *done = 0;
    if (size < 0 || (size > 0 && !buffer)) return kInvalidArgument;
    // Once the byte budget is used up, every further call returns the configured result, even for
    // size 0.
    if (s.passed_ >= s.options_.fail_after) return s.options_.fail_result;
    // A seek may go past the end; then nothing is left. Position 12 in 10 bytes gives 0, not -2.
    const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(s.data_.size()) - s.position_);
    // The smallest limit wins, so short reads are normal. With 10 bytes, position 8, passed_ 8,
    // fail_after 9, max_per_call 3 and size 4 the limits are 4, 3, 2 and 1: one byte is read and
    // the next call fails. At the end of the data n is 0 with kResultOk, so a reader must look at
    // `done` to notice it.
    const int64_t n =
        std::min({static_cast<int64_t>(size), static_cast<int64_t>(s.options_.max_per_call), left,
                  s.options_.fail_after - s.passed_});
    if (n > 0) std::memcpy(buffer, s.data_.data() + s.position_, static_cast<size_t>(n));
    s.position_ += n;
    s.passed_ += n;
    if (done) *done = static_cast<int32_t>(n);
    return kResultOk;
}

v3_result V3_API MemoryStream::write(void* self, void* buffer, int32_t size, int32_t* done) {
    MemoryStream& s = from(self);
    ++s.write_calls_;
    if (done) *done = 0;
    if (size < 0 || (size > 0 && !buffer)) return kInvalidArgument;
    if (s.passed_ >= s.options_.fail_after) return s.options_.fail_result;
    // As in read, but without a limit from the data's length, because writing past the end extends
    // it.
    const int64_t n =
        std::min({static_cast<int64_t>(size), static_cast<int64_t>(s.options_.max_per_call),
                  s.options_.fail_after - s.passed_});
    const size_t end = static_cast<size_t>(s.position_ + n);
    // Grows only, so overwriting in the middle keeps the tail. A gap left by a seek is filled with
    // zeros: 4 bytes, position 6 and a write of 2 give 8 bytes, with 4 and 5 zero.
    if (s.data_.size() < end) s.data_.resize(end, '\0');
    if (n > 0) std::memcpy(s.data_.data() + s.position_, buffer, static_cast<size_t>(n));
    s.position_ += n;
    s.passed_ += n;
    if (done) *done = static_cast<int32_t>(n);
    return kResultOk;
}

v3_result V3_API MemoryStream::seek(void* self, int64_t pos, int32_t mode, int64_t* result) {
    MemoryStream& s = from(self);
    // With seekable off, seek and tell both refuse, so a plug-in has to manage with sequential
    // access.
    if (!s.options_.seekable) return kNotImplemented;
    int64_t base = 0;
    switch (mode) {
    case V3_SEEK_SET: base = 0; break;
    case V3_SEEK_CUR: base = s.position_; break;
    case V3_SEEK_END: base = static_cast<int64_t>(s.data_.size()); break;
    default: return kInvalidArgument;
    }
    // A target before the start is refused and the position stays put; one past the end is
    // allowed. From the end of 10 bytes, pos -3 leads to 7.
    if (base + pos < 0) return kInvalidArgument;
    s.position_ = base + pos;
    if (result) *result = s.position_;
    return kResultOk;
}

v3_result V3_API MemoryStream::tell(void* self, int64_t* pos) {
    MemoryStream& s = from(self);
    if (!s.options_.seekable) return kNotImplemented;
    // The output is required here, while seek accepts a null result pointer.
    if (!pos) return kInvalidArgument;
    *pos = s.position_;
    return kResultOk;
}

// ---------------------------------------------------------------------------
// Parameter changes

namespace {
struct ChangesVtbl {
    v3_funknown unknown;
    v3_param_changes changes;
};
struct QueueVtbl {
    v3_funknown unknown;
    v3_param_value_queue queue;
};
}  // namespace

// The table's type is local to this source, hence the untyped pointer. The function-local static
// is built once, on first use.
const void* ParameterChanges::list_vtable() {
    static const ChangesVtbl vtbl = {
        {&ParameterChanges::query_interface, &ParameterChanges::ref, &ParameterChanges::unref},
        {&ParameterChanges::get_param_count, &ParameterChanges::get_param_data,
         &ParameterChanges::add_param_data},
    };
    return &vtbl;
}

// Queues use the list's ref and unref, so they have no count of their own: a reference on a queue
// counts on the list, and a queue lives as long as the list does.
const void* ParameterChanges::queue_vtable() {
    static const QueueVtbl vtbl = {
        {&ParameterChanges::queue_query_interface, &ParameterChanges::ref,
         &ParameterChanges::unref},
        {&ParameterChanges::get_param_id, &ParameterChanges::get_point_count,
         &ParameterChanges::get_point, &ParameterChanges::add_point},
    };
    return &vtbl;
}

ParameterChanges::ParameterChanges() : face_{list_vtable(), this} {}

// Delegating first means the list's face is complete before any queue is added.
ParameterChanges::ParameterChanges(std::initializer_list<Queue> queues) : ParameterChanges() {
    for (const Queue& q : queues) add_queue(q);
}

ParameterChanges::ParameterChanges(const std::vector<Queue>& queues) : ParameterChanges() {
    for (const Queue& q : queues) add_queue(q);
}

// Each queue has its own heap block, so pointers the plug-in already holds stay valid when queues_
// grows. Ids are not compared here: two queues with the same id are both kept. Each queue stores
// `this`, so the list must not change its address.
void ParameterChanges::add_queue(Queue queue) {
    auto q = std::make_unique<QueueFace>();
    q->vtbl = queue_vtable();
    q->self = this;
    q->queue = std::move(queue);
    queues_.push_back(std::move(q));
}

// Copies in list order, including queues the plug-in added through add_param_data; this is how a
// test reads output changes.
std::vector<Queue> ParameterChanges::queues() const {
    std::vector<Queue> out;
    for (const auto& q : queues_) out.push_back(q->queue);
    return out;
}

v3_result V3_API ParameterChanges::query_interface(void* self, const v3_tuid iid, void** obj) {
    ParameterChanges& c = from(self);
    if (!obj) return kInvalidArgument;
    if (!same_iid(iid, v3_funknown_iid) && !same_iid(iid, v3_param_changes_iid)) {
        *obj = nullptr;
        return kNoInterface;
    }
    ++c.references_;
    *obj = &c.face_;
    return kResultOk;
}

v3_result V3_API ParameterChanges::queue_query_interface(void* self, const v3_tuid iid,
                                                         void** obj) {
    // A queue answers the base interface with itself, not with the list.
    QueueFace& q = queue_of(self);
    if (!obj) return kInvalidArgument;
    if (!same_iid(iid, v3_funknown_iid) && !same_iid(iid, v3_param_value_queue_iid)) {
        *obj = nullptr;
        return kNoInterface;
    }
    ++q.self->references_;
    *obj = &q;
    return kResultOk;
}

// The list's face and the queues' faces both begin with {vtbl, owner}.
uint32_t V3_API ParameterChanges::ref(void* self) { return ++from(self).references_; }

uint32_t V3_API ParameterChanges::unref(void* self) { return --from(self).references_; }

int32_t V3_API ParameterChanges::get_param_count(void* self) {
    const ParameterChanges& c = from(self);
    // A test may claim a count that differs from the real one. With 5 claimed and 2 present,
    // get_param_data returns null for indices 2 to 4.
    return c.claimed_queues_.value_or(static_cast<int32_t>(c.queues_.size()));
}

v3_param_value_queue** V3_API ParameterChanges::get_param_data(void* self, int32_t index) {
    ParameterChanges& c = from(self);
    // Counted before the range check, so calls with a bad index are included.
    ++c.get_param_data_calls_;
    if (index < 0 || static_cast<size_t>(index) >= c.queues_.size()) return nullptr;
    // The pointer is lent: no reference is added for the caller.
    return reinterpret_cast<v3_param_value_queue**>(c.queues_[static_cast<size_t>(index)].get());
}

v3_param_value_queue** V3_API ParameterChanges::add_param_data(void* self, v3_param_id* id,
                                                               int32_t* index) {
    ParameterChanges& c = from(self);
    if (!id) return nullptr;
    // Looks for an existing queue first, so asking again for an id gives the same queue. With ids
    // 3 and 7 present, 7 yields index 1, while 9 is appended at index 2. If an id occurs twice,
    // the first queue is used.
    size_t i = 0;
    while (i < c.queues_.size() && c.queues_[i]->queue.id != *id) ++i;
    if (i == c.queues_.size()) c.add_queue(Queue{*id, {}});
    if (index) *index = static_cast<int32_t>(i);
    return reinterpret_cast<v3_param_value_queue**>(c.queues_[i].get());
}

v3_param_id V3_API ParameterChanges::get_param_id(void* self) { return queue_of(self).queue.id; }

int32_t V3_API ParameterChanges::get_point_count(void* self) {
    const Queue& q = queue_of(self).queue;
    // May be a claimed number too; get_point still checks against the points really there.
    return q.claimed_count.value_or(static_cast<int32_t>(q.points.size()));
}

v3_result V3_API ParameterChanges::get_point(void* self, int32_t index, int32_t* offset,
                                             double* value) {
    ++queue_of(self).self->get_point_calls_;
    const Queue& q = queue_of(self).queue;
    // Past the end the outputs are left untouched, so the plug-in must check the result before
    // using them.
    if (index < 0 || static_cast<size_t>(index) >= q.points.size()) return kResultFalse;
    const Point& p = q.points[static_cast<size_t>(index)];
    if (offset) *offset = p.offset;
    if (value) *value = p.value;
    return kResultOk;
}

// Kept in offset order; a second point at an offset replaces the first.
v3_result V3_API ParameterChanges::add_point(void* self, int32_t offset, double value,
                                             int32_t* index) {
    std::vector<Point>& points = queue_of(self).queue.points;
    // The search relies on ascending offsets; points handed over inside a Queue are stored as
    // given and not sorted. With points at 0 and 64, adding 32 inserts at index 1; adding 64 again
    // then overwrites the value at index 2.
    size_t i = 0;
    while (i < points.size() && points[i].offset < offset) ++i;
    if (i < points.size() && points[i].offset == offset) points[i].value = value;
    else points.insert(points.begin() + static_cast<std::ptrdiff_t>(i), Point{offset, value});
    if (index) *index = static_cast<int32_t>(i);
    return kResultOk;
}

// ---------------------------------------------------------------------------
// Process buffers

ProcessBuffers::ProcessBuffers(uint32_t max_frames, BusLayout layout)
    : max_frames_(max_frames), layout_(layout) {
    // Negative bus counts make no buses here, yet process_data passes the layout's numbers on as
    // they are, so a test can show a plug-in a count that does not match.
    in_.resize(static_cast<size_t>(std::max(0, layout_.input_buses)));
    out_.resize(static_cast<size_t>(std::max(0, layout_.output_buses)));
    // Inputs must be complete before the outputs: an in-place output bus copies its channel
    // pointers from the input bus of the same index.
    for (Bus& bus : in_) make_bus(bus, nullptr);
    for (size_t b = 0; b < out_.size(); ++b)
        make_bus(out_[b], layout_.in_place && b < in_.size() ? &in_[b] : nullptr);
    auto describe = [&](std::vector<Bus>& buses, std::vector<v3_audio_bus_buffers>& buffers) {
        buffers.resize(buses.size());
        for (size_t b = 0; b < buses.size(); ++b) {
            buffers[b].num_channels = layout_.channels;
            // No channel is flagged silent, although the buffers start out as zeros.
            buffers[b].channel_silence_bitset = 0;
            buffers[b].channel_buffers_32 =
                layout_.null_channel_pointers ? nullptr : buses[b].p32.get();
        }
    };
    describe(in_, in_buffers_);
    describe(out_, out_buffers_);
}

// Prepares both sample sizes, so process_data can switch between them without allocating. With
// `shared` set, the pointers lead to the input's samples and the bus's own vectors stay unused.
void ProcessBuffers::make_bus(Bus& bus, const Bus* shared) {
    const size_t n = static_cast<size_t>(std::max(0, layout_.channels));
    bus.f32.assign(n, std::vector<float>(max_frames_, 0.0f));
    bus.f64.assign(n, std::vector<double>(max_frames_, 0.0));
    bus.p32.reset(new float*[n ? n : 1]);
    bus.p64.reset(new double*[n ? n : 1]);
    for (size_t c = 0; c < n; ++c) {
        const bool null = layout_.null_channel_entries;
        // Null entries take precedence over in-place sharing. This differs from
        // null_channel_pointers: there the array itself is missing, here the array exists and its
        // entries are null.
        bus.p32[c] = null ? nullptr : shared ? shared->p32[c] : bus.f32[c].data();
        bus.p64[c] = null ? nullptr : shared ? shared->p64[c] : bus.f64[c].data();
    }
}

std::span<float> ProcessBuffers::input(int32_t channel, int32_t bus) {
    // at() throws std::out_of_range for a missing bus or channel; a negative index becomes a huge
    // size_t and throws as well. The span covers max_frames_ samples, whatever the last block's
    // length.
    return in_.at(static_cast<size_t>(bus)).f32.at(static_cast<size_t>(channel));
}

std::span<float> ProcessBuffers::output(int32_t channel, int32_t bus) {
    const size_t b = static_cast<size_t>(bus);
    // In place, the plug-in wrote its result into the input's memory, so that is what must be
    // read. With one input bus and two output buses, output 0 is input 0 and output 1 has its own
    // samples.
    if (layout_.in_place && b < in_.size()) return input(channel, bus);
    return out_.at(b).f32.at(static_cast<size_t>(channel));
}

std::span<double> ProcessBuffers::input64(int32_t channel, int32_t bus) {
    return in_.at(static_cast<size_t>(bus)).f64.at(static_cast<size_t>(channel));
}

std::span<double> ProcessBuffers::output64(int32_t channel, int32_t bus) {
    const size_t b = static_cast<size_t>(bus);
    // The same redirection as in output(), for the 64-bit samples.
    if (layout_.in_place && b < in_.size()) return input64(channel, bus);
    return out_.at(b).f64.at(static_cast<size_t>(channel));
}

v3_process_data ProcessBuffers::process_data(int32_t frames, v3_param_changes** in_changes,
                                             v3_param_changes** out_changes, int32_t sample_size) {
    const bool wide = sample_size == V3_SAMPLE_64;
    // Repeated on every call, because the 32-bit and 64-bit pointers share one field and the
    // previous call may have used the other sample size.
    auto point = [&](std::vector<Bus>& buses, std::vector<v3_audio_bus_buffers>& buffers) {
        for (size_t b = 0; b < buses.size(); ++b) {
            if (layout_.null_channel_pointers) buffers[b].channel_buffers_32 = nullptr;
            else if (wide) buffers[b].channel_buffers_64 = buses[b].p64.get();
            else buffers[b].channel_buffers_32 = buses[b].p32.get();
        }
    };
    point(in_, in_buffers_);
    point(out_, out_buffers_);
    v3_process_data data{};
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = sample_size;
    // Clamped to the allocated length, so the plug-in is not told of more samples than exist: 1024
    // frames with a maximum of 512 become 512.
    data.nframes = std::min(frames, static_cast<int32_t>(max_frames_));
    data.num_input_buses = layout_.input_buses;
    data.num_output_buses = layout_.output_buses;
    // Only the array pointer turns null; the bus counts above stay as the layout gives them.
    // Otherwise the pointers lead into this object, which must outlive the returned data.
    data.inputs = layout_.null_bus_arrays || in_buffers_.empty() ? nullptr : in_buffers_.data();
    data.outputs = layout_.null_bus_arrays || out_buffers_.empty() ? nullptr : out_buffers_.data();
    data.input_params = in_changes;
    data.output_params = out_changes;
    data.input_events = nullptr;
    data.output_events = nullptr;
    // No process context is supplied, so the plug-in has to cope without tempo or transport.
    data.ctx = nullptr;
    return data;
}

}  // namespace orvelkam::host::vst3
