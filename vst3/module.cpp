// The module's entry points and the binding of the core. The core is compiled into this
// module and exports clap_entry; the layer looks that symbol up in this module only, so a
// clap_entry of the host or of another plug-in can never be taken for ours.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "layer.h"

namespace orvelkam::vst3 {
namespace {

std::mutex binding_lock;
Core bound_core{};
bool is_bound = false;  // the entry's init succeeded and its deinit is still owed
int entry_calls = 0;    // ModuleEntry (InitDll) calls not yet balanced by an exit call
int live_objects = 0;

// An address inside this module, to ask the system which module that is.
void anchor() {}

#if defined(_WIN32)

bool find_own_entry(std::string& path, const clap_plugin_entry_t*& entry) {
    HMODULE self = nullptr;
    // No new reference: the host's own keeps the module loaded.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&anchor), &self))
        return false;
    entry = reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(self, "clap_entry"));
    if (!entry) return false;
    std::wstring wide(260, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, wide.data(), static_cast<DWORD>(wide.size()));
        if (n == 0) return false;
        if (n < wide.size()) {
            wide.resize(n);
            break;
        }
        if (wide.size() >= 65536) return false;
        wide.resize(wide.size() * 2);  // cut short: try again with more room
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    path.assign(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), path.data(), bytes,
                        nullptr, nullptr);
    return true;
}

#else

bool find_own_entry(std::string& path, const clap_plugin_entry_t*& entry) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&anchor), &info) || !info.dli_fname) return false;
    // RTLD_NOLOAD: a handle on this very module, which is loaded already; closed again at
    // once, so the module is never pinned by a reference of its own.
    void* self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (!self) return false;
    entry = static_cast<const clap_plugin_entry_t*>(dlsym(self, "clap_entry"));
    dlclose(self);
    if (!entry) return false;
    char* full = realpath(info.dli_fname, nullptr);
    path = full ? full : info.dli_fname;
    std::free(full);
    return true;
}

#endif

// The caller holds binding_lock.
void unbind() {
    if (!is_bound) return;
    is_bound = false;
    if (bound_core.entry->deinit) bound_core.entry->deinit();
    bound_core = {};
}

// On Windows the first entry call opens the timer's window on its thread.
bool enter_module() {
    std::lock_guard<std::mutex> lock(binding_lock);
#if defined(_WIN32)
    if (entry_calls == 0) open_timer_window();
#endif
    ++entry_calls;
    return true;
}

// The exit call that balances the first entry call closes the timer's window and releases
// the core, unless a host still holds one of our objects; then the module's unloading does.
bool exit_module() {
    std::lock_guard<std::mutex> lock(binding_lock);
    if (entry_calls == 0) return false;
    if (--entry_calls > 0) return true;
#if defined(_WIN32)
    close_timer_window();
#endif
    if (live_objects == 0) unbind();
    return true;
}

// Unloading the module ends the core's binding if no exit call did.
struct Unloading {
    ~Unloading() { unbind(); }
} unloading;

}  // namespace

const Core* bind_core() {
    std::lock_guard<std::mutex> lock(binding_lock);
    if (is_bound) return &bound_core;
    std::string path;
    const clap_plugin_entry_t* entry = nullptr;
    try {
        if (!find_own_entry(path, entry)) return nullptr;
    } catch (...) {
        return nullptr;
    }
    if (!clap_version_is_compatible(entry->clap_version) || !entry->init || !entry->get_factory)
        return nullptr;
    if (!entry->init(path.c_str())) return nullptr;
    // From here on a failure owes the entry its deinit.
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    const clap_plugin_descriptor_t* descriptor = nullptr;
    if (factory && factory->get_plugin_count && factory->get_plugin_descriptor) {
        const uint32_t count = factory->get_plugin_count(factory);
        for (uint32_t i = 0; i < count && !descriptor; ++i) {
            // The class id was derived from this id: no other descriptor may carry it.
            const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, i);
            if (d && d->id && clap_version_is_compatible(d->clap_version) &&
                std::strcmp(d->id, ORVELKAM_VST3_PLUGIN_ID) == 0)
                descriptor = d;
        }
    }
    if (!descriptor || !factory->create_plugin) {
        if (entry->deinit) entry->deinit();
        return nullptr;
    }
    bound_core = {entry, factory, descriptor};
    is_bound = true;
    return &bound_core;
}

void object_created() {
    std::lock_guard<std::mutex> lock(binding_lock);
    ++live_objects;
}

void object_released() {
    std::lock_guard<std::mutex> lock(binding_lock);
    if (live_objects > 0) --live_objects;
}

}  // namespace orvelkam::vst3

using namespace orvelkam::vst3;

extern "C" {

v3_plugin_factory** V3_API GetPluginFactory() {
    if (!bind_core()) return nullptr;
    return factory_reference();
}

#if defined(_WIN32)
bool InitDll() { return enter_module(); }
bool ExitDll() { return exit_module(); }
#else
bool ModuleEntry(void*) { return enter_module(); }
bool ModuleExit() { return exit_module(); }
#endif
}
