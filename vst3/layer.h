// What the parts of the VST3 layer share: the core as found in this module, the count of
// live objects that keeps it bound, and the two objects the module hands out.
#pragma once

#include "clap/entry.h"
#include "clap/plugin.h"
#if __has_include("clap/factory/plugin-factory.h")
#include "clap/factory/plugin-factory.h"
#else
#include "clap/plugin-factory.h"
#endif

#include "interfaces.h"
#include "orvelkam_class_id.h"

namespace orvelkam::vst3 {

inline constexpr v3_tuid kClassId = ORVELKAM_VST3_CLASS_ID;

// The core's entry, factory and descriptor, as found through this module's clap_entry.
struct Core {
    const clap_plugin_entry_t* entry;
    const clap_plugin_factory_t* factory;
    const clap_plugin_descriptor_t* descriptor;
};

// Binds the core on first use (the entry's init); null when it cannot be bound.
const Core* bind_core();

// Factory references and plug-in objects: while any is alive the core stays bound.
void object_created();
void object_released();

// The factory, with one more reference for the caller.
v3_plugin_factory** factory_reference();

// A new plug-in object, asked for interface iid, into *object.
v3_result create_plugin(const Core& core, const v3_tuid iid, void** object);

// The run loop that an object of the host's answers (Linux's IRunLoop), with a reference for
// the caller; null when it answers none.
v3_run_loop** run_loop_of(void* host_object);

// The run loop of the host context given to the factory's setHostContext, with a reference
// for the caller; null when none was given.
v3_run_loop** factory_run_loop();

// A timer on the host's run loop that calls tick(target) on the host's thread. Once stop()
// has returned, no tick reaches the target, even from a host that calls a handler it was
// told to forget.
class RunLoopTimer {
public:
    using Tick = void (*)(void* target);
    static constexpr uint64_t kIntervalMs = 20;

    RunLoopTimer() = default;
    RunLoopTimer(const RunLoopTimer&) = delete;
    RunLoopTimer& operator=(const RunLoopTimer&) = delete;
    ~RunLoopTimer() { stop(); }

    // Registers on `loop`, which the timer keeps a reference on while it runs.
    bool start(v3_run_loop** loop, Tick tick, void* target);
    void stop();
    bool running() const { return handler_ != nullptr; }

    struct Handler;  // the ITimerHandler object the host holds

private:
    Handler* handler_ = nullptr;
    v3_run_loop** loop_ = nullptr;
};

#if defined(_WIN32)
// The module's timer on Windows: the first InitDll opens a message-only window with a 20 ms
// timer on its thread, the balancing ExitDll closes it (through a posted message when called
// on another thread). While started, each tick calls tick(target) on the window's thread;
// once stop() has returned, no tick reaches the target.
void open_timer_window();
void close_timer_window();

class WindowTimer {
public:
    using Tick = void (*)(void* target);
    static constexpr uint32_t kIntervalMs = 20;

    WindowTimer() = default;
    WindowTimer(const WindowTimer&) = delete;
    WindowTimer& operator=(const WindowTimer&) = delete;
    ~WindowTimer() { stop(); }

    bool start(Tick tick, void* target);
    void stop();
    bool running() const { return client_ != nullptr; }

    struct Client;  // what the window's list holds

private:
    Client* client_ = nullptr;
};
#endif

}  // namespace orvelkam::vst3
