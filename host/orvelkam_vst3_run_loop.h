// The host's main loop as a Linux VST3 host offers it (IRunLoop), for tests: the timers a
// plug-in registers are recorded and tick only when the test fires them, on the thread that
// fires them. With it, a host context that answers IRunLoop too, one of the objects through
// which a host hands its run loop to a plug-in (the other: a ComponentHandler given the loop).
//
//   vst3::RunLoop loop;
//   vst3::HostApplication app;
//   vst3::ContextWithRunLoop context(app.context(), loop);
//   auto plugin = vst3::Vst3Plugin::create(factory, cid, context.context(), error);
//   ...
//   loop.fire();  // one tick of every timer the plug-in has registered
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "orvelkam_vst3_host.h"
#include "travesty/view.h"

namespace orvelkam::host::vst3 {

struct RunLoopVtbl {
    v3_funknown unknown;
    v3_run_loop loop;
};
struct TimerHandlerVtbl {
    v3_funknown unknown;
    v3_timer_handler timer;
};

class RunLoop {
public:
    struct Options {
        // A careless host: keeps its reference on a handler it was told to forget, so that
        // fire_forgotten() can still call it.
        bool keep_forgotten = false;
    };
    RunLoop() : RunLoop(Options{}) {}
    explicit RunLoop(Options options);
    ~RunLoop();  // releases every handler still held
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    v3_funknown** object() { return reinterpret_cast<v3_funknown**>(&face_); }
    // References the plug-in holds on the run loop (the owner's one included).
    uint32_t references() const { return references_.load(); }

    size_t timer_count() const;               // registered now
    std::vector<uint64_t> intervals() const;  // of the timers registered now, in ms
    int registrations() const;
    int unregistrations() const;
    // One tick of every timer registered now, on the calling thread; how many were called.
    // A timer that is unregistered during the tick is not called afterwards.
    int fire();
    // One tick of every handler that was unregistered but kept (keep_forgotten).
    int fire_forgotten();

private:
    struct Face {
        const void* vtbl;
        RunLoop* self;
    };
    static RunLoop& from(void* self) { return *static_cast<Face*>(self)->self; }
    static v3_result V3_API query_interface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_result V3_API register_event_handler(void* self, v3_event_handler** handler, int fd);
    static v3_result V3_API unregister_event_handler(void* self, v3_event_handler** handler);
    static v3_result V3_API register_timer(void* self, v3_timer_handler** handler, uint64_t ms);
    static v3_result V3_API unregister_timer(void* self, v3_timer_handler** handler);
    bool is_registered(v3_timer_handler** handler) const;

    struct Timer {
        v3_timer_handler** handler;
        uint64_t interval;
    };
    Options options_;
    Face face_;
    std::atomic<uint32_t> references_{1};
    mutable std::mutex mutex_;
    std::vector<Timer> timers_;
    std::vector<v3_timer_handler**> forgotten_;
    int registrations_ = 0;
    int unregistrations_ = 0;
};

// A host context that answers IRunLoop from `loop` and passes every other query on to
// `inner` (a HostApplication's context): what the SDK asks Linux hosts to give to
// setHostContext and initialize.
class ContextWithRunLoop {
public:
    ContextWithRunLoop(v3_funknown** inner, RunLoop& loop);
    ContextWithRunLoop(const ContextWithRunLoop&) = delete;
    ContextWithRunLoop& operator=(const ContextWithRunLoop&) = delete;

    v3_funknown** context() { return reinterpret_cast<v3_funknown**>(&face_); }
    uint32_t references() const { return references_.load(); }

private:
    struct Face {
        const void* vtbl;
        ContextWithRunLoop* self;
    };
    static ContextWithRunLoop& from(void* self) { return *static_cast<Face*>(self)->self; }
    static v3_result V3_API query_interface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);

    v3_funknown** inner_;
    RunLoop& loop_;
    Face face_;
    std::atomic<uint32_t> references_{1};
};

}  // namespace orvelkam::host::vst3
