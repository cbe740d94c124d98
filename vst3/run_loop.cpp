// The host's run loop (Linux's IRunLoop): where the layer finds one, and the timer on it
// that brings the core's main-thread callbacks to the host's thread. The kit ticks only
// through an open editor's frame, which this plug-in never has.
#include <atomic>
#include <mutex>
#include <new>

#include "layer.h"

namespace orvelkam::vst3 {

v3_run_loop** run_loop_of(void* host_object) {
    if (!host_object) return nullptr;
    void* loop = nullptr;
    auto** object = static_cast<void**>(host_object);
    if (vtbl<v3_funknown>(object).query_interface(host_object, v3_run_loop_iid, &loop) != kOk)
        return nullptr;
    return static_cast<v3_run_loop**>(loop);
}

// The handler is an object of its own: the host holds references on it, and may keep one
// after unregisterTimer. Stopping cuts it off from the target under its lock, which a tick
// holds while it runs; the lock is recursive because the tick may stop its own timer (a host
// that deactivates or releases the instance from within restartComponent).
struct RunLoopTimer::Handler {
    const TimerHandlerVtbl* vtbl;
    std::atomic<uint32_t> refs{1};
    std::recursive_mutex lock;
    Tick tick;
    void* target;

    Handler(const TimerHandlerVtbl* v, Tick t, void* to) : vtbl(v), tick(t), target(to) {}
    // What the host holds: a pointer to the vtable pointer, which is this object's start.
    v3_timer_handler** self() { return reinterpret_cast<v3_timer_handler**>(this); }
    static Handler& of(void* self) { return *static_cast<Handler*>(self); }

    static v3_result V3_API query_interface(void* self, const v3_tuid iid, void** object) {
        if (!object) return kInvalidArgument;
        *object = nullptr;
        if (!iid) return kInvalidArgument;
        if (!v3_tuid_match(iid, v3_funknown_iid) && !v3_tuid_match(iid, v3_timer_handler_iid))
            return kNoInterface;
        ref(self);
        *object = self;
        return kOk;
    }

    static uint32_t V3_API ref(void* self) { return of(self).refs.fetch_add(1) + 1; }

    static uint32_t V3_API unref(void* self) {
        Handler& h = of(self);
        uint32_t n = h.refs.load();
        do {
            if (n == 0) return 0;  // a release too many
        } while (!h.refs.compare_exchange_weak(n, n - 1));
        if (n == 1) delete &h;
        return n - 1;
    }

    static void V3_API on_timer(void* self) {
        ref(self);  // the tick may release the host's last reference
        {
            Handler& h = of(self);
            std::lock_guard<std::recursive_mutex> guard(h.lock);
            if (h.tick) h.tick(h.target);
        }
        unref(self);
    }
};

namespace {
constexpr TimerHandlerVtbl timer_handler_vtbl = {
    {RunLoopTimer::Handler::query_interface, RunLoopTimer::Handler::ref,
     RunLoopTimer::Handler::unref},
    {RunLoopTimer::Handler::on_timer},
};
}  // namespace

bool RunLoopTimer::start(v3_run_loop** loop, Tick tick, void* target) {
    if (handler_ || !loop || !tick) return false;
    auto* handler = new (std::nothrow) Handler(&timer_handler_vtbl, tick, target);
    if (!handler) return false;
    if (vtbl<RunLoopVtbl>(loop).loop.register_timer(loop, handler->self(), kIntervalMs) != kOk) {
        Handler::unref(handler);
        return false;
    }
    add_ref(loop);
    loop_ = loop;
    handler_ = handler;
    return true;
}

void RunLoopTimer::stop() {
    if (!handler_) return;
    Handler* handler = handler_;
    handler_ = nullptr;
    vtbl<RunLoopVtbl>(loop_).loop.unregister_timer(loop_, handler->self());
    {
        // Waits for a tick running on another thread; a later one finds no target.
        std::lock_guard<std::recursive_mutex> guard(handler->lock);
        handler->tick = nullptr;
        handler->target = nullptr;
    }
    Handler::unref(handler);
    release(loop_);
    loop_ = nullptr;
}

}  // namespace orvelkam::vst3
