// Windows message loop for tests: PeekMessage and DispatchMessage, waiting in between.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>

#include "orvelkam_message_pump.h"

namespace orvelkam::host {
namespace {

using Clock = std::chrono::steady_clock;

int pump(int ticks, Clock::time_point until) {
    int dispatched = 0;
    for (;;) {
        MSG msg;
        // Drains the queue before looking at the clock, so messages already waiting are dispatched
        // even with a timeout of zero.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            const bool timer = msg.message == WM_TIMER;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            // Only WM_TIMER messages count; others are dispatched without moving the total. The
            // tick is counted after its dispatch, so its handler has run.
            if (timer && ++dispatched >= ticks) return dispatched;
        }
        const auto now = Clock::now();
        if (now >= until) return dispatched;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // The cast rounds down, so 0.4 ms left would become a wait of 0 and spin; adding 1
        // prevents that. New input ends the wait early.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()) + 1,
                                  QS_ALLINPUT);
    }
}

}  // namespace

int pump_timer_ticks(int ticks, std::chrono::milliseconds timeout) {
    return ticks <= 0 ? 0 : pump(ticks, Clock::now() + timeout);
}

// INT_MAX puts the tick limit out of practical reach, leaving the deadline to end the loop.
int pump_for(std::chrono::milliseconds duration) { return pump(INT_MAX, Clock::now() + duration); }

std::vector<std::wstring> message_only_windows(unsigned long thread_id) {
    std::vector<std::wstring> names;
    for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); w;
         w = FindWindowExW(HWND_MESSAGE, w, nullptr, nullptr)) {
        DWORD process = 0;
        const DWORD thread = GetWindowThreadProcessId(w, &process);
        // A thread_id of 0 accepts every thread of this process.
        if (process != GetCurrentProcessId() || (thread_id && thread != thread_id)) continue;
        wchar_t name[256] = {};
        GetClassNameW(w, name, 256);
        names.emplace_back(name);
    }
    return names;
}

}  // namespace orvelkam::host
