// The module's timer on Windows: a message-only window with a 20 ms timer, made by the first
// InitDll on the calling thread, whose message loop delivers the ticks. Each tick serves every
// instance that has started a WindowTimer, which instances do while they are active.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "layer.h"

namespace orvelkam::vst3 {

// One started timer: the list and the instance each hold a reference. Stopping cuts it off
// from the target under its lock, which a tick holds while it runs; recursive, because a tick
// may stop its own timer (a host that deactivates or releases from within restartComponent).
struct WindowTimer::Client {
    std::atomic<uint32_t> refs{1};
    std::recursive_mutex lock;
    Tick tick;
    void* target;

    Client(Tick t, void* to) : tick(t), target(to) {}
    void ref() { refs.fetch_add(1); }
    void unref() {
        if (refs.fetch_sub(1) == 1) delete this;
    }
};

namespace {

constexpr UINT_PTR kTimerId = 1;
// Posted by an ExitDll on another thread: the window stops and destroys itself on its own.
constexpr UINT kCloseMessage = WM_APP + 0x4F4B;

std::mutex clients_lock;
std::vector<WindowTimer::Client*> clients;

// A window and its class, which dies with it. The class name is the window's own, so that a
// window still waiting for its close message never meets its successor's class.
struct Window {
    HWND handle = nullptr;
    DWORD thread = 0;
    std::wstring class_name;
    std::atomic<bool> closing{false};
};

std::mutex window_lock;
Window* current = nullptr;             // the window of the first InitDll, until its ExitDll
std::vector<Window*> closing_windows;  // told to close, not yet closed on their thread
unsigned window_serial = 0;

HINSTANCE own_module() {
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&own_module), &self);
    return self;
}

// One tick: every started timer is served, each under its own lock, with a reference so that
// a timer stopped meanwhile stays readable.
void serve_clients() {
    std::vector<WindowTimer::Client*> now;
    try {
        std::lock_guard<std::mutex> guard(clients_lock);
        now.reserve(clients.size());
        for (WindowTimer::Client* c : clients) {
            c->ref();
            now.push_back(c);
        }
    } catch (...) {
        for (WindowTimer::Client* c : now) c->unref();
        return;
    }
    for (WindowTimer::Client* c : now) {
        {
            std::lock_guard<std::recursive_mutex> guard(c->lock);
            if (c->tick) c->tick(c->target);
        }
        c->unref();
    }
}

// The window's end, on its own thread: no timer, no window, no class.
void destroy(Window* w) {
    KillTimer(w->handle, kTimerId);
    SetWindowLongPtrW(w->handle, GWLP_USERDATA, 0);
    DestroyWindow(w->handle);
    UnregisterClassW(w->class_name.c_str(), own_module());
    delete w;
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (w && message == WM_TIMER && wparam == kTimerId) {
        if (!w->closing.load()) serve_clients();
        return 0;
    }
    if (w && message == kCloseMessage) {
        {
            std::lock_guard<std::mutex> guard(window_lock);
            std::erase(closing_windows, w);
        }
        destroy(w);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

void cut_off(Window* w) {
    SetWindowLongPtrW(w->handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
}

// The module is being unloaded: a window left behind (its close message not yet pumped, or
// no ExitDll at all) must no longer call into this module's code.
struct Unloading {
    ~Unloading() {
        std::lock_guard<std::mutex> guard(window_lock);
        for (Window* w : closing_windows) cut_off(w);
        closing_windows.clear();
        if (current && current->thread == GetCurrentThreadId()) {
            KillTimer(current->handle, kTimerId);
            DestroyWindow(current->handle);
        } else if (current) {
            cut_off(current);
        }
        current = nullptr;
    }
} unloading;

}  // namespace

void open_timer_window() {
    std::lock_guard<std::mutex> guard(window_lock);
    if (current) return;
    Window* w = new (std::nothrow) Window;
    if (!w) return;
    try {
        wchar_t name[64];
        swprintf(name, 64, L"ORVELKAM timer %p %u %lu", static_cast<void*>(own_module()),
                 ++window_serial, GetCurrentProcessId());
        w->class_name = name;
    } catch (...) {
        delete w;
        return;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = own_module();
    wc.lpszClassName = w->class_name.c_str();
    if (!RegisterClassExW(&wc)) {
        delete w;
        return;
    }
    w->handle = CreateWindowExW(0, w->class_name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                own_module(), nullptr);
    if (!w->handle) {
        UnregisterClassW(w->class_name.c_str(), own_module());
        delete w;
        return;
    }
    w->thread = GetCurrentThreadId();
    SetWindowLongPtrW(w->handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    if (!SetTimer(w->handle, kTimerId, static_cast<UINT>(WindowTimer::kIntervalMs), nullptr)) {
        destroy(w);
        return;
    }
    current = w;
}

void close_timer_window() {
    Window* w = nullptr;
    {
        std::lock_guard<std::mutex> guard(window_lock);
        w = current;
        current = nullptr;
        if (!w) return;
        if (w->thread != GetCurrentThreadId()) {
            // Only the window's thread may destroy it: it is told so and no longer ticks.
            w->closing.store(true);
            if (PostMessageW(w->handle, kCloseMessage, 0, 0)) {
                try {
                    closing_windows.push_back(w);
                } catch (...) {
                    cut_off(w);
                }
                return;
            }
            // Its thread has ended, and the window with it; only the class is left.
            UnregisterClassW(w->class_name.c_str(), own_module());
            delete w;
            return;
        }
    }
    destroy(w);
}

bool WindowTimer::start(Tick tick, void* target) {
    if (client_ || !tick) return false;
    auto* c = new (std::nothrow) Client(tick, target);
    if (!c) return false;
    try {
        std::lock_guard<std::mutex> guard(clients_lock);
        clients.push_back(c);
    } catch (...) {
        c->unref();
        return false;
    }
    c->ref();  // the instance's
    client_ = c;
    return true;
}

void WindowTimer::stop() {
    if (!client_) return;
    Client* c = client_;
    client_ = nullptr;
    {
        std::lock_guard<std::mutex> guard(clients_lock);
        std::erase(clients, c);
    }
    c->unref();  // the list's
    {
        // Waits for a tick running on another thread; a later one finds no target.
        std::lock_guard<std::recursive_mutex> guard(c->lock);
        c->tick = nullptr;
        c->target = nullptr;
    }
    c->unref();
}

}  // namespace orvelkam::vst3
