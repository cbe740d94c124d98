// The test host's run loop and the host objects that hand it to a plug-in.
#include <algorithm>
#include <cstring>

#include "orvelkam_vst3_run_loop.h"

namespace orvelkam::host::vst3 {
namespace {

// The size is taken from the type, because an array parameter is really a pointer and sizeof(a)
// would compare only a pointer's worth of bytes.
bool same_iid(const v3_tuid a, const v3_tuid b) { return std::memcmp(a, b, sizeof(v3_tuid)) == 0; }

// A VST3 object is a pointer to a pointer to its function table, and each table begins with the
// three FUnknown functions. That lets one cast serve to ref, unref or query any interface.
const v3_funknown& unknown(void* object) {
    return **static_cast<const v3_funknown* const*>(object);
}

// Runs plug-in code, which may register or unregister timers, so callers must not hold mutex_.
void call_timer(v3_timer_handler** handler) {
    (*reinterpret_cast<const TimerHandlerVtbl* const*>(handler))->timer.on_timer(handler);
}

}  // namespace

// ---------------------------------------------------------------------------
// Run loop

RunLoop::RunLoop(Options options) : options_(options) {
    // One constant table serves all loops. The face_ given to plug-ins pairs it with `this`, so
    // the static functions can get from their `self` argument back to the loop.
    static const RunLoopVtbl vtbl = {
        {&RunLoop::query_interface, &RunLoop::ref, &RunLoop::unref},
        {&RunLoop::register_event_handler, &RunLoop::unregister_event_handler,
         &RunLoop::register_timer, &RunLoop::unregister_timer},
    };
    face_ = {&vtbl, this};
}

// Each entry in timers_ or forgotten_ owns one reference to its handler. They are gathered under
// the lock but released after it, since an unref may run a plug-in's destructor.
RunLoop::~RunLoop() {
    std::vector<v3_timer_handler**> held;
    {
        std::lock_guard lock(mutex_);
        for (const Timer& t : timers_) held.push_back(t.handler);
        held.insert(held.end(), forgotten_.begin(), forgotten_.end());
        timers_.clear();
        forgotten_.clear();
    }
    for (v3_timer_handler** h : held) unknown(h).unref(h);
}

v3_result V3_API RunLoop::query_interface(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return kInvalidArgument;
    *obj = nullptr;
    if (!same_iid(iid, v3_funknown_iid) && !same_iid(iid, v3_run_loop_iid)) return kNoInterface;
    RunLoop& loop = from(self);
    ++loop.references_;
    *obj = &loop.face_;
    return kResultOk;
}

uint32_t V3_API RunLoop::ref(void* self) { return ++from(self).references_; }

// Only counts: reaching zero deletes nothing, and the loop lives as long as its C++ owner keeps
// it.
uint32_t V3_API RunLoop::unref(void* self) { return --from(self).references_; }

// No descriptors are watched: ORVELKAM has none to register.
v3_result V3_API RunLoop::register_event_handler(void*, v3_event_handler**, int) {
    return kNotImplemented;
}

v3_result V3_API RunLoop::unregister_event_handler(void*, v3_event_handler**) {
    return kNotImplemented;
}

// Takes a reference for the list, before locking because ref is plug-in code. The same handler may
// be registered twice and then has two entries and two references. The interval is only recorded
// for intervals(); fire() does not look at it.
v3_result V3_API RunLoop::register_timer(void* self, v3_timer_handler** handler, uint64_t ms) {
    if (!handler) return kInvalidArgument;
    RunLoop& loop = from(self);
    unknown(handler).ref(handler);
    std::lock_guard lock(loop.mutex_);
    ++loop.registrations_;
    loop.timers_.push_back({handler, ms});
    return kResultOk;
}

// Removes every entry of this handler, not just the first. Calls are counted even when nothing
// matches.
v3_result V3_API RunLoop::unregister_timer(void* self, v3_timer_handler** handler) {
    RunLoop& loop = from(self);
    std::vector<v3_timer_handler**> gone;
    {
        std::lock_guard lock(loop.mutex_);
        ++loop.unregistrations_;
        for (auto it = loop.timers_.begin(); it != loop.timers_.end();) {
            if (it->handler != handler) {
                ++it;
                continue;
            }
            // With keep_forgotten the entry's reference moves to forgotten_ instead of being
            // released, so the handler stays alive and fire_forgotten() can still call it.
            if (loop.options_.keep_forgotten) loop.forgotten_.push_back(handler);
            else gone.push_back(handler);
            it = loop.timers_.erase(it);
        }
    }
    for (v3_timer_handler** h : gone) unknown(h).unref(h);
    // kInvalidArgument means that nothing matched, and is given only with keep_forgotten off.
    return gone.empty() && !loop.options_.keep_forgotten ? kInvalidArgument : kResultOk;
}

size_t RunLoop::timer_count() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::vector<uint64_t> RunLoop::intervals() const {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> out;
    for (const Timer& t : timers_) out.push_back(t.interval);
    return out;
}

int RunLoop::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

int RunLoop::unregistrations() const {
    std::lock_guard lock(mutex_);
    return unregistrations_;
}

bool RunLoop::is_registered(v3_timer_handler** handler) const {
    std::lock_guard lock(mutex_);
    return std::any_of(timers_.begin(), timers_.end(),
                       [&](const Timer& t) { return t.handler == handler; });
}

// Calls each registered timer once, whatever its interval, and returns the number of calls made.
// The list is a snapshot, so a timer registered during the tick waits for the next one.
int RunLoop::fire() {
    // The handlers are held for the tick: a plug-in may unregister (and so release) any of
    // them from within one.
    std::vector<v3_timer_handler**> due;
    {
        std::lock_guard lock(mutex_);
        for (const Timer& t : timers_) {
            unknown(t.handler).ref(t.handler);
            due.push_back(t.handler);
        }
    }
    int called = 0;
    for (v3_timer_handler** h : due) {
        // Checked again just before each call, as an earlier handler may have unregistered this
        // one. If A and B are due and A removes B, only A is called and the result is 1.
        if (is_registered(h)) {
            call_timer(h);
            ++called;
        }
        unknown(h).unref(h);
    }
    return called;
}

// No extra references are needed: those in forgotten_ are kept until the loop is destroyed. The
// calls are made on a copy, outside the lock.
int RunLoop::fire_forgotten() {
    std::vector<v3_timer_handler**> kept;
    {
        std::lock_guard lock(mutex_);
        kept = forgotten_;
    }
    for (v3_timer_handler** h : kept) call_timer(h);
    return static_cast<int>(kept.size());
}

// ---------------------------------------------------------------------------
// Host context with a run loop

ContextWithRunLoop::ContextWithRunLoop(v3_funknown** inner, RunLoop& loop)
    : inner_(inner), loop_(loop) {
    // The table holds just the three FUnknown functions, as this object adds nothing but its own
    // answers to queries. `inner` may be null, and the loop is held by reference, so it must
    // outlive the context.
    static const v3_funknown vtbl = {&ContextWithRunLoop::query_interface, &ContextWithRunLoop::ref,
                                     &ContextWithRunLoop::unref};
    face_ = {&vtbl, this};
}

// Sends the run loop's id to the loop, answers FUnknown itself and leaves other ids to the inner
// context. Answering FUnknown here matters: the inner object would return itself, and a plug-in
// querying that one would no longer find the run loop.
v3_result V3_API ContextWithRunLoop::query_interface(void* self, const v3_tuid iid, void** obj) {
    ContextWithRunLoop& c = from(self);
    if (!obj) return kInvalidArgument;
    if (same_iid(iid, v3_run_loop_iid))
        return unknown(c.loop_.object()).query_interface(c.loop_.object(), iid, obj);
    if (same_iid(iid, v3_funknown_iid)) {
        ++c.references_;
        *obj = &c.face_;
        return kResultOk;
    }
    if (!c.inner_) {
        *obj = nullptr;
        return kNoInterface;
    }
    return unknown(c.inner_).query_interface(c.inner_, iid, obj);
}

uint32_t V3_API ContextWithRunLoop::ref(void* self) { return ++from(self).references_; }

// As with the loop, the count does not govern the object's lifetime.
uint32_t V3_API ContextWithRunLoop::unref(void* self) { return --from(self).references_; }

}  // namespace orvelkam::host::vst3
